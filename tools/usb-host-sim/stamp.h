// Stamps for measuring the audio path from outside: a 16-bit count hidden in the lowest bit of the
// first samples of a 10 ms unit (16 bits of count and 8 that check it), and a log of when each
// stamped unit left or arrived. The tone keeps its sound (the lowest bit is below its noise), and a
// silent unit or one the device made up carries no stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace usbsim {

inline constexpr size_t kStampSamples = 24;

// Writes count into the first kStampSamples 16-bit samples of unit (little-endian unless big_endian);
// a shorter unit is left as it is.
void stamp_put(std::span<uint8_t> unit, uint16_t count, bool big_endian);

// The count a unit carries; nothing when it carries none.
std::optional<uint16_t> stamp_get(std::span<const uint8_t> unit, bool big_endian);

// The monotonic clock in ns, which the stamp logs of all the simulators share.
int64_t stamp_clock_ns();

// One line per unit: "<what> <count> <ns>", or "<what> - <ns>" for a unit without a stamp.
class stamp_log {
public:
    stamp_log() = default;
    ~stamp_log();
    stamp_log(const stamp_log&) = delete;
    stamp_log& operator=(const stamp_log&) = delete;

    // False (and a line on standard error) when the file cannot be made.
    bool open(const std::string& path);
    bool is_open() const { return file_ != nullptr; }
    void note(const char* what, std::optional<uint16_t> count, int64_t ns);

private:
    std::FILE* file_ = nullptr;
};

}  // namespace usbsim
