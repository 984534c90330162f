// Whether the PC is on its way into suspend.
#pragma once

#include <atomic>
#include <cstdint>

// 1 between the suspend notice and the automatic resume; written by the main window, read by
// discovery, which accepts no phone meanwhile.
extern std::atomic<uint32_t> suspend_state;
