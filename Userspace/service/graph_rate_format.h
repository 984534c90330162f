// Switching the default speaker's or microphone's rate where the sound server runs its devices
// at a graph's rate: the graph's rate settings are set for the target and the device's own rate is
// read back; the rollback puts back the exact settings found before, per device.
#pragma once

#include <cstdint>
#include <string>

#include "platform/audio/graph_rate.h"

// As PickDevice: 1 when the default device now runs at target (read back from the server);
// E_FAIL for the phone's own device; otherwise the negative code of the step that failed.
int32_t pick_graph_rate(platform::audio::GraphRateSystem& graph, uint8_t direction, uint32_t target);

// Puts back the settings saved for the current default device, if any.
void rollback_graph_rate(platform::audio::GraphRateSystem& graph, uint8_t direction);

// Settings saved and not restored yet (tests).
bool graph_settings_saved(const std::string& device);
void forget_saved_graph_settings();

// How long a device gets to come to the new rate: a graph switches within tens of milliseconds,
// and the eight attempts of a request that fails must stay well inside the tray program's bound.
inline constexpr uint32_t kGraphRateSettleMs = 1500;
