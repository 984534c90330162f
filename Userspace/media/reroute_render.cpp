#include "media/reroute_render.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "media/default_endpoint.h"
#include "media/endpoint_notifications.h"
#include "media/reroute_setup.h"
#include "media/rtp_send.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "usbdev/device_loop.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/ui_notices.h"

namespace audio = platform::audio;
using audio::failed;
using audio::HResult;

namespace {

// Errors of this thread carry the thread routine's name, whichever helper writes them.
#define RENDER_ERR(...)                                                                \
    do {                                                                               \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR)               \
            log_error_line(AUD_RENDER_THREAD_NAME, __LINE__, __VA_ARGS__);             \
    } while (0)

constexpr const char* kDots = "...............................................................";
constexpr HResult kBufferSizeNotAligned = static_cast<HResult>(0x88890019);
constexpr uint32_t kEmptyReadsLogAfter = 100;

struct render_thread : reroute_events {
    std::unique_ptr<AudioDeviceNotificationClient> notifications;

    audio::EndpointSystem* enumerator = nullptr;
    bool endpoint_listener = false;
    bool session_listener = false;
    std::unique_ptr<audio::Endpoint> endpoint;
    std::unique_ptr<audio::AudioStream> client;
    std::optional<audio::WaveFormat> mix;

    uint32_t rate = REROUTE_DEFAULT_RATE;
    uint32_t channels = REROUTE_DEFAULT_CHANNELS;
    uint32_t buffer_frames = 0;
    bool failed_mode = false;
    bool config_failed = false;
    uint16_t unit = 0;
    uint32_t empty_reads = 0;
    // One slot's mono samples, fanned out to more than two channels.
    std::array<uint8_t, PB_SLOT_BYTES> mono{};
};

enum class setup_end { run, end_thread };

setup_end render_setup(render_thread& t)
{
    if (!open_reroute_events(t, kRenderEvents, AUD_RENDER_THREAD_NAME))
        return setup_end::end_thread;

    HResult hr = audio::open_endpoint_system(t.enumerator);
    if (failed(hr) || t.enumerator == nullptr) {
        t.failed_mode = true;
        RENDER_ERR("dummy 0x%08x", static_cast<uint32_t>(failed(hr) ? hr : audio::kFail));
        return setup_end::run;
    }
    hr = t.enumerator->register_listener(t.notifications.get());
    if (failed(hr))
        RENDER_ERR("pRenderEnumerator->RegisterEndpointNotificationCallback failed0x%08x", static_cast<uint32_t>(hr));
    else
        t.endpoint_listener = true;

    // Real-time scheduling is a wish, not a need: refused, the thread runs on at normal priority
    // (the platform says so once for the process).
    platform::set_current_thread_realtime();

    uint32_t rate = 0;
    hr = PickDevice(t.endpoint, t.client, t.mix, false, rate);
    if (hr == audio::kUnsupportedFormat) {
        RENDER_ERR("AUDCLNT_E_UNSUPPORTED_FORMAT");
        t.config_failed = true;
    }
    if (failed(hr) || !t.client || !t.mix) {
        t.failed_mode = true;
        RENDER_ERR("dummy 0x%08x", static_cast<uint32_t>(failed(hr) ? hr : audio::kFail));
        return setup_end::run;
    }

    const audio::WaveFormat format = reroute_stream_format(*t.mix, rate);
    DUVO_LOG(DUVO_DBG_WRN, "%s", kDots);
    DUVO_LOG(DUVO_DBG_WRN, "Init: Render device details");
    print_wave_format(format, kMediaFormatLog);
    DUVO_LOG(DUVO_DBG_WRN, "%s", kDots);
    if (reroute_unit_bytes(rate, format.channels) == 0) {
        // No channels, or so many that a unit cannot be counted: a format this path cannot play.
        RENDER_ERR("Render thread: %d channels cannot be played", format.channels);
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
            RENDER_ERR("Render thread: AUDCLNT_E_UNSUPPORTED_FORMAT(8) AUDCLNT_E_ENDPOINT_CREATE_FAILED(f) hr %d",
                       static_cast<int>(hr));
        } else if (hr == kBufferSizeNotAligned) {
            RENDER_ERR("AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED: Need to handle this");
        }
        RENDER_ERR("Render Init Failed: 0x%08x", static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }

    hr = t.client->session_control();
    if (failed(hr)) {
        log_raw("Unable to retrieve session control: %x\n", static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    hr = t.client->register_session_listener(t.notifications.get());
    if (failed(hr)) {
        log_raw("Unable to register for stream switch notifications: %x\n", static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    t.session_listener = true;

    hr = t.client->buffer_size(t.buffer_frames);
    if (failed(hr)) {
        RENDER_ERR("hr=0x%08x", static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    DUVO_LOG(DUVO_DBG_WRN, "Render Buffer frame count %d", static_cast<int>(t.buffer_frames));

    int64_t default_period = 0;
    int64_t minimum_period = 0;
    hr = t.client->device_period(default_period, minimum_period);
    if (failed(hr)) {
        RENDER_ERR("Unable to retrieve device period: %x", static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    DUVO_LOG(DUVO_DBG_WRN, "RENDER defaultDevicePeriod %d minimumDevicePeriod %d", static_cast<int>(default_period),
             static_cast<int>(minimum_period));

    hr = t.client->set_event(t.samples_ready);
    if (failed(hr)) {
        RENDER_ERR("hr=0x%08x", static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    hr = t.client->start();
    if (failed(hr)) {
        RENDER_ERR("0x%08x", static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    return setup_end::run;
}

// A set-up that failed: the stream is given up, the host's stream is paced at 48000 Hz mono.
void enter_failed_after_setup(render_thread& t)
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
    tell_ui(t.config_failed ? ui_notice::speaker_config_failed : ui_notice::no_speaker);
}

void count_empty_read(render_thread& t, int slot)
{
    if (slot >= 0)
        return;
    if (++t.empty_reads > kEmptyReadsLogAfter) {
        t.empty_reads = 0;
        RENDER_ERR("PB RB Empty read_index %d", slot);
    }
}

// One ring read into dest. The ring's reader lays out one or two channels;
// a wider stream gets each sample in every channel of its frame.
int read_ring(render_thread& t, std::span<uint8_t> dest)
{
    if (t.channels <= 2)
        return g_pb_ring.take(dest, static_cast<int>(t.channels));
    const size_t frame_bytes = 2 * static_cast<size_t>(t.channels);
    const size_t frames = std::min(dest.size() / frame_bytes, t.mono.size() / 2);
    const std::span<uint8_t> mono(t.mono.data(), frames * 2);
    std::fill(mono.begin(), mono.end(), uint8_t{0});
    const int slot = g_pb_ring.take(mono, 1);
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < t.channels; ++c)
            std::memcpy(dest.data() + f * frame_bytes + c * 2, mono.data() + f * 2, 2);
    return slot;
}

void render_unit(render_thread& t)
{
    uint32_t padding = 0;
    HResult hr = t.client->padding(padding);
    if (failed(hr)) {
        switch (hr) {
        case audio::kDeviceInvalidated:
            RENDER_ERR("RENDER: AUDCLNT_E_DEVICE_INVALIDATED");
            t.pick_device.set();
            break;
        case audio::kNotInitialized:
            RENDER_ERR("RENDER: AUDCLNT_E_NOT_INITIALIZED");
            t.pick_device.set();
            break;
        case audio::kServiceNotRunning:
            RENDER_ERR("RENDER: AUDCLNT_E_SERVICE_NOT_RUNNING");
            t.pick_device.set();
            break;
        case audio::kPointer:
            RENDER_ERR("RENDER: E_POINTER");
            break;
        default:
            RENDER_ERR("RENDER: GetCurrentPadding unknown error");
            break;
        }
        return;
    }
    // An engine that reports more queued than its buffer holds leaves no room, not a huge one.
    const uint32_t free_frames = padding < t.buffer_frames ? t.buffer_frames - padding : 0;
    const uint32_t unit_frames = t.unit / (2 * t.channels);
    if (free_frames < unit_frames) {
        RENDER_ERR("Render: not enough frames available");
        return;
    }

    std::span<uint8_t> data;
    hr = t.client->get_buffer(free_frames, data);
    if (failed(hr)) {
        switch (hr) {
        case audio::kOutOfOrder:
            RENDER_ERR("AUDCLNT_E_OUT_OF_ORDER");
            DUVO_LOG(DUVO_DBG_WRN, "retry");
            break;
        case audio::kPointer:
            RENDER_ERR("RENDER: E_POINTER");
            break;
        case audio::kDeviceInvalidated:
            RENDER_ERR("RENDER: AUDCLNT_E_DEVICE_INVALIDATED");
            t.pick_device.set();
            break;
        case audio::kServiceNotRunning:
            RENDER_ERR("RENDER: AUDCLNT_E_SERVICE_NOT_RUNNING");
            t.pick_device.set();
            break;
        default:
            RENDER_ERR("RENDER: GetBuffer unknown error");
            break;
        }
        return;
    }

    // What the engine's memory held before is never played: the whole request starts as silence,
    // also under a ring slot shorter than the unit.
    std::fill(data.begin(), data.end(), uint8_t{0});
    const std::span<uint8_t> head = data.first(std::min<size_t>(t.unit, data.size()));
    count_empty_read(t, read_ring(t, head));
    t.complete.set();

    hr = t.client->release_buffer(free_frames, false);
    if (failed(hr)) {
        switch (hr) {
        case audio::kDeviceInvalidated:
            RENDER_ERR("RENDER: AUDCLNT_E_DEVICE_INVALIDATED");
            t.pick_device.set();
            break;
        case audio::kServiceNotRunning:
            RENDER_ERR("RENDER: AUDCLNT_E_SERVICE_NOT_RUNNING");
            t.pick_device.set();
            break;
        case audio::kOutOfOrder:
            RENDER_ERR("AUDCLNT_E_OUT_OF_ORDER");
            break;
        case audio::kInvalidSize:
            RENDER_ERR("RENDER: AUDCLNT_E_INVALID_SIZE");
            break;
        default:
            RENDER_ERR("RENDER: GetBuffer unknown error");
            break;
        }
    }
}

// Failed mode: the oldest filled slot, if any, is taken and dropped, so the host's stream runs on.
void failed_unit(render_thread& t)
{
    count_empty_read(t, g_pb_ring.take({}, static_cast<int>(t.channels)));
    t.complete.set();
}

void render_loop(render_thread& t)
{
    const platform::WaitItem stop = platform::stop_request_item();
    for (bool end = false; !end;) {
        const uint32_t r = reroute_wait(t.shutdown, stop, t.gate, t.pick_device, t.samples_ready, t.failed_mode);
        switch (r) {
        case platform::kWaitObject0:
            DUVO_LOG(DUVO_DBG_WRN, "Received Render Thread Shutdown evnet ....");
            end = true;
            break;
        case platform::kWaitObject0 + 1:
            DUVO_LOG(DUVO_DBG_WRN, "Render thread asked to stop");
            end = true;
            break;
        case platform::kWaitObject0 + 2:
            DUVO_LOG(DUVO_DBG_WRN, "pb event set pick device");
            t.mix.reset();
            t.failed_mode = true;
            tell_ui(ui_notice::speaker_not_available);
            break;
        case platform::kWaitObject0 + 3:
            render_unit(t);
            break;
        case platform::kWaitTimeout:
            failed_unit(t);
            break;
        default:
            // Only a closed handle fails a wait; every further wait would fail the same way.
            RENDER_ERR("render wait failed: %d", static_cast<int>(platform::last_error()));
            end = true;
            break;
        }
    }
}

void render_end(render_thread& t, bool after_loop)
{
    if (after_loop) {
        platform::sleep_ms(REROUTE_FAILED_UNIT_MS);
        if (t.client) {
            const HResult hr = t.client->stop();
            if (failed(hr))
                RENDER_ERR("0x%08x", static_cast<uint32_t>(hr));
        }
    }
    DUVO_LOG(DUVO_DBG_WRN, "%d: audio render thread Exit ............. ", __LINE__);
    if (t.session_listener) {
        const HResult hr = t.client->unregister_session_listener(t.notifications.get());
        if (failed(hr))
            log_raw("Unable to register for stream switch notifications: %x\n", static_cast<uint32_t>(hr));
        t.session_listener = false;
    }
    if (t.endpoint_listener) {
        const HResult hr = t.enumerator->unregister_listener(t.notifications.get());
        if (failed(hr))
            RENDER_ERR("pRenderEnumerator->RegisterEndpointNotificationCallback failed0x%08x",
                       static_cast<uint32_t>(hr));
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

uint32_t audio_render_shared_mode_thread(const char* arg)
{
    render_thread t;
    t.notifications = std::make_unique<AudioDeviceNotificationClient>(0);
    DUVO_LOG(DUVO_DBG_WRN, "Audio Render Thread(in shared mode) Launched %s", arg != nullptr ? arg : "NULL");

    const setup_end outcome = render_setup(t);
    if (outcome == setup_end::end_thread) {
        report_reroute_ready(t, kRenderEvents);
        render_end(t, false);
        return 0;
    }
    if (t.failed_mode)
        enter_failed_after_setup(t);
    DUVO_LOG(DUVO_DBG_WRN, "%s:%d Render initialization is done: ", AUD_RENDER_THREAD_NAME, __LINE__);
    t.unit = reroute_unit_bytes(t.rate, t.channels);
    DUVO_LOG(DUVO_DBG_WRN, "Audio Render Thread is Running ............. %d\n\n\n", t.unit);
    t.ready.set();

    render_loop(t);
    render_end(t, true);
    return 0;
}
