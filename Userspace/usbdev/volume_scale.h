// The feature units' volume as the host sees it. The audio class counts volume in 1/256 dB (a signed
// 16-bit value); the phone counts 0 to 100. The host is offered -50 dB to 0 dB in steps of 0.5 dB:
// 101 steps, one per phone value, so a value survives the trip either way unchanged and a host's
// slider lands on the phone's own steps (0 dB is the phone's 100, -50 dB its 0).
#pragma once

#include <algorithm>
#include <cstdint>

inline constexpr int16_t kVolumeMinRaw = -50 * 256;  // -50 dB
inline constexpr int16_t kVolumeMaxRaw = 0;          // 0 dB
inline constexpr int16_t kVolumeResRaw = 128;        // 0.5 dB
inline constexpr uint16_t kPhoneVolumeMax = 100;
// The class's "silence" value; a host may set it as the current volume.
inline constexpr int16_t kVolumeSilenceRaw = INT16_MIN;

static_assert((kVolumeMaxRaw - kVolumeMinRaw) / kVolumeResRaw == kPhoneVolumeMax, "one step per phone value");
static_assert((kVolumeMaxRaw - kVolumeMinRaw) % kVolumeResRaw == 0, "the range is whole steps");

// The phone's value for a volume the host set: the nearest step, anything below the range (and
// silence) the phone's lowest, anything above it the highest.
constexpr uint16_t phone_volume_of(int16_t host)
{
    const int clamped = std::clamp<int>(host, kVolumeMinRaw, kVolumeMaxRaw);
    return static_cast<uint16_t>((clamped - kVolumeMinRaw + kVolumeResRaw / 2) / kVolumeResRaw);
}

// The host's value for the phone's volume; a phone value above 100 counts as 100.
constexpr int16_t host_volume_of(uint16_t phone)
{
    const int steps = std::min<int>(phone, kPhoneVolumeMax);
    return static_cast<int16_t>(kVolumeMinRaw + steps * kVolumeResRaw);
}
