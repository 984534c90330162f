// The request/answer record that the tray program and the format service exchange, and the names
// of the objects it travels through. Header-only: both programs include it, neither links the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Named objects shared by the two programs.
inline constexpr std::string_view kFormatWriteEventName = "Global\\KALVEX_VUSB_WRITE_EVENT";
inline constexpr std::string_view kFormatReadEventName = "Global\\KALVEX_VUSB_READ_EVENT";
inline constexpr std::string_view kFormatBlockName = "Global\\VUSBSharedMemory";
inline constexpr size_t kFormatBlockSize = 1024;

// The service as the user's service manager knows it, on both sides.
inline constexpr std::string_view kFormatServiceUnit = "vorndel.service";
// Held by the running service for its whole life: one service per user, and the tray program sees
// at once when it is gone.
inline constexpr std::string_view kFormatServiceLockName = "Global\\KALVEX_VUSB_FORMAT_SERVICE";

enum : uint16_t {
    kFormatDeviceSpeaker = 0,
    kFormatDeviceMic = 1,
};

struct format_service_record {
    uint16_t direction = 0;
    uint16_t device = 0;
    uint32_t frequency = 0;
    uint16_t acknowledgement = 0;
    uint16_t reserved = 0;
};

inline constexpr size_t kFormatRecordSize = 12;

// Little-endian, at offset 0 of the block.
inline void write_format_record(std::span<uint8_t> block, const format_service_record& r)
{
    if (block.size() < kFormatRecordSize) return;
    auto put16 = [&](size_t at, uint16_t v) {
        block[at] = static_cast<uint8_t>(v);
        block[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(0, r.direction);                                     // direction
    put16(2, r.device);                                        // device
    put16(4, static_cast<uint16_t>(r.frequency));              // frequency, low half
    put16(6, static_cast<uint16_t>(r.frequency >> 16));        // frequency, high half
    put16(8, r.acknowledgement);                               // acknowledgement
    put16(10, r.reserved);                                     // reserved
}

inline format_service_record read_format_record(std::span<const uint8_t> block)
{
    format_service_record r;
    if (block.size() < kFormatRecordSize) return r;
    auto get16 = [&](size_t at) { return static_cast<uint16_t>(block[at] | (block[at + 1] << 8)); };
    r.direction = get16(0);
    r.device = get16(2);
    r.frequency = static_cast<uint32_t>(get16(4)) | (static_cast<uint32_t>(get16(6)) << 16);
    r.acknowledgement = get16(8);
    r.reserved = get16(10);
    return r;
}
