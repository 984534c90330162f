/*
 * Builds 16-bit PCM and 32-bit float formats, converts formats to and from their stored bytes, and
 * logs them field by field. Serializing and parsing use the same byte offsets and matching
 * little-endian helpers, so moving a field means changing both. The helpers leave bounds to their
 * callers, which make sure of the size first.
 */
#include "platform/audio/wave_format.h"

#include <algorithm>
#include <iterator>

#include "platform/log/log.h"

namespace platform::audio {

namespace {

void put16(std::span<uint8_t> b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::span<uint8_t> b, size_t at, uint32_t v)
{
    // Low half first: 48000 (0x0000BB80) is stored as 80 BB 00 00.
    put16(b, at, static_cast<uint16_t>(v));
    put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

uint32_t get32(std::span<const uint8_t> b, size_t at)
{
    // The high half is widened before the shift: a uint16_t would promote to int, and a set top
    // bit would run into the sign.
    return static_cast<uint32_t>(get16(b, at)) | (static_cast<uint32_t>(get16(b, at + 2)) << 16);
}

}  // namespace

WaveFormat make_extensible_format(uint16_t channels, uint32_t rate, bool ieee_float)
{
    WaveFormat f;
    const uint16_t bits = ieee_float ? 32 : 16;
    f.format_tag = kFormatTagExtensible;
    f.channels = channels;
    f.samples_per_sec = rate;
    // Stereo float gives 2 * 4 = 8 bytes a frame and, at 48000 Hz, 384000 bytes a second; the next
    // line needs this one done first.
    f.block_align = static_cast<uint16_t>(channels * (bits / 8));
    f.avg_bytes_per_sec = rate * f.block_align;
    f.bits_per_sample = bits;
    f.cb_size = kExtensibleExtraSize;
    f.valid_bits_per_sample = bits;
    f.channel_mask = channels == 1 ? kSpeakerFrontCenter : kSpeakerFrontLeftRight;
    f.subformat = ieee_float ? kSubtypeIeeeFloat : kSubtypePcm;
    return f;
}

std::array<uint8_t, kWaveFormatExtensibleSize> serialize_wave_format(const WaveFormat& f)
{
    std::array<uint8_t, kWaveFormatExtensibleSize> out{};
    std::span<uint8_t> b(out);
    put16(b, 0, f.format_tag);              // wFormatTag
    put16(b, 2, f.channels);                // nChannels
    put32(b, 4, f.samples_per_sec);         // nSamplesPerSec
    put32(b, 8, f.avg_bytes_per_sec);       // nAvgBytesPerSec
    put16(b, 12, f.block_align);            // nBlockAlign
    put16(b, 14, f.bits_per_sample);        // wBitsPerSample
    put16(b, 16, f.cb_size);                // cbSize
    put16(b, 18, f.valid_bits_per_sample);  // Samples.wValidBitsPerSample
    put32(b, 20, f.channel_mask);           // dwChannelMask
    std::copy(f.subformat.begin(), f.subformat.end(), out.begin() + 24);  // SubFormat
    return out;
}

std::optional<WaveFormat> parse_wave_format(std::span<const uint8_t> b)
{
    if (b.size() < kWaveFormatBaseSize) return std::nullopt;
    WaveFormat f;
    f.format_tag = get16(b, 0);
    f.channels = get16(b, 2);
    f.samples_per_sec = get32(b, 4);
    f.avg_bytes_per_sec = get32(b, 8);
    f.block_align = get16(b, 12);
    f.bits_per_sample = get16(b, 14);
    f.cb_size = get16(b, 16);
    // Both tests are needed, as cb_size is only what the data claims. For 18 bytes that claim 22
    // extra, the base is returned, cb_size stays 22 and the extensible fields stay zero.
    if (f.cb_size >= kExtensibleExtraSize && b.size() >= kWaveFormatExtensibleSize) {
        f.valid_bits_per_sample = get16(b, 18);
        f.channel_mask = get32(b, 20);
        std::copy(b.begin() + 24, b.begin() + 40, f.subformat.begin());
    }
    return f;
}

void print_wave_format(const WaveFormat& f, const WaveFormatLogRows& rows)
{
    DUVO_LOG(rows[0].level, "%s0x%08x", rows[0].label, f.format_tag);
    const int values[] = {f.channels,        static_cast<int>(f.samples_per_sec), static_cast<int>(f.avg_bytes_per_sec),
                          f.block_align,     f.bits_per_sample,                   f.cb_size};
    // The tag has row 0 to itself, so these six values take rows 1 to 6; a field added on one side
    // alone fails to compile.
    static_assert(std::size(values) + 1 == std::tuple_size_v<WaveFormatLogRows>);
    for (size_t i = 0; i < std::size(values); ++i)
        DUVO_LOG(rows[i + 1].level, "%s%d", rows[i + 1].label, values[i]);
}

}  // namespace platform::audio
