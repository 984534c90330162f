#include "stamp.h"

#include <time.h>

#include <cerrno>
#include <cstring>

namespace usbsim {

namespace {

constexpr uint8_t kCheck = 0x5A;  // silence decodes as count 0 with check 0, never as a stamp

uint32_t stamp_bits(uint16_t count)
{
    const uint8_t check = static_cast<uint8_t>((count & 0xFF) ^ (count >> 8) ^ kCheck);
    return count | uint32_t{check} << 16;
}

// The byte of a sample that holds its lowest bit.
size_t low_byte(size_t sample, bool big_endian)
{
    return 2 * sample + (big_endian ? 1 : 0);
}

}  // namespace

void stamp_put(std::span<uint8_t> unit, uint16_t count, bool big_endian)
{
    if (unit.size() < 2 * kStampSamples)
        return;
    const uint32_t bits = stamp_bits(count);
    for (size_t i = 0; i < kStampSamples; ++i) {
        uint8_t& b = unit[low_byte(i, big_endian)];
        b = static_cast<uint8_t>((b & 0xFE) | ((bits >> i) & 1));
    }
}

std::optional<uint16_t> stamp_get(std::span<const uint8_t> unit, bool big_endian)
{
    if (unit.size() < 2 * kStampSamples)
        return std::nullopt;
    uint32_t bits = 0;
    for (size_t i = 0; i < kStampSamples; ++i)
        bits |= uint32_t{unit[low_byte(i, big_endian)] & 1u} << i;
    const uint16_t count = static_cast<uint16_t>(bits);
    if (stamp_bits(count) != bits)
        return std::nullopt;
    return count;
}

int64_t stamp_clock_ns()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

stamp_log::~stamp_log()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

bool stamp_log::open(const std::string& path)
{
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr)
        std::fprintf(stderr, "cannot write the stamp log %s: %s\n", path.c_str(), std::strerror(errno));
    return file_ != nullptr;
}

void stamp_log::note(const char* what, std::optional<uint16_t> count, int64_t ns)
{
    if (file_ == nullptr)
        return;
    if (count)
        std::fprintf(file_, "%s %u %lld\n", what, static_cast<unsigned>(*count), static_cast<long long>(ns));
    else
        std::fprintf(file_, "%s - %lld\n", what, static_cast<long long>(ns));
}

}  // namespace usbsim
