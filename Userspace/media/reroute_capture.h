// Audio Re-route mode, microphone side: what the PC's own default microphone records, through a
// shared-mode, event-driven stream, becomes 10 ms units in the CP ring while the host has microphone
// requests pending; each unit written is announced on "Local\KALVEX_VUSB_CP_COMPLETE", so the host's
// requests complete at the microphone's clock. When the microphone cannot be used the thread runs
// failed: one silent unit per 10 ms while requests are pending, and the user is warned once.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* AUD_CAPTURE_THREAD_NAME = "audio_capture_shared_mode_thread";

// Thread routine of the worker in the Audio Re-route mode. arg is only logged ("NULL" when absent).
// Sets "Local\KALVEX_VUSB_AUD_CAPTURE_DONE_EVENT" on every way out of its set-up that does not end
// the process; ends on "Local\KALVEX_VUSB_CP_SHUTDOWN" or a stop request. Returns 0.
uint32_t audio_capture_shared_mode_thread(const char* arg);
