// The format service against a real PipeWire daemon that each test starts for itself
// (scripts/with-pipewire): the rates are read back from the server with its own tools, never from
// the service's state. Skipped where PipeWire is not installed.
#include "service/graph_rate_format.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/audio/graph_rate.h"
#include "service/endpoint_format.h"
#include "service/format_service.h"
#include "support/log_capture.h"

extern char** environ;

namespace {

// A program's standard output, with its exit status; killed after timeout_ms.
struct Ran {
    int status = -1;
    std::string out;
};

Ran run(std::vector<std::string> argv, int timeout_ms = 20000)
{
    Ran r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return r;
    }
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

bool ok(const Ran& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// A program that runs until the test ends it.
class Background {
public:
    Background(std::vector<std::string> argv, bool stdin_pipe, bool stdout_pipe)
    {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) return;
        if (stdout_pipe && ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (stdin_pipe) {
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/zero", O_RDONLY, 0);
        }
        if (stdout_pipe) {
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        }
        started_ = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        if (stdin_pipe) {
            ::close(in[0]);
            in_ = in[1];
        }
        if (stdout_pipe) {
            ::close(out[1]);
            out_ = out[0];
        }
    }
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool started() const { return started_; }
    // One line of its output, or "" after timeout_ms.
    std::string line(int timeout_ms)
    {
        std::string got;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return {};
            char c;
            if (::read(out_, &c, 1) != 1) return {};
            if (c == '\n') return got;
            got += c;
        }
    }
    // Ends it: closing its input lets a wrapper stop in order; a plain program gets SIGTERM.
    void stop(bool terminate = true)
    {
        if (!started_) return;
        if (in_ >= 0) ::close(in_);
        if (terminate && in_ < 0) ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (out_ >= 0) ::close(out_);
        in_ = out_ = -1;
        started_ = false;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
    int in_ = -1;
    int out_ = -1;
};

// The rate of the clock that drives a device, as pw-top's batch mode shows it on the device's own
// line as a driver ("" where pw-top has no batch mode, before PipeWire 1.0, or the device drives
// nothing). From 1.0 on a device that follows the graph keeps the format it was made with, which is
// what pactl shows, while it runs at the graph's rate.
std::string driver_rate(const std::string& name)
{
    std::istringstream in(run({"pw-top", "-b", "-n", "2"}).out);
    std::string l, rate;
    while (std::getline(in, l)) {
        std::istringstream f(l);
        std::vector<std::string> t;
        for (std::string w; f >> w;) t.push_back(w);
        // S ID QUANT RATE ... NAME; a follower's name comes after "+".
        if (t.size() >= 5 && t.back() == name && t[t.size() - 2] != "+" && t[3] != "0") rate = t[3];
    }
    return rate;
}

// "<rate> <state>" of a sink as the server lists it ("" when it has none). For a sink that follows
// the graph (graph), a running sink's rate is the one its clock runs at.
std::string sink_line(const std::string& name, bool graph = false)
{
    std::istringstream in(run({"pactl", "list", "short", "sinks"}).out);
    std::string l;
    while (std::getline(in, l)) {
        std::istringstream f(l);
        std::string id, n, driver, format, channels, rate, state;
        f >> id >> n >> driver >> format >> channels >> rate >> state;
        if (n != name) continue;
        if (graph && state == "RUNNING")
            if (const std::string clock = driver_rate(name); !clock.empty()) rate = clock + "Hz";
        return rate + " " + state;
    }
    return {};
}

// The value of a key of the "settings" metadata as the server shows it.
std::string setting(const std::string& key)
{
    std::istringstream in(run({"pw-metadata", "-n", "settings", "0", key}).out);
    std::string l;
    const std::string marker = "key:'" + key + "' value:'";
    while (std::getline(in, l)) {
        const size_t at = l.find(marker);
        if (at == std::string::npos) continue;
        const size_t from = at + marker.size();
        return l.substr(from, l.find('\'', from) - from);
    }
    return {};
}

bool set_setting(const std::string& key, const std::string& value)
{
    return ok(run({"pw-metadata", "-n", "settings", "0", key, value}));
}

// Each look may take pw-top's two seconds: bounded by the clock, not by the count of looks.
bool wait_for_sink(const std::string& name, const std::string& want, bool graph = false)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (sink_line(name, graph) == want) return true;
        ::usleep(50000);
    }
    return false;
}

// Whether the server's default source in force (not only the configured one) becomes name.
bool wait_for_default_source(const std::string& name)
{
    for (int i = 0; i < 200; ++i) {
        if (run({"pactl", "get-default-source"}).out == name + "\n") return true;
        ::usleep(50000);
    }
    return false;
}

class PipeWireRate : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/usr/bin/pipewire", X_OK) != 0 || ::access("/usr/bin/wireplumber", X_OK) != 0)
            GTEST_SKIP() << "PipeWire is not installed";
        server_ = std::make_unique<Background>(
            std::vector<std::string>{std::string(KX_SOURCE_DIR) + "/scripts/with-pipewire", "sh", "-c",
                                     "printf '%s\\n%s\\n' \"$PIPEWIRE_RUNTIME_DIR\" \"$PULSE_SERVER\"; exec cat >/dev/null"},
            true, true);
        ASSERT_TRUE(server_->started());
        const std::string runtime = server_->line(60000);
        const std::string pulse = server_->line(5000);
        ASSERT_FALSE(runtime.empty()) << "the private PipeWire daemon did not come up";
        ::setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("PULSE_SERVER", pulse.c_str(), 1);
        forget_saved_formats();
    }
    void TearDown() override
    {
        player_.reset();
        if (server_) server_->stop(false);
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
        forget_saved_formats();
    }

    // Plays silence into a sink, so that it runs.
    void play_into(const std::string& sink)
    {
        player_ = std::make_unique<Background>(
            std::vector<std::string>{"pacat", "--playback", "--device=" + sink, "--rate=48000", "--format=s16le",
                                     "--channels=2", "--raw"},
            false, false);
        ASSERT_TRUE(player_->started());
    }

    std::unique_ptr<Background> server_;
    std::unique_ptr<Background> player_;
    test_support::LogCapture log_{DUVO_DBG_DBG};
};

TEST_F(PipeWireRate, SinkThatFollowsTheGraphIsSwitchedFrom44100To48000) {
    // A null sink without a rate of its own runs at whatever the graph runs at: made to run at 44100.
    ASSERT_TRUE(ok(run({"pw-cli", "create-node", "adapter",
                        "{ factory.name=support.null-audio-sink node.name=kx_free node.description=KxFree "
                        "media.class=Audio/Sink audio.position=[ FL FR ] object.linger=true }"})));
    ASSERT_TRUE(set_setting("clock.allowed-rates", "[ 44100 ]"));
    ASSERT_TRUE(set_setting("clock.force-rate", "44100"));
    ASSERT_TRUE(ok(run({"pactl", "set-default-sink", "kx_free"})));
    play_into("kx_free");
    ASSERT_TRUE(wait_for_sink("kx_free", "44100Hz RUNNING", true)) << sink_line("kx_free", true);

    format_service_record answer{};
    EXPECT_EQ(process_rcv_data({0, kFormatDeviceSpeaker, 0, 0, 0}, answer), 0);
    EXPECT_EQ(answer.device, kFormatDeviceSpeaker);
    EXPECT_EQ(answer.frequency, 48000u);
    EXPECT_EQ(answer.acknowledgement, 1);
    EXPECT_TRUE(log_.has("Speaker Sampling Freq set to 48KHz"));
    EXPECT_TRUE(log_.has("Device name: \"KxFree\""));

    EXPECT_TRUE(wait_for_sink("kx_free", "48000Hz RUNNING", true)) << sink_line("kx_free", true);
    EXPECT_EQ(setting("clock.force-rate"), "48000");
    EXPECT_EQ(setting("clock.allowed-rates"), "[ 44100 48000 ]");
    EXPECT_FALSE(graph_settings_saved("kx_free"));  // the change stands
}

TEST_F(PipeWireRate, SinkWithAFixedRateOfAnotherRateFailsAndTheSettingsAreNotTouched) {
    ASSERT_TRUE(ok(run({"pactl", "load-module", "module-null-sink", "sink_name=kx_fixed", "rate=44100"})));
    ASSERT_TRUE(ok(run({"pactl", "set-default-sink", "kx_fixed"})));
    ASSERT_TRUE(set_setting("clock.allowed-rates", "[ 44100 32000 ]"));
    play_into("kx_fixed");
    ASSERT_TRUE(wait_for_sink("kx_fixed", "44100Hz RUNNING")) << sink_line("kx_fixed");
    const std::string force_before = setting("clock.force-rate");
    const std::string allowed_before = setting("clock.allowed-rates");
    ASSERT_EQ(allowed_before, "[ 44100 32000 ]");

    // It offers 44100 Hz alone: nothing to change, the request fails at once.
    const uint32_t rate = 48000;
    EXPECT_EQ(PickDevice(0, &rate), static_cast<int32_t>(0x88890008));
    EXPECT_TRUE(log_.has("Default device \"kx_fixed\" offers no 48000 Hz: 44100 Hz"));
    EXPECT_EQ(setting("clock.force-rate"), force_before);
    EXPECT_EQ(setting("clock.allowed-rates"), allowed_before);
    EXPECT_FALSE(graph_settings_saved("kx_fixed"));
    EXPECT_EQ(sink_line("kx_fixed"), "44100Hz RUNNING");

    // The rollback that follows has nothing to write.
    rollback_sampling_freq(0);
    EXPECT_EQ(setting("clock.allowed-rates"), allowed_before);
    EXPECT_EQ(setting("clock.force-rate"), force_before);
}

// The ordinary case on a desktop: nothing plays, the default speaker and microphone are idle and
// follow the graph, which a setting holds at 44100 Hz.
TEST_F(PipeWireRate, IdleSinkAndSourceThatFollowTheGraphAreSwitched) {
    ASSERT_TRUE(ok(run({"pw-cli", "create-node", "adapter",
                        "{ factory.name=support.null-audio-sink node.name=kx_idle node.description=KxIdle "
                        "media.class=Audio/Sink audio.position=[ FL FR ] object.linger=true }"})));
    // The session manager puts the configured default in force only where its priority wins (WirePlumber
    // 0.5 weighs it against the others', and the set-up's pipe source has a high driver priority), as
    // the desktop's sound settings find: the idle microphone gets one that wins.
    ASSERT_TRUE(ok(run({"pw-cli", "create-node", "adapter",
                        "{ factory.name=support.null-audio-sink node.name=kx_idle_mic node.description=KxIdleMic "
                        "media.class=Audio/Source/Virtual audio.position=[ MONO ] object.linger=true "
                        "priority.session=100000 }"})));
    ASSERT_TRUE(ok(run({"pactl", "set-default-sink", "kx_idle"})));
    ASSERT_TRUE(ok(run({"pactl", "set-default-source", "kx_idle_mic"})));
    ASSERT_TRUE(wait_for_default_source("kx_idle_mic")) << run({"pactl", "get-default-source"}).out;
    ASSERT_TRUE(set_setting("clock.allowed-rates", "[ 44100 ]"));
    ASSERT_TRUE(set_setting("clock.force-rate", "44100"));
    for (int i = 0; i < 200 && sink_line("kx_idle").find("SUSPENDED") == std::string::npos; ++i) ::usleep(50000);
    ASSERT_NE(sink_line("kx_idle").find("SUSPENDED"), std::string::npos) << sink_line("kx_idle");

    for (const uint16_t device : {kFormatDeviceSpeaker, kFormatDeviceMic}) {
        SCOPED_TRACE(device);
        format_service_record answer{};
        EXPECT_EQ(process_rcv_data({0, device, 0, 0, 0}, answer), 0);
        EXPECT_EQ(answer.device, device);
        EXPECT_EQ(answer.frequency, 48000u);
        EXPECT_EQ(answer.acknowledgement, 1);
    }
    EXPECT_TRUE(log_.has("Speaker Sampling Freq set to 48KHz"));
    EXPECT_TRUE(log_.has("Mic Sampling Freq set to 48KHz"));
    EXPECT_TRUE(log_.has("Device name: \"KxIdleMic\""));
    EXPECT_FALSE(log_.has("cannot be read back"));
    EXPECT_EQ(setting("clock.force-rate"), "48000");
    EXPECT_EQ(setting("clock.allowed-rates"), "[ 44100 48000 ]");
    EXPECT_FALSE(graph_settings_saved("kx_idle"));

    // Whoever plays next finds the sink at the rate the tray program asked for.
    play_into("kx_idle");
    EXPECT_TRUE(wait_for_sink("kx_idle", "48000Hz RUNNING", true)) << sink_line("kx_idle", true);
}

}  // namespace
