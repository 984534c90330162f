// Names of the process-wide events that threads of different layers open by name.
#pragma once

// Set by the main window when the program ends; every long-lived thread waits on it.
inline constexpr char SHUTDOWN_EVENT_NAME[] = "Local\\KALVEX_VUSB_SHUTDOWN_EVENT";
// Set by a re-route thread when it has ended; the worker waits on both before its clean-up.
inline constexpr char AUD_RENDER_DONE_EVENT_NAME[] = "Local\\KALVEX_VUSB_AUD_RENDER_DONE_EVENT";
inline constexpr char AUD_CAPTURE_DONE_EVENT_NAME[] = "Local\\KALVEX_VUSB_AUD_CAPTURE_DONE_EVENT";
// Set when the user makes a pairing choice (code, address); wakes a session waiting for one.
inline constexpr char MANUAL_PAIR_EVENT_NAME[] = "Local\\KALVEX_VUSB_MANUAL_PAIR_EVENT";
