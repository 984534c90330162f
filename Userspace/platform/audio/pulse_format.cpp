// How PulseAudio sample specs and the endpoints' wave formats map onto each other.
#include "platform/audio/pulse_format.h"

namespace platform::audio {

namespace {

uint32_t channel_mask_of(uint16_t channels)
{
    switch (channels) {
    case 1: return kSpeakerFrontCenter;
    case 2: return kSpeakerFrontLeftRight;
    default: return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
    }
}

}  // namespace

WaveFormat pulse_mix_format(const pa_sample_spec& spec)
{
    const bool is_float = spec.format == PA_SAMPLE_FLOAT32LE || spec.format == PA_SAMPLE_FLOAT32BE;
    WaveFormat f = make_extensible_format(spec.channels, spec.rate, is_float);
    if (!is_float) {
        const size_t size = pa_sample_size_of_format(spec.format);
        const uint16_t bits = static_cast<uint16_t>(size * 8);
        if (bits == 24 || bits == 32) {
            f.bits_per_sample = bits;
            f.valid_bits_per_sample = bits;
            f.block_align = static_cast<uint16_t>(spec.channels * size);
            f.avg_bytes_per_sec = spec.rate * f.block_align;
        }
    }
    f.channel_mask = channel_mask_of(spec.channels);
    return f;
}

bool pulse_sample_spec(const WaveFormat& f, pa_sample_spec& spec)
{
    bool is_float = f.format_tag == kFormatTagIeeeFloat;
    bool is_pcm = f.format_tag == kFormatTagPcm;
    if (f.format_tag == kFormatTagExtensible) {
        if (f.cb_size < kExtensibleExtraSize) return false;
        is_float = f.subformat == kSubtypeIeeeFloat;
        is_pcm = f.subformat == kSubtypePcm;
    }
    if (is_float && f.bits_per_sample == 32)
        spec.format = PA_SAMPLE_FLOAT32LE;
    else if (is_pcm && f.bits_per_sample == 16)
        spec.format = PA_SAMPLE_S16LE;
    else if (is_pcm && f.bits_per_sample == 24)
        spec.format = PA_SAMPLE_S24LE;
    else if (is_pcm && f.bits_per_sample == 32)
        spec.format = PA_SAMPLE_S32LE;
    else
        return false;
    if (f.channels == 0 || f.channels > PA_CHANNELS_MAX) return false;
    spec.channels = static_cast<uint8_t>(f.channels);
    spec.rate = f.samples_per_sec;
    return f.block_align == f.channels * f.bits_per_sample / 8 && pa_sample_spec_valid(&spec) != 0;
}

}  // namespace platform::audio
