#include "media/reroute_thread.h"

#include <string_view>

#include "media/default_endpoint.h"
#include "platform/audio/error_names.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"

namespace audio = platform::audio;
using audio::failed;
using audio::HResult;

namespace {

constexpr const char* kDots = "...............................................................";

// line: the source line an error_place text names.
void write_text(const reroute_direction& d, const reroute_text& text, int line, HResult hr)
{
    const auto code = static_cast<uint32_t>(hr);
    switch (text.how) {
    case reroute_line::error:
        REROUTE_ERR(d.thread_name, text.fmt, code);
        break;
    case reroute_line::error_place:
        REROUTE_ERR(d.thread_name, text.fmt, d.thread_name, line, code);
        break;
    case reroute_line::raw:
        log_raw(text.fmt, code);
        break;
    }
}

enum class setup_end { run, end_thread };

// A set-up call's result: true when it went through, else its line is written and the thread
// goes failed.
bool went_through(reroute_thread& t, const reroute_direction& d, HResult hr, const reroute_text& text, int line)
{
    if (!failed(hr))
        return true;
    write_text(d, text, line, hr);
    t.failed_mode = true;
    return false;
}

// The device period: false when it fails the set-up.
bool device_period_step(reroute_thread& t, const reroute_direction& d)
{
    int64_t default_period = 0;
    int64_t minimum_period = 0;
    const HResult hr = t.client->device_period(default_period, minimum_period);
    if (d.period_needed && !went_through(t, d, hr, d.period_failed, __LINE__))
        return false;
    d.log_period(default_period, minimum_period);
    return true;
}

bool buffer_size_step(reroute_thread& t, const reroute_direction& d)
{
    if (!went_through(t, d, t.client->buffer_size(t.buffer_frames), d.buffer_failed, __LINE__))
        return false;
    DUVO_LOG(DUVO_DBG_WRN, d.buffer_frames, static_cast<int>(t.buffer_frames));
    return true;
}

// Every failure leaves the thread in failed mode with what it holds; enter_failed_after_setup
// gives that up.
setup_end reroute_setup(reroute_thread& t, const reroute_direction& d)
{
    if (!open_reroute_events(t, *d.events, d.thread_name))
        return setup_end::end_thread;

    HResult hr = audio::open_endpoint_system(t.enumerator);
    if (failed(hr) || t.enumerator == nullptr) {
        t.failed_mode = true;
        write_text(d, d.no_system, __LINE__, failed(hr) ? hr : audio::kFail);
        return setup_end::run;
    }
    hr = t.enumerator->register_listener(t.notifications.get());
    if (failed(hr))
        write_text(d, d.listener_failed, __LINE__, hr);
    else
        t.endpoint_listener = true;

    // Real-time scheduling is a wish, not a need: refused, the thread runs on at normal priority
    // (the platform says so once for the process).
    platform::set_current_thread_realtime();

    uint32_t rate = 0;
    hr = PickDevice(t.endpoint, t.client, t.mix, d.flow == 1, rate);
    if (hr == audio::kUnsupportedFormat) {
        if (d.pick_unsupported != nullptr)
            REROUTE_ERR(d.thread_name, "%s", d.pick_unsupported);
        t.config_failed = true;
    }
    if (failed(hr) || !t.client || !t.mix) {
        t.failed_mode = true;
        write_text(d, d.pick_failed, __LINE__, failed(hr) ? hr : audio::kFail);
        return setup_end::run;
    }

    const audio::WaveFormat format = reroute_stream_format(*t.mix, rate);
    DUVO_LOG(d.details_level, "%s", kDots);
    DUVO_LOG(d.details_level, "%s", d.details);
    print_wave_format(format, kMediaFormatLog);
    DUVO_LOG(d.details_level, "%s", kDots);
    if (!d.format_usable(rate, format.channels)) {
        REROUTE_ERR(d.thread_name, d.unusable, format.channels);
        t.config_failed = true;
        t.failed_mode = true;
        return setup_end::run;
    }
    t.rate = rate;
    t.channels = format.channels;

    hr = t.client->initialize(format, REROUTE_BUFFER_100NS);
    if (failed(hr)) {
        if (hr == audio::kUnsupportedFormat || hr == audio::kEndpointCreateFailed) {
            t.config_failed = true;
            REROUTE_ERR(d.thread_name, d.init_config_failed, static_cast<int>(hr));
        } else if (hr == audio::kSizeNotAligned && d.init_not_aligned != nullptr) {
            REROUTE_ERR(d.thread_name, "%s", d.init_not_aligned);
        }
        write_text(d, d.init_failed, __LINE__, hr);
        t.failed_mode = true;
        return setup_end::run;
    }

    if (!went_through(t, d, t.client->session_control(), d.no_session_control, __LINE__))
        return setup_end::run;
    if (!went_through(t, d, t.client->register_session_listener(t.notifications.get()), d.session_listener_failed,
                      __LINE__))
        return setup_end::run;
    t.session_listener = true;

    const bool sized = d.period_first ? device_period_step(t, d) && buffer_size_step(t, d)
                                      : buffer_size_step(t, d) && device_period_step(t, d);
    if (!sized)
        return setup_end::run;

    if (!went_through(t, d, t.client->set_event(t.samples_ready), d.set_event_failed, __LINE__))
        return setup_end::run;
    went_through(t, d, t.client->start(), d.start_failed, __LINE__);
    return setup_end::run;
}

// A set-up that failed: the stream is given up, the failed mode runs at 48000 Hz mono.
void enter_failed_after_setup(reroute_thread& t, const reroute_direction& d)
{
    t.rate = REROUTE_DEFAULT_RATE;
    t.channels = REROUTE_DEFAULT_CHANNELS;
    t.mix.reset();
    if (t.session_listener) {
        // The listener goes with the stream it was registered on.
        t.client->unregister_session_listener(t.notifications.get());
        t.session_listener = false;
    }
    t.client.reset();
    t.endpoint.reset();
    tell_ui(t.config_failed ? d.config_failed : d.no_device);
}

void reroute_loop(reroute_thread& t, const reroute_direction& d)
{
    const platform::WaitItem stop = platform::stop_request_item();
    for (bool end = false; !end;) {
        const uint32_t r = reroute_wait(t.shutdown, stop, t.gate, t.pick_device, t.samples_ready, t.failed_mode);
        switch (r) {
        case platform::kWaitObject0:
            DUVO_LOG(DUVO_DBG_WRN, "%s", d.shutdown_line);
            end = true;
            break;
        case platform::kWaitObject0 + 1:
            DUVO_LOG(DUVO_DBG_WRN, "%s", d.stop_line);
            end = true;
            break;
        case platform::kWaitObject0 + 2:
            // Rate, channels and unit stay: the failed mode keeps the stream's size and format.
            DUVO_LOG(DUVO_DBG_WRN, "%s", d.pick_line);
            t.mix.reset();
            t.failed_mode = true;
            tell_ui(d.not_available);
            break;
        case platform::kWaitObject0 + 3:
            d.samples_ready(t);
            break;
        case platform::kWaitTimeout:
            d.failed_unit(t);
            break;
        default:
            // Only a closed handle fails a wait; every further wait would fail the same way.
            REROUTE_ERR(d.thread_name, d.wait_failed, static_cast<int>(platform::last_error()));
            end = true;
            break;
        }
    }
}

void reroute_end(reroute_thread& t, const reroute_direction& d, bool after_loop)
{
    if (after_loop) {
        if (d.pause_before_stop)
            platform::sleep_ms(REROUTE_FAILED_UNIT_MS);
        if (t.client) {
            const HResult hr = t.client->stop();
            if (failed(hr))
                write_text(d, d.stop_failed, __LINE__, hr);
        }
    }
    DUVO_LOG(DUVO_DBG_WRN, d.exit, __LINE__);
    if (t.session_listener) {
        const HResult hr = t.client->unregister_session_listener(t.notifications.get());
        if (failed(hr))
            write_text(d, d.session_listener_failed, __LINE__, hr);
        t.session_listener = false;
    }
    if (t.endpoint_listener) {
        const HResult hr = t.enumerator->unregister_listener(t.notifications.get());
        if (failed(hr))
            write_text(d, d.listener_failed, __LINE__, hr);
        t.endpoint_listener = false;
    }
    t.mix.reset();
    t.client.reset();
    t.endpoint.reset();
    t.enumerator = nullptr;
    t.complete.close();
    t.ready.close();
    t.gate.close();
    t.shutdown.close();
    t.samples_ready.close();
    t.pick_device.close();
    t.notifications.reset();
}

}  // namespace

audio::WaveFormat reroute_stream_format(const audio::WaveFormat& mix, uint32_t rate)
{
    audio::WaveFormat f = mix;
    f.subformat = audio::kSubtypePcm;
    f.bits_per_sample = 16;
    f.valid_bits_per_sample = 16;
    f.samples_per_sec = rate;
    f.block_align = static_cast<uint16_t>(2 * f.channels);
    f.avg_bytes_per_sec = f.block_align * rate;
    return f;
}

uint16_t reroute_unit_bytes(uint32_t rate, uint32_t channels)
{
    const uint64_t bytes = uint64_t{rate} / 1000 * channels * 20;
    return bytes > UINT16_MAX ? 0 : static_cast<uint16_t>(bytes);
}

uint32_t reroute_wait(const platform::Event& shutdown, const platform::WaitItem& stop, const platform::Event& gate,
                      const platform::Event& pick_device, const platform::Event& samples_ready, bool failed_mode)
{
    const uint32_t r = platform::wait_any({shutdown, stop, gate}, platform::kInfinite);
    if (r != platform::kWaitObject0 + 2)
        return r;
    if (!failed_mode)
        return platform::wait_any({shutdown, stop, pick_device, samples_ready}, platform::kInfinite);
    return platform::wait_any({shutdown, stop}, REROUTE_FAILED_UNIT_MS);
}

void reroute_call_failed(reroute_thread& t, const char* thread_name, const reroute_call_errors& errors, HResult hr)
{
    for (const reroute_code_row& row : errors.codes) {
        if (row.code != hr)
            continue;
        const std::string_view name = audio::error_name(hr);
        REROUTE_ERR(thread_name, "%s%.*s%s", row.prefix, static_cast<int>(name.size()), name.data(), row.suffix);
        if (row.then_warn != nullptr)
            DUVO_LOG(DUVO_DBG_WRN, "%s", row.then_warn);
        if (row.gone)
            t.pick_device.set();
        return;
    }
    if (errors.unknown_with_code)
        DUVO_LOG(DUVO_DBG_WRN, "%s0x%08x", errors.unknown, static_cast<uint32_t>(hr));
    else
        REROUTE_ERR(thread_name, "%s", errors.unknown);
}

uint32_t run_reroute_thread(reroute_thread& t, const reroute_direction& d, const char* arg)
{
    t.notifications = std::make_unique<AudioDeviceNotificationClient>(d.flow);
    DUVO_LOG(DUVO_DBG_WRN, d.launched, arg != nullptr ? arg : "NULL");

    if (reroute_setup(t, d) == setup_end::end_thread) {
        report_reroute_ready(t, *d.events);
        reroute_end(t, d, false);
        return 0;
    }
    if (t.failed_mode)
        enter_failed_after_setup(t, d);
    DUVO_LOG(DUVO_DBG_WRN, d.init_done, d.thread_name, __LINE__);
    t.unit = reroute_unit_bytes(t.rate, d.unit_channels(t.channels));
    DUVO_LOG(DUVO_DBG_WRN, d.running, static_cast<int>(t.unit));
    t.ready.set();

    reroute_loop(t, d);
    reroute_end(t, d, true);
    return 0;
}
