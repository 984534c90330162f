// tone-meter as the road runs it: raw PCM on standard input, one JSON line out. What matters beyond
// the tone finder's own tests: the channels are mixed (not read as a faster mono stream) and the
// silence after the sound is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_path.h"
#include "tone.h"

extern char** environ;

namespace {

// The program next to the tests: <build>/bin/tone-meter.
std::string tone_meter_path()
{
    return test_support::program_path("tone-meter");
}

// Interleaved 16-bit little-endian frames.
struct Pcm {
    uint16_t channels;
    std::vector<uint8_t> bytes;

    // seconds of a tone in every channel (0 Hz: silence)
    Pcm& add(double hz, double seconds)
    {
        std::vector<uint8_t> mono(static_cast<size_t>(seconds * 48000) * 2);
        if (hz > 0) usbsim::tone_fill(mono, hz, 48000, 6000, &phase);
        for (size_t i = 0; i < mono.size(); i += 2)
            for (uint16_t c = 0; c < channels; ++c) bytes.insert(bytes.end(), {mono[i], mono[i + 1]});
        return *this;
    }
    double phase = 0;
};

// Runs the program on the bytes; its exit status and standard output.
std::pair<int, std::string> measure(const std::vector<uint8_t>& bytes, uint16_t channels)
{
    const std::string dir = ::testing::TempDir();
    const std::string in = dir + "/kx-tone-in-" + std::to_string(::getpid());
    const std::string out = dir + "/kx-tone-out-" + std::to_string(::getpid());
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    std::string path = tone_meter_path();
    std::string rate = "48000", ch = std::to_string(channels);
    std::string a1 = "--rate", a2 = "--channels";
    std::vector<char*> argv{path.data(), a1.data(), rate.data(), a2.data(), ch.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (err == 0) ::waitpid(pid, &status, 0);
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    ::unlink(in.c_str());
    ::unlink(out.c_str());
    return {err == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// The number after "key": in a one-line JSON object; -1 when absent.
double field(const std::string& json, const std::string& key)
{
    const size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

TEST(ToneMeter, MeasuresTheLastSoundingStretch)
{
    ASSERT_EQ(::access(tone_meter_path().c_str(), X_OK), 0) << tone_meter_path() << " is not built";
    struct Case {
        const char* what;
        Pcm pcm;
        double tone_hz;
        double seconds;
    };
    Case cases[] = {
        {"stereo, an earlier tone, silence after", Pcm{2, {}}.add(1000, 1).add(440, 0.3).add(0, 1), 440, 2.3},
        {"mono, the same", Pcm{1, {}}.add(1000, 1).add(440, 0.3).add(0, 1), 440, 2.3},
        {"six channels, shorter than one block", Pcm{6, {}}.add(440, 0.05), 440, 0.05},
        {"silence only", Pcm{2, {}}.add(0, 0.5), 0, 0.5},
        {"nothing", Pcm{2, {}}, 0, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A frame cut short at the end is not counted.
        if (c.pcm.channels > 1 && !c.pcm.bytes.empty()) c.pcm.bytes.push_back(0x7F);
        const auto [status, out] = measure(c.pcm.bytes, c.pcm.channels);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        EXPECT_NEAR(field(out, "tone_hz"), c.tone_hz, 10) << out;
        EXPECT_NEAR(field(out, "seconds"), c.seconds, 0.001) << out;
        EXPECT_EQ(field(out, "rms") > 1000, c.tone_hz > 0) << out;
    }
}

}  // namespace
