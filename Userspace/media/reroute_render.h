// Audio Re-route mode, speaker side: the host's speaker audio from the PB ring is played on the PC's
// own default speaker through a shared-mode, event-driven stream. Each 10 ms unit taken from the ring
// sets "Local\KALVEX_VUSB_PB_COMPLETE", so the host's requests complete at the speaker's clock. When
// the speaker cannot be used (none, unusable format, set-up failure, or lost while running) the
// thread runs failed: one unit per 10 ms is taken and dropped while the host streams, and the user
// is warned once.
//
// The stream format and unit rules here are shared with the capture side.
#pragma once

#include <cstdint>

#include "platform/audio/endpoints.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

inline constexpr const char* AUD_RENDER_THREAD_NAME = "audio_render_shared_mode_thread";

// The rate and channel count a re-route thread starts with, and keeps after a failed set-up.
inline constexpr uint32_t REROUTE_DEFAULT_RATE = 48000;
inline constexpr uint32_t REROUTE_DEFAULT_CHANNELS = 1;
// Engine buffer asked for: 30 ms in 100 ns units.
inline constexpr int64_t REROUTE_BUFFER_100NS = 300000;
// Pace of the failed mode.
inline constexpr uint32_t REROUTE_FAILED_UNIT_MS = 10;

// The endpoint's mix format made 16-bit integer PCM at rate; format tag, channel count and channel
// mask are kept.
platform::audio::WaveFormat reroute_stream_format(const platform::audio::WaveFormat& mix, uint32_t rate);

// 10 ms of 16-bit PCM at rate with channels channels: rate / 1000 * channels * 20 bytes. 0 when that
// does not fit 16 bits (no usable stream).
uint16_t reroute_unit_bytes(uint32_t rate, uint32_t channels);

// One wait of a re-route thread's loop: idle on the gate while the host does not stream (the shutdown
// event and a stop request end that wait too), then the stream's own events, or in failed mode the
// 10 ms pace. Results index {shutdown, stop, pick device, samples ready}; a time-out is a failed-mode unit.
uint32_t reroute_wait(const platform::Event& shutdown, const platform::WaitItem& stop, const platform::Event& gate,
                      const platform::Event& pick_device, const platform::Event& samples_ready, bool failed_mode);

// Thread routine of the worker in the Audio Re-route mode. arg is only logged ("NULL" when absent).
// Sets "Local\KALVEX_VUSB_AUD_RENDER_DONE_EVENT" on every way out of its set-up that does not end
// the process; ends on "Local\KALVEX_VUSB_PB_SHUTDOWN" or a stop request. Returns 0.
uint32_t audio_render_shared_mode_thread(const char* arg);
