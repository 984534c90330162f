// How PulseAudio sample specs and the endpoints' wave formats map onto each other.
#pragma once

#include <pulse/sample.h>

#include "platform/audio/wave_format.h"

namespace platform::audio {

// The mix format of a device's sample spec: 32-bit float when the server mixes in float, else PCM.
WaveFormat pulse_mix_format(const pa_sample_spec& spec);
// The sample spec of a stream format; false for a format the server cannot take.
bool pulse_sample_spec(const WaveFormat& format, pa_sample_spec& spec);

}  // namespace platform::audio
