// An audio format as the endpoints store it: the 40-byte extensible wave format (18-byte base,
// then valid bits, channel mask and subformat), little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::audio {

inline constexpr uint16_t kFormatTagPcm = 0x0001;
inline constexpr uint16_t kFormatTagIeeeFloat = 0x0003;
inline constexpr uint16_t kFormatTagExtensible = 0xFFFE;

inline constexpr size_t kWaveFormatBaseSize = 18;
inline constexpr size_t kWaveFormatExtensibleSize = 40;
inline constexpr uint16_t kExtensibleExtraSize = 22;

using Guid = std::array<uint8_t, 16>;  // in its stored byte order

// {00000001-0000-0010-8000-00AA00389B71} and {00000003-...}
inline constexpr Guid kSubtypePcm = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
inline constexpr Guid kSubtypeIeeeFloat = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

inline constexpr uint32_t kSpeakerFrontLeftRight = 0x3;
inline constexpr uint32_t kSpeakerFrontCenter = 0x4;

struct WaveFormat {
    uint16_t format_tag = 0;
    uint16_t channels = 0;
    uint32_t samples_per_sec = 0;
    uint32_t avg_bytes_per_sec = 0;
    uint16_t block_align = 0;
    uint16_t bits_per_sample = 0;
    uint16_t cb_size = 0;
    // Extensible part, meaningful when cb_size >= 22.
    uint16_t valid_bits_per_sample = 0;
    uint32_t channel_mask = 0;
    Guid subformat{};

    bool operator==(const WaveFormat&) const = default;
};

// The extensible format of a channel count at a rate: 16-bit PCM or 32-bit IEEE float.
WaveFormat make_extensible_format(uint16_t channels, uint32_t rate, bool ieee_float);

// The 40 stored bytes (cb_size says how much of the extensible part a reader takes).
std::array<uint8_t, kWaveFormatExtensibleSize> serialize_wave_format(const WaveFormat& f);
// Reads the base and, when cb_size >= 22 and the bytes hold it, the extensible part;
// nullopt for fewer than 18 bytes.
std::optional<WaveFormat> parse_wave_format(std::span<const uint8_t> bytes);

// How a program logs a format: for each field, its label (with the tabs that line the value up)
// and the log level of its line. Rows in field order: format tag, channels, samples per second,
// average bytes per second, block align, bits per sample, extra size.
struct WaveFormatLogRow {
    const char* label;
    uint32_t level;
};
using WaveFormatLogRows = std::array<WaveFormatLogRow, 7>;

// One line per field, "<label><value>", the tag in hexadecimal and the rest in decimal.
void print_wave_format(const WaveFormat& f, const WaveFormatLogRows& rows);

}  // namespace platform::audio
