// Audio Re-route mode, speaker side: the host's speaker audio from the PB ring is played on the PC's
// own default speaker through a shared-mode, event-driven stream. Each 10 ms unit taken from the ring
// sets "Local\KALVEX_VUSB_PB_COMPLETE", so the host's requests complete at the speaker's clock. When
// the speaker cannot be used (none, unusable format, set-up failure, or lost while running) the
// thread runs failed: one unit per 10 ms is taken and dropped while the host streams, and the user
// is warned once.
//
// The skeleton (reroute_thread.h) is shared with the capture side; this side gives its rows and
// how a unit is played.
#pragma once

#include <cstdint>

#include "media/reroute_thread.h"

inline constexpr const char* AUD_RENDER_THREAD_NAME = "audio_render_shared_mode_thread";

// Thread routine of the worker in the Audio Re-route mode. arg is only logged ("NULL" when absent).
// Sets "Local\KALVEX_VUSB_AUD_RENDER_DONE_EVENT" on every way out of its set-up that does not end
// the process; ends on "Local\KALVEX_VUSB_PB_SHUTDOWN" or a stop request. Returns 0.
uint32_t audio_render_shared_mode_thread(const char* arg);
