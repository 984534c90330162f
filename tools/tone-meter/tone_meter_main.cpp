// tone-meter --rate HZ [--channels N]: reads raw signed 16-bit little-endian PCM from standard
// input to its end, mixes the channels to mono, and measures the last 100 ms block that is full of
// sound (a recording usually ends in silence after the sound stops, and the block where it stops is
// only partly sound: a block well below the loudest so far is such a tail and is passed over). Prints one JSON line:
//   {"tone_hz":N,"seconds":S,"rms":R}
// tone_hz is 0 when everything was silence; seconds is the length of all input; rms that of the
// block measured. Memory stays bounded: only two blocks are kept, whatever the input's length.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tone.h"

namespace {

constexpr uint32_t kMinRate = 1000;
constexpr uint32_t kMaxRate = 384000;
constexpr uint32_t kMaxChannels = 32;
// Below this RMS a block is silence (the same bound the tone finder uses).
constexpr double kSilenceRms = 16;
// A block of a steady tone is this close to the loudest one; a block that is partly silence is not.
constexpr double kFullBlockShare = 0.9;

int usage()
{
    std::fprintf(stderr, "usage: tone-meter --rate HZ [--channels N]   (s16le PCM on standard input)\n");
    return 2;
}

bool parse_number(const char* text, uint32_t low, uint32_t high, uint32_t& out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < low || v > high)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

double rms_of(const std::vector<int16_t>& block)
{
    if (block.empty())
        return 0;
    double energy = 0;
    for (int16_t s : block)
        energy += static_cast<double>(s) * s;
    return std::sqrt(energy / static_cast<double>(block.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t rate = 0;
    uint32_t channels = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            if (!parse_number(argv[++i], kMinRate, kMaxRate, rate))
                return usage();
        } else if (arg == "--channels" && i + 1 < argc) {
            if (!parse_number(argv[++i], 1, kMaxChannels, channels))
                return usage();
        } else {
            return usage();
        }
    }
    if (rate == 0)
        return usage();

    const size_t frame_bytes = 2 * static_cast<size_t>(channels);
    const size_t block_frames = rate / 10;
    std::vector<int16_t> block;       // the block being filled, mono
    std::vector<int16_t> last_sound;  // the last complete block that was not silence
    block.reserve(block_frames);
    last_sound.reserve(block_frames);
    uint64_t frames = 0;
    double loudest = 0;

    std::vector<uint8_t> buf(64 * 1024);
    size_t held = 0;  // bytes of an incomplete frame carried over to the next read
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf.data() + held, buf.size() - held);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "tone-meter: reading standard input: %s\n", std::strerror(errno));
            return 1;
        }
        if (n == 0)
            break;
        const size_t have = held + static_cast<size_t>(n);
        const size_t whole = have - have % frame_bytes;
        for (size_t off = 0; off < whole; off += frame_bytes) {
            int32_t sum = 0;
            for (size_t c = 0; c < channels; ++c) {
                const uint8_t* p = buf.data() + off + 2 * c;
                sum += static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
            }
            block.push_back(static_cast<int16_t>(sum / static_cast<int32_t>(channels)));
            ++frames;
            if (block.size() == block_frames) {
                const double r = rms_of(block);
                loudest = std::max(loudest, r);
                if (r >= kSilenceRms && r >= kFullBlockShare * loudest)
                    last_sound.swap(block);
                block.clear();
            }
        }
        held = have - whole;
        std::memmove(buf.data(), buf.data() + whole, held);
    }

    // A short recording that never filled a block is measured as it stands.
    if (last_sound.empty() && rms_of(block) >= kSilenceRms)
        last_sound.swap(block);
    const double rms = rms_of(last_sound);
    const uint32_t tone = rms >= kSilenceRms ? usbsim::dominant_frequency(last_sound, rate) : 0;
    std::printf("{\"tone_hz\":%u,\"seconds\":%.3f,\"rms\":%.1f}\n", tone, static_cast<double>(frames) / rate, rms);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
