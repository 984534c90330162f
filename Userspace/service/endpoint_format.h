// Rewriting the default speaker's or microphone's stored formats for a target rate, checking what
// the audio engine makes of it, and putting the values back when that failed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/audio/stored_format.h"

// Rewrites and probes the default endpoint of a direction (0 render, 1 capture) for *rate
// (48000 or 16000). 1 when the endpoint now runs at that rate; E_FAIL for the phone's own endpoint;
// otherwise the negative code of the step that failed.
int32_t PickDevice(uint8_t direction, const uint32_t* rate);

// Writes back what the last rewrites of the current default endpoint overwrote.
void rollback_sampling_freq(uint8_t direction);

// Whether the service can change a device's rate on this machine (stored formats, or a sound
// server that runs its devices at a graph's rate); asked once per process. False with the reason.
bool rate_change_possible(std::string& why);

// Values saved for an endpoint and not restored yet (tests).
size_t saved_format_count(const std::string& endpoint_id);
// Forgets every saved value, and which way rates are changed here (asked again next time).
void forget_saved_formats();
