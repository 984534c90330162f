#include "media/reroute_capture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "media/reroute_setup.h"
#include "media/reroute_thread.h"
#include "platform/log/log.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"

namespace audio = platform::audio;
using audio::failed;
using audio::HResult;

namespace {

struct capture_thread : reroute_thread {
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

// Rows: the code, the line's head and tail around the code's name, whether the endpoint is gone,
// and a warning that follows.
constexpr reroute_code_row kGetCodes[] = {
    {audio::kDeviceInvalidated, "CAPTURE: ", "", true, nullptr},
    {audio::kServiceNotRunning, "CAPTURE: ", "", true, nullptr},
    {audio::kBufferOperationPending, "CAPTURE: ", "", false, nullptr},
    {audio::kPointer, "CAPTURE: ", "(in parameters are NULL)", false, nullptr},
    {audio::kOutOfOrder, "CAPTURE: ", "", false, nullptr},
};
constexpr reroute_code_row kReleaseCodes[] = {
    {audio::kDeviceInvalidated, "CAPTURE: ", "", true, nullptr},
    {audio::kServiceNotRunning, "CAPTURE: ", "", true, nullptr},
    {audio::kOutOfOrder, "CAPTURE: ", "", false, nullptr},
    {audio::kInvalidSize, "CAPTURE: ", "", false, nullptr},
};
// An unknown code of the packet read is a warning with the code.
constexpr reroute_call_errors kGetErrors{kGetCodes, "CAPTURE: ", true};
constexpr reroute_call_errors kReleaseErrors{kReleaseCodes, "Failed to release the buffer", false};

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
    g_cp_ring.put(unit, unit_channels(t.channels) == 2 ? CP_FORMAT_STEREO : CP_FORMAT_MONO);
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

// One wake: one packet becomes one unit, and one host request is completed for it; a wake that
// finds none writes silence. Packets that piled up stay in the sound server, which bounds them,
// and are taken on later wakes: the CP ring never holds more units than completions announced.
void capture_wake(reroute_thread& base)
{
    capture_thread& t = static_cast<capture_thread&>(base);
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
        reroute_call_failed(t, AUD_CAPTURE_THREAD_NAME, kGetErrors, hr);
        return;
    }
    const bool packet = hr != audio::kBufferEmpty;
    const bool absent = !packet || (flags & audio::kCaptureSilent) != 0;
    if (write_unit(t, absent ? std::span<const uint8_t>{} : data, absent ? 0 : frames))
        t.complete.set();
    if (!packet)
        return;  // nothing was taken, so nothing is given back

    hr = t.client->release_capture_buffer(frames);
    if (failed(hr))
        reroute_call_failed(t, AUD_CAPTURE_THREAD_NAME, kReleaseErrors, hr);
}

// Failed mode: a silent unit while the host has a request pending and the last one was taken.
void silent_unit(reroute_thread& base)
{
    capture_thread& t = static_cast<capture_thread&>(base);
    if (!t.complete.is_set() && write_unit(t, {}, 0))
        t.complete.set();
}

bool recordable(uint32_t, uint32_t channels)
{
    return channels != 0;
}

void log_period(int64_t default_period, int64_t minimum_period)
{
    DUVO_LOG(DUVO_DBG_WRN, "CAPTURE defaultDevicePeriod %ld minimumDevicePeriod %ld", static_cast<long>(default_period),
             static_cast<long>(minimum_period));
}

using enum reroute_line;

constexpr reroute_direction kCapture = {
    .thread_name = AUD_CAPTURE_THREAD_NAME,
    .events = &kCaptureEvents,
    .flow = 1,
    .launched = "Audio Capture Thread (in shared mode) Launched %s ",
    .init_done = "Capture thread initialization is done: ",
    .running = "Audio Capture thread is running .......... %d\n\n\n",
    .exit = "%d: Capture thread Exit ............. ",
    .no_system = {"dummy %s %d 0x%08x", error_place},
    .listener_failed = {"%s %d  pCaptureEnumerator->RegisterEndpointNotificationCallback failed0x%08x", error_place},
    .pick_unsupported = nullptr,
    .pick_failed = {"dummy %s %d 0x%08x", error_place},
    .details_level = DUVO_DBG_INFO,
    .details = "Init: Capture device details",
    .format_usable = recordable,
    .unusable = "Capture thread: a format without channels cannot be recorded",
    .init_config_failed = "Capture thread: AUDCLNT_E_UNSUPPORTED_FORMAT",
    .init_not_aligned = nullptr,
    .init_failed = {"Dummy Capture Init failed: %s %d 0x%08x", error_place},
    .no_session_control = {"Unable to retrieve session control: %x", error},
    .session_listener_failed = {"Unable to register for stream switch notifications: %x", error},
    .period_first = true,
    .period_needed = false,  // only logged
    .period_failed = {"", error},
    .log_period = log_period,
    .buffer_failed = {"%s %d 0x%08x", error_place},
    .buffer_frames = "Sharedmode Capture buffersize %d",
    .set_event_failed = {"%s %d 0x%08x", error_place},
    .start_failed = {"dummy %s %d 0x%08x", error_place},
    .pause_before_stop = false,
    .stop_failed = {"hr=0x%08x", error},
    .no_device = ui_notice::no_mic,
    .config_failed = ui_notice::mic_config_failed,
    .not_available = ui_notice::mic_not_available,
    .shutdown_line = "Received Capture Thread Shutdown Event ....",
    .stop_line = "Capture thread asked to stop",
    .pick_line = "cp event set pick device",
    .wait_failed = "capture wait failed: %d",
    .unit_channels = unit_channels,
    .samples_ready = capture_wake,
    .failed_unit = silent_unit,
};
static_assert(reroute_texts_fit(kCapture));

}  // namespace

uint32_t audio_capture_shared_mode_thread(const char* arg)
{
    capture_thread t;
    return run_reroute_thread(t, kCapture, arg);
}
