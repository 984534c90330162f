#include "media/reroute_capture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "media/capture_pacing.h"
#include "media/default_endpoint.h"
#include "media/endpoint_notifications.h"
#include "media/reroute_render.h"
#include "media/reroute_setup.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "usbdev/device_loop.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/ui_notices.h"

namespace audio = platform::audio;
using audio::failed;
using audio::HResult;

namespace {

// Errors of this thread carry the thread routine's name, whichever helper writes them.
#define CAPTURE_ERR(...)                                                               \
    do {                                                                               \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR)               \
            log_error_line(AUD_CAPTURE_THREAD_NAME, __LINE__, __VA_ARGS__);            \
    } while (0)

constexpr const char* kDots = "...............................................................";

struct capture_thread : reroute_events {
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
    uint16_t cp_format = CP_FORMAT_MONO;
    // The unit being built; a unit never exceeds a CP slot.
    std::array<uint8_t, CP_SLOT_BYTES> unit_buf{};
    // Entries written but not yet taken by the host: the most seen since the last report.
    uint32_t units_since_report = 0;
    int most_filled = 0;
};

// Units between two debug lines on the CP ring's fill (about 10 s of audio).
constexpr uint32_t kFillReportUnits = 1000;

// The CP ring knows mono and stereo units: a wider stream gives its first channel, as mono.
uint32_t unit_channels(uint32_t channels)
{
    return channels <= 2 ? channels : 1;
}

enum class setup_end { run, end_thread };

setup_end capture_setup(capture_thread& t)
{
    if (!open_reroute_events(t, kCaptureEvents, AUD_CAPTURE_THREAD_NAME))
        return setup_end::end_thread;

    HResult hr = audio::open_endpoint_system(t.enumerator);
    if (failed(hr) || t.enumerator == nullptr) {
        t.failed_mode = true;
        CAPTURE_ERR("dummy %s %d 0x%08x", AUD_CAPTURE_THREAD_NAME, __LINE__,
                    static_cast<uint32_t>(failed(hr) ? hr : audio::kFail));
        return setup_end::run;
    }
    hr = t.enumerator->register_listener(t.notifications.get());
    if (failed(hr))
        CAPTURE_ERR("%s %d  pCaptureEnumerator->RegisterEndpointNotificationCallback failed0x%08x",
                    AUD_CAPTURE_THREAD_NAME, __LINE__, static_cast<uint32_t>(hr));
    else
        t.endpoint_listener = true;

    // Real-time scheduling is a wish, not a need: refused, the thread runs on at normal priority
    // (the platform says so once for the process).
    platform::set_current_thread_realtime();

    uint32_t rate = 0;
    hr = PickDevice(t.endpoint, t.client, t.mix, true, rate);
    if (hr == audio::kUnsupportedFormat)
        t.config_failed = true;
    if (failed(hr) || !t.client || !t.mix) {
        t.failed_mode = true;
        CAPTURE_ERR("dummy %s %d 0x%08x", AUD_CAPTURE_THREAD_NAME, __LINE__,
                    static_cast<uint32_t>(failed(hr) ? hr : audio::kFail));
        return setup_end::run;
    }

    const audio::WaveFormat format = reroute_stream_format(*t.mix, rate);
    DUVO_LOG(DUVO_DBG_INFO, "%s", kDots);
    DUVO_LOG(DUVO_DBG_INFO, "Init: Capture device details");
    print_wave_format(format, kMediaFormatLog);
    DUVO_LOG(DUVO_DBG_INFO, "%s", kDots);
    if (format.channels == 0) {
        CAPTURE_ERR("Capture thread: a format without channels cannot be recorded");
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
            CAPTURE_ERR("Capture thread: AUDCLNT_E_UNSUPPORTED_FORMAT");
        }
        CAPTURE_ERR("Dummy Capture Init failed: %s %d 0x%08x", AUD_CAPTURE_THREAD_NAME, __LINE__,
                    static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }

    hr = t.client->session_control();
    if (failed(hr)) {
        CAPTURE_ERR("Unable to retrieve session control: %x", static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    hr = t.client->register_session_listener(t.notifications.get());
    if (failed(hr)) {
        CAPTURE_ERR("Unable to register for stream switch notifications: %x", static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    t.session_listener = true;

    int64_t default_period = 0;
    int64_t minimum_period = 0;
    t.client->device_period(default_period, minimum_period);  // only logged
    DUVO_LOG(DUVO_DBG_WRN, "CAPTURE defaultDevicePeriod %ld minimumDevicePeriod %ld", static_cast<long>(default_period),
             static_cast<long>(minimum_period));

    hr = t.client->buffer_size(t.buffer_frames);
    if (failed(hr)) {
        CAPTURE_ERR("%s %d 0x%08x", AUD_CAPTURE_THREAD_NAME, __LINE__, static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    DUVO_LOG(DUVO_DBG_WRN, "Sharedmode Capture buffersize %d", static_cast<int>(t.buffer_frames));

    hr = t.client->set_event(t.samples_ready);
    if (failed(hr)) {
        CAPTURE_ERR("%s %d 0x%08x", AUD_CAPTURE_THREAD_NAME, __LINE__, static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    hr = t.client->start();
    if (failed(hr)) {
        CAPTURE_ERR("dummy %s %d 0x%08x", AUD_CAPTURE_THREAD_NAME, __LINE__, static_cast<uint32_t>(hr));
        t.failed_mode = true;
        return setup_end::run;
    }
    return setup_end::run;
}

// A set-up that failed: the stream is given up, silent units are 48000 Hz mono.
void enter_failed_after_setup(capture_thread& t)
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
    tell_ui(t.config_failed ? ui_notice::mic_config_failed : ui_notice::no_mic);
}

// Builds one unit from a packet (empty: absent data) into unit_buf: the packet's samples, never more
// than the unit, then zeros up to the unit.
std::span<const uint8_t> build_unit(capture_thread& t, std::span<const uint8_t> packet, uint32_t frames)
{
    const std::span<uint8_t> unit(t.unit_buf.data(), std::min<size_t>(t.unit, t.unit_buf.size()));
    const size_t block_align = 2 * static_cast<size_t>(t.channels);
    const size_t have = std::min(packet.size() / block_align, static_cast<size_t>(frames));
    size_t n = 0;
    if (t.channels <= 2) {
        n = std::min(have * block_align, unit.size());
        if (n > 0)
            std::memcpy(unit.data(), packet.data(), n);
    } else {
        for (size_t f = 0; f < have && n + 2 <= unit.size(); ++f, n += 2)
            std::memcpy(unit.data() + n, packet.data() + f * block_align, 2);
    }
    std::fill(unit.begin() + static_cast<ptrdiff_t>(n), unit.end(), uint8_t{0});
    return unit;
}

// Writes a unit when the host has a microphone request pending; true when one was written.
bool write_unit(capture_thread& t, std::span<const uint8_t> packet, uint32_t frames)
{
    const std::span<const uint8_t> unit = build_unit(t, packet, frames);
    const bool count_fill = LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_DBG;
    // Only a hint, as for the capture pacing: the device loop checks the list again.
    if (isoch_in_list_empty()) {
        DUVO_LOG(DUVO_DBG_DUMP, "CAPTURE: no microphone request pending, %d frames dropped", static_cast<int>(frames));
        return false;
    }
    g_cp_ring.put(unit, t.cp_format);
    const int filled = count_fill ? static_cast<int>(g_cp_ring.fill().filled) : 0;
    if (count_fill) {
        t.most_filled = std::max(t.most_filled, filled);
        if (++t.units_since_report == kFillReportUnits) {
            DUVO_LOG(DUVO_DBG_DBG, "CAPTURE: CP ring fill %d, most %d in the last %u units", filled, t.most_filled,
                     static_cast<unsigned>(kFillReportUnits));
            t.units_since_report = 0;
            t.most_filled = 0;
        }
    }
    return true;
}

// Maps a failed call of the capture side; true when the endpoint is gone.
bool endpoint_gone(capture_thread& t, HResult hr)
{
    if (hr == audio::kDeviceInvalidated || hr == audio::kServiceNotRunning) {
        CAPTURE_ERR("CAPTURE: %s", hr == audio::kDeviceInvalidated ? "AUDCLNT_E_DEVICE_INVALIDATED"
                                                                   : "AUDCLNT_E_SERVICE_NOT_RUNNING");
        t.pick_device.set();
        return true;
    }
    return false;
}

// One wake: one packet becomes one unit, and one host request is completed for it; a wake that
// finds none writes silence. Packets that piled up stay in the sound server, which bounds them,
// and are taken on later wakes: the CP ring never holds more units than completions announced.
void capture_wake(capture_thread& t)
{
    // The device loop has not taken the last unit's completion yet: a second signal now would
    // merge with it (the event is auto-reset) and leave an entry the host never gets. The packet
    // waits in the sound server for the next wake.
    if (t.complete.is_set())
        return;
    std::span<const uint8_t> data;
    uint32_t frames = 0;
    uint32_t flags = 0;
    HResult hr = t.client->get_capture_buffer(data, frames, flags);
    if (failed(hr)) {
        if (!endpoint_gone(t, hr)) {
            switch (hr) {
            case static_cast<HResult>(0x8889000B):
                CAPTURE_ERR("CAPTURE: AUDCLNT_E_BUFFER_OPERATION_PENDING");
                break;
            case audio::kPointer:
                CAPTURE_ERR("CAPTURE: E_POINTER(in parameters are NULL)");
                break;
            case audio::kOutOfOrder:
                CAPTURE_ERR("CAPTURE: AUDCLNT_E_OUT_OF_ORDER");
                break;
            default:
                DUVO_LOG(DUVO_DBG_WRN, "CAPTURE: 0x%08x", static_cast<uint32_t>(hr));
                break;
            }
        }
        return;
    }
    const bool packet = hr != audio::kBufferEmpty;
    const bool absent = !packet || (flags & audio::kCaptureSilent) != 0;
    if (write_unit(t, absent ? std::span<const uint8_t>{} : data, absent ? 0 : frames))
        t.complete.set();
    if (!packet)
        return;  // nothing was taken, so nothing is given back

    hr = t.client->release_capture_buffer(frames);
    if (failed(hr)) {
        if (endpoint_gone(t, hr))
            return;
        if (hr == audio::kOutOfOrder)
            CAPTURE_ERR("CAPTURE: AUDCLNT_E_OUT_OF_ORDER");
        else if (hr == audio::kInvalidSize)
            CAPTURE_ERR("CAPTURE: AUDCLNT_E_INVALID_SIZE");
        else
            CAPTURE_ERR("Failed to release the buffer");
    }
}

void capture_loop(capture_thread& t)
{
    const platform::WaitItem stop = platform::stop_request_item();
    for (bool end = false; !end;) {
        const uint32_t r = reroute_wait(t.shutdown, stop, t.gate, t.pick_device, t.samples_ready, t.failed_mode);
        switch (r) {
        case platform::kWaitObject0:
            DUVO_LOG(DUVO_DBG_WRN, "Received Capture Thread Shutdown Event ....");
            end = true;
            break;
        case platform::kWaitObject0 + 1:
            DUVO_LOG(DUVO_DBG_WRN, "Capture thread asked to stop");
            end = true;
            break;
        case platform::kWaitObject0 + 2:
            // Rate, channels and unit stay: the silent units keep the stream's size and format.
            DUVO_LOG(DUVO_DBG_WRN, "cp event set pick device");
            t.mix.reset();
            t.failed_mode = true;
            tell_ui(ui_notice::mic_not_available);
            break;
        case platform::kWaitObject0 + 3:
            capture_wake(t);
            break;
        case platform::kWaitTimeout:
            if (!t.complete.is_set() && write_unit(t, {}, 0))
                t.complete.set();
            break;
        default:
            // Only a closed handle fails a wait; every further wait would fail the same way.
            CAPTURE_ERR("capture wait failed: %d", static_cast<int>(platform::last_error()));
            end = true;
            break;
        }
    }
}

void capture_end(capture_thread& t, bool after_loop)
{
    if (after_loop && t.client) {
        const HResult hr = t.client->stop();
        if (failed(hr))
            CAPTURE_ERR("hr=0x%08x", static_cast<uint32_t>(hr));
    }
    DUVO_LOG(DUVO_DBG_WRN, "%d: Capture thread Exit ............. ", __LINE__);
    if (t.session_listener) {
        const HResult hr = t.client->unregister_session_listener(t.notifications.get());
        if (failed(hr))
            CAPTURE_ERR("Unable to register for stream switch notifications: %x", static_cast<uint32_t>(hr));
        t.session_listener = false;
    }
    if (t.endpoint_listener) {
        const HResult hr = t.enumerator->unregister_listener(t.notifications.get());
        if (failed(hr))
            CAPTURE_ERR("%s %d  pCaptureEnumerator->RegisterEndpointNotificationCallback failed0x%08x",
                        AUD_CAPTURE_THREAD_NAME, __LINE__, static_cast<uint32_t>(hr));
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

uint32_t audio_capture_shared_mode_thread(const char* arg)
{
    capture_thread t;
    t.notifications = std::make_unique<AudioDeviceNotificationClient>(1);
    DUVO_LOG(DUVO_DBG_WRN, "Audio Capture Thread (in shared mode) Launched %s ", arg != nullptr ? arg : "NULL");

    if (capture_setup(t) == setup_end::end_thread) {
        report_reroute_ready(t, kCaptureEvents);
        capture_end(t, false);
        return 0;
    }
    if (t.failed_mode)
        enter_failed_after_setup(t);
    DUVO_LOG(DUVO_DBG_WRN, "Capture thread initialization is done: ");
    const uint32_t channels = unit_channels(t.channels);
    t.unit = reroute_unit_bytes(t.rate, channels);
    t.cp_format = channels == 2 ? CP_FORMAT_STEREO : CP_FORMAT_MONO;
    DUVO_LOG(DUVO_DBG_WRN, "Audio Capture thread is running .......... %d\n\n\n", t.unit);
    t.ready.set();

    capture_loop(t);
    capture_end(t, true);
    return 0;
}
