// The calling thread's priority from the session's real-time kit, where the process may not take
// it itself: a private system bus (dbus-daemon) with a kit on it that does what the real kit does
// (sets the thread's scheduling as root), and an unprivileged process that asks.
#include "platform/sync/realtime_kit.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/sync/thread.h"

extern char** environ;

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kKitMaxPriority = 7;
constexpr int kKitMinNice = -11;
constexpr int64_t kKitRtTimeMax = 150000;

// What the kit offers: real time, or only the nice level.
struct KitOptions {
    bool realtime = true;
};

int reply_property(sd_bus_message* m, const char* name)
{
    if (std::strcmp(name, "MaxRealtimePriority") == 0)
        return sd_bus_reply_method_return(m, "v", "i", kKitMaxPriority);
    if (std::strcmp(name, "MinNiceLevel") == 0)
        return sd_bus_reply_method_return(m, "v", "i", kKitMinNice);
    if (std::strcmp(name, "RTTimeUSecMax") == 0)
        return sd_bus_reply_method_return(m, "v", "x", kKitRtTimeMax);
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
}

// The hard RLIMIT_RTTIME of a process, -1 when unlimited or unknown.
long long rt_time_bound(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("Max realtime timeout", 0) != 0) continue;
        std::string soft, hard;
        std::istringstream(l.substr(std::strlen("Max realtime timeout"))) >> soft >> hard;
        return hard == "unlimited" ? -1 : std::atoll(hard.c_str());
    }
    return -1;
}

// The kit's methods, as the real one checks and does them: the thread must have a CPU-time bound.
int kit_call(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    const auto* options = static_cast<const KitOptions*>(userdata);
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
    const char* member = sd_bus_message_get_member(m);
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
        const char* iface = nullptr;
        const char* name = nullptr;
        if (sd_bus_message_read(m, "ss", &iface, &name) < 0) return -EINVAL;
        return reply_property(m, name);
    }
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.RealtimeKit1", member)) return 0;
    sd_bus_creds* creds = nullptr;
    pid_t pid = 0;
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_PID, &creds) < 0 || sd_bus_creds_get_pid(creds, &pid) < 0) {
        sd_bus_creds_unref(creds);
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "no credentials");
    }
    sd_bus_creds_unref(creds);
    if (std::strcmp(member, "MakeThreadRealtime") == 0) {
        uint64_t tid = 0;
        uint32_t priority = 0;
        if (sd_bus_message_read(m, "tu", &tid, &priority) < 0) return -EINVAL;
        if (!options->realtime)
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "Operation not permitted");
        const long long bound = rt_time_bound(pid);
        if (bound < 0 || bound > kKitRtTimeMax)
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "no RLIMIT_RTTIME (%lld)", bound);
        if (priority > static_cast<uint32_t>(kKitMaxPriority))
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "priority too high");
        sched_param p{};
        p.sched_priority = static_cast<int>(priority);
        if (sched_setscheduler(static_cast<pid_t>(tid), SCHED_FIFO | SCHED_RESET_ON_FORK, &p) != 0)
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "%s", std::strerror(errno));
        return sd_bus_reply_method_return(m, "");
    }
    if (std::strcmp(member, "MakeThreadHighPriority") == 0) {
        uint64_t tid = 0;
        int32_t nice = 0;
        if (sd_bus_message_read(m, "ti", &tid, &nice) < 0) return -EINVAL;
        if (nice < kKitMinNice) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "too nice");
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0)
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "%s", std::strerror(errno));
        return sd_bus_reply_method_return(m, "");
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "%s", member);
}

// Serves the kit on the bus at `address` until killed (a child process of its own).
[[noreturn]] void serve_kit(const std::string& address, KitOptions options, int ready_fd)
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
        _exit(10);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object(bus, &slot, "/org/freedesktop/RealtimeKit1", kit_call, &options) < 0) _exit(11);
    if (sd_bus_request_name(bus, "org.freedesktop.RealtimeKit1", 0) < 0) _exit(12);
    (void)!write(ready_fd, "r", 1);
    close(ready_fd);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) _exit(13);
        if (r == 0) sd_bus_wait(bus, UINT64_MAX);
    }
}

class RealtimeKit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "the stand-in kit sets another process's scheduling: root only";
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        char tmpl[] = "/tmp/kxt-rtkit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);  // the unprivileged asker reaches the socket
        const std::string config = dir_ + "/bus.conf";
        address_ = "unix:path=" + dir_ + "/bus";
        std::ofstream(config) << "<busconfig><type>system</type><listen>" << address_
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                                 "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                 "</policy></busconfig>\n";
        std::vector<std::string> argv = {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&daemon_, args[0], nullptr, nullptr, args.data(), environ), 0);
        for (int i = 0; i < 200 && access((dir_ + "/bus").c_str(), F_OK) != 0; ++i) usleep(25000);
        ASSERT_EQ(access((dir_ + "/bus").c_str(), F_OK), 0) << "the private bus did not come up";
    }
    // A program on the private bus, a child of the test's own (so that it is reaped before the next
    // test), its output kept in a pipe: the real kit forbids itself to write files.
    struct Helper {
        pid_t pid = -1;
        int out = -1;
        std::string text;
        // Everything it wrote so far, read for up to ms.
        const std::string& read(int ms)
        {
            pollfd p{out, POLLIN, 0};
            char buf[4096];
            while (::poll(&p, 1, ms) == 1) {
                const ssize_t n = ::read(out, buf, sizeof buf);
                if (n <= 0) break;
                text.append(buf, static_cast<size_t>(n));
                ms = 0;
            }
            return text;
        }
    };
    Helper& spawn_on_bus(std::vector<std::string> argv)
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(pipe(fds), 0);
        Helper h;
        h.pid = fork();
        if (h.pid == 0) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            std::vector<char*> args;
            for (std::string& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        h.out = fds[0];
        helpers_.push_back(h);
        return helpers_.back();
    }

    void TearDown() override
    {
        for (Helper& h : helpers_) {
            kill(h.pid, SIGTERM);
            waitpid(h.pid, nullptr, 0);
            close(h.out);
        }
        for (pid_t p : {kit_, daemon_}) {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        }
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void start_kit(KitOptions options)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        kit_ = fork();
        ASSERT_GE(kit_, 0);
        if (kit_ == 0) {
            close(fds[0]);
            serve_kit(address_, options, fds[1]);
        }
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        const bool ready = poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1;
        close(fds[0]);
        ASSERT_TRUE(ready) << "the stand-in kit did not come up";
    }

    // In a process of nobody's, which may not raise its own priority: what the platform call
    // returned, then the thread's policy, priority and nice level, and the process's RTTIME bound,
    // and the log it wrote, one field a line.
    std::vector<std::string> ask_as_nobody(int calls)
    {
        const std::string out = dir_ + "/asked";
        const std::string log = dir_ + "/log";
        for (const std::string& f : {out, log}) {
            std::ofstream{f};
            chmod(f.c_str(), 0666);  // written by nobody
        }
        const pid_t child = fork();
        if (child == 0) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
            rlimit none{0, 0};
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0 || setrlimit(RLIMIT_RTPRIO, &none) != 0)
                _exit(20);
            FILE* f = std::freopen(log.c_str(), "w", stdout);
            if (f == nullptr) _exit(21);
            g_log_file = f;
            LOG_LEVEL = DUVO_DBG_WRN;
            bool granted = false;
            for (int i = 0; i < calls; ++i) granted = platform::set_current_thread_realtime();
            sched_param p{};
            sched_getparam(0, &p);
            rlimit rt{};
            getrlimit(RLIMIT_RTTIME, &rt);
            std::fflush(stdout);
            std::ofstream(out) << granted << "\n"
                               << (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) << "\n"
                               << p.sched_priority << "\n"
                               << getpriority(PRIO_PROCESS, 0) << "\n"
                               << (rt.rlim_max == RLIM_INFINITY ? -1 : static_cast<long long>(rt.rlim_max)) << "\n";
            _exit(0);
        }
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<std::string> fields;
        std::ifstream in(out);
        for (std::string l; std::getline(in, l);) fields.push_back(l);
        std::ifstream logged(log);
        fields.push_back(std::string(std::istreambuf_iterator<char>(logged), {}));
        return fields;
    }

    std::string dir_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t kit_ = -1;
    std::deque<Helper> helpers_;
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(RealtimeKit, AnUnprivilegedThreadGetsRealTimeFromTheKitAndTheProcessSaysItOnce)
{
    start_kit({.realtime = true});
    const auto got = ask_as_nobody(3);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "1");                                // granted
    EXPECT_EQ(got[1], std::to_string(SCHED_FIFO));         // by the kit
    EXPECT_EQ(got[2], std::to_string(kKitMaxPriority));    // at the most the kit gives
    EXPECT_EQ(got[4], std::to_string(kKitRtTimeMax));      // bounded as the kit demands
    EXPECT_EQ(count(got[5], "Real-time priority 7 for the audio threads, from the real-time kit"), 1u) << got[5];
}

TEST_F(RealtimeKit, AKitThatRefusesRealTimeGivesItsNiceLevel)
{
    start_kit({.realtime = false});
    const auto got = ask_as_nobody(2);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "0");
    EXPECT_EQ(got[1], std::to_string(SCHED_OTHER));
    EXPECT_EQ(got[3], std::to_string(kKitMinNice));
    EXPECT_EQ(count(got[5], "the audio threads run at nice level -11 from the real-time kit"), 1u) << got[5];
}

TEST_F(RealtimeKit, WithoutAKitTheThreadRunsOnAndTheProcessSaysWhyOnce)
{
    const auto got = ask_as_nobody(3);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "0");
    EXPECT_EQ(got[1], std::to_string(SCHED_OTHER));
    EXPECT_EQ(count(got[5], "Real-time priority refused (no CAP_SYS_NICE or rtprio limit; no real-time kit on the "
                            "system bus"),
              1u)
        << got[5];
}

// The kit itself (rtkit-daemon, with the authority it asks, polkitd) on the private bus: a process
// outside any login session is refused by its policy, and the refusal, not a protocol error, is
// what the process says.
TEST_F(RealtimeKit, TheRealKitAnswersTheRequestsAndItsRefusalIsTold)
{
    const char* kit = "/usr/libexec/rtkit-daemon";
    const char* authority = "/usr/lib/polkit-1/polkitd";
    if (access(kit, X_OK) != 0 || access(authority, X_OK) != 0) GTEST_SKIP() << "rtkit or polkitd is not installed";
    spawn_on_bus({authority, "--no-debug"});
    Helper& rtkit = spawn_on_bus({kit, "--stderr"});
    for (int i = 0; i < 200 && rtkit.read(50).find("Running.") == std::string::npos; ++i) {
    }
    ASSERT_NE(rtkit.text.find("Running."), std::string::npos) << "rtkit-daemon did not come up: " << rtkit.text;

    const auto got = ask_as_nobody(2);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "0");
    EXPECT_EQ(got[1], std::to_string(SCHED_OTHER));
    EXPECT_EQ(got[4], "200000") << "bounded as the kit demands";
    EXPECT_EQ(count(got[5], "Real-time priority refused"), 1u) << got[5];
    for (const char* wrong : {"UnknownMethod", "InvalidArgs", "no real-time kit"})
        EXPECT_EQ(got[5].find(wrong), std::string::npos) << got[5];
}

}  // namespace
