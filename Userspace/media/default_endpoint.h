// The re-route path's choice of endpoint: the default speaker or microphone (console role) unless
// it is the phone's own, activated, with its mix format switched to a rate the streams can run at
// when the format service can do that; and the log of an audio format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/product_names.h"
#include "platform/audio/endpoints.h"
#include "platform/audio/wave_format.h"
#include "platform/log/log.h"

// Marks the phone's own endpoint in a friendly name (case-sensitive substring): never chosen.

// PickDevice's success result (every failure is negative).
inline constexpr int32_t kPickDeviceChosen = 1;

// Chooses the default endpoint of a direction (capture false: speaker, true: microphone).
// kPickDeviceChosen with the endpoint, its activated (not initialised) stream and its mix format,
// rate = the mix rate (48000 or 16000). On failure the three outputs are empty and the result is:
// AUDCLNT_E_UNSUPPORTED_FORMAT for any other rate (also after asking the format service), E_FAIL
// for the phone's own endpoint, else the failing call's result. rate starts as the value of
// AUDCLNT_E_UNSUPPORTED_FORMAT and changes only when the service answers with a frequency or an
// endpoint is chosen. Records the rate found in g_device_streams.pb_rate or cp_rate.
int32_t PickDevice(std::unique_ptr<platform::audio::Endpoint>& endpoint,
                   std::unique_ptr<platform::audio::AudioStream>& client,
                   std::optional<platform::audio::WaveFormat>& mix_format, bool capture, uint32_t& rate);

// How the tray program logs a format: each field at its own level.
inline constexpr platform::audio::WaveFormatLogRows kMediaFormatLog{{
    {"wformatTag\t\t", DUVO_DBG_DBG},
    {"Channels\t\t", DUVO_DBG_WRN},
    {"SamplesPerSec\t", DUVO_DBG_WRN},
    {"AvgBytesPerSec\t", DUVO_DBG_DBG},
    {"BlockAlign\t\t", DUVO_DBG_INFO},
    {"BitsPerSample\t", DUVO_DBG_WRN},
    {"cbSize\t\t\t", DUVO_DBG_DBG},
}};
