// The skeleton both re-route threads run: the events, the stream's set-up, the wait loop, the
// failed mode and the end steps. The speaker and the microphone side differ only in the rows of
// their reroute_direction (names, events, log lines, the window messages, the order of two set-up
// steps) and in the two steps that move samples, which they hand in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "media/endpoint_notifications.h"
#include "media/reroute_setup.h"
#include "platform/audio/endpoints.h"
#include "platform/log/log.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "usbdev/ui_notices.h"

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

// The state both sides keep; a side's own state derives from it.
struct reroute_thread : reroute_events {
    std::unique_ptr<AudioDeviceNotificationClient> notifications;

    platform::audio::EndpointSystem* enumerator = nullptr;
    bool endpoint_listener = false;
    bool session_listener = false;
    std::unique_ptr<platform::audio::Endpoint> endpoint;
    std::unique_ptr<platform::audio::AudioStream> client;
    std::optional<platform::audio::WaveFormat> mix;

    uint32_t rate = REROUTE_DEFAULT_RATE;
    uint32_t channels = REROUTE_DEFAULT_CHANNELS;
    uint32_t buffer_frames = 0;
    bool failed_mode = false;
    bool config_failed = false;
    uint16_t unit = 0;
};

// How a line is written; every line ends with the result code it reports.
enum class reroute_line {
    error,        // an error line under the thread's name: fmt takes the code
    error_place,  // the same, fmt takes the thread's name and the source line before the code
    raw,          // written as it is (log_raw): fmt takes the code
};

struct reroute_text {
    const char* fmt;
    reroute_line how;
};

// A failed stream call's known code: the line is prefix, the code's name, suffix; gone: the
// endpoint went away (a new one is picked); then_warn: a warning line that follows.
struct reroute_code_row {
    platform::audio::HResult code;
    const char* prefix;
    const char* suffix;
    bool gone;
    const char* then_warn;
};

// What a failed stream call writes: the rows of its known codes, else the unknown line (with the
// code as a warning when unknown_with_code).
struct reroute_call_errors {
    std::span<const reroute_code_row> codes;
    const char* unknown;
    bool unknown_with_code;
};

struct reroute_direction {
    const char* thread_name;
    const reroute_event_table* events;
    uint32_t flow;  // the notification client's and the device pick's direction (1: capture)

    const char* launched;      // with the thread's argument
    const char* init_done;     // with the thread's name and the source line
    const char* running;       // with the unit
    const char* exit;          // with the source line

    reroute_text no_system;           // the endpoint system cannot be opened
    reroute_text listener_failed;     // registering or removing the endpoint listener
    const char* pick_unsupported;     // the pick found no usable format; nullptr: no line
    reroute_text pick_failed;
    uint32_t details_level;           // the level of the format's lines
    const char* details;
    bool (*format_usable)(uint32_t rate, uint32_t channels);
    const char* unusable;             // with the channel count
    const char* init_config_failed;   // with the code as a number
    const char* init_not_aligned;     // nullptr: no line
    reroute_text init_failed;
    reroute_text no_session_control;
    reroute_text session_listener_failed;  // registering or removing the session listener
    bool period_first;                // the device period is asked before the buffer size
    bool period_needed;               // a failed device period fails the set-up
    reroute_text period_failed;
    void (*log_period)(int64_t default_100ns, int64_t minimum_100ns);
    reroute_text buffer_failed;
    const char* buffer_frames;        // with the buffer's frame count
    reroute_text set_event_failed;
    reroute_text start_failed;
    bool pause_before_stop;           // one failed-mode unit passes before the stream stops
    reroute_text stop_failed;

    ui_notice no_device;              // told to the user: no endpoint, a format it cannot use,
    ui_notice config_failed;          // the endpoint lost while running
    ui_notice not_available;

    const char* shutdown_line;
    const char* stop_line;
    const char* pick_line;
    const char* wait_failed;          // with the last error code

    uint32_t (*unit_channels)(uint32_t channels);  // the channels a unit carries
    void (*samples_ready)(reroute_thread& t);      // the stream's event
    void (*failed_unit)(reroute_thread& t);        // one failed-mode pace
};

// The conversions a format takes ("%%" takes none).
constexpr int reroute_conversions(const char* fmt)
{
    int n = 0;
    for (; *fmt != '\0'; ++fmt) {
        if (*fmt != '%')
            continue;
        if (fmt[1] == '%')
            ++fmt;
        else
            ++n;
    }
    return n;
}

constexpr bool reroute_text_fits(const reroute_text& text)
{
    return reroute_conversions(text.fmt) == (text.how == reroute_line::error_place ? 3 : 1);
}

// Whether every line of a side takes the arguments the skeleton gives it (a line may leave out
// those at its end): each side checks its table at compile time.
constexpr bool reroute_texts_fit(const reroute_direction& d)
{
    const reroute_text texts[] = {d.no_system,          d.listener_failed,         d.pick_failed,
                                  d.init_failed,        d.no_session_control,      d.session_listener_failed,
                                  d.buffer_failed,      d.set_event_failed,        d.start_failed,
                                  d.stop_failed};
    for (const reroute_text& text : texts)
        if (!reroute_text_fits(text))
            return false;
    if (d.period_needed && !reroute_text_fits(d.period_failed))
        return false;
    return reroute_conversions(d.launched) == 1 && reroute_conversions(d.init_done) <= 2 &&
           reroute_conversions(d.running) <= 1 && reroute_conversions(d.exit) <= 1 &&
           reroute_conversions(d.unusable) <= 1 && reroute_conversions(d.init_config_failed) <= 1 &&
           reroute_conversions(d.buffer_frames) == 1 && reroute_conversions(d.wait_failed) <= 1;
}

// The thread routine of one side; arg is only logged ("NULL" when absent). Returns 0.
uint32_t run_reroute_thread(reroute_thread& t, const reroute_direction& d, const char* arg);

// Writes the line of a failed stream call and sets the pick-device event when the endpoint is gone.
void reroute_call_failed(reroute_thread& t, const char* thread_name, const reroute_call_errors& errors,
                         platform::audio::HResult hr);

// Errors of a re-route thread carry the thread routine's name, whichever helper writes them.
#define REROUTE_ERR(thread_name, ...)                                                  \
    do {                                                                               \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR)               \
            log_error_line(thread_name, __LINE__, __VA_ARGS__);                        \
    } while (0)
