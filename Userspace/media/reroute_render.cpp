#include "media/reroute_render.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "media/reroute_setup.h"
#include "media/reroute_thread.h"
#include "platform/log/log.h"
#include "usbdev/rings.h"

namespace audio = platform::audio;
using audio::failed;
using audio::HResult;

namespace {

constexpr uint32_t kEmptyReadsLogAfter = 100;

struct render_thread : reroute_thread {
    uint32_t empty_reads = 0;
    // One slot's mono samples, fanned out to more than two channels.
    std::array<uint8_t, PB_SLOT_BYTES> mono{};
};

// Rows: the code, the line's head and tail around the code's name, whether the endpoint is gone,
// and a warning that follows.
constexpr reroute_code_row kPaddingCodes[] = {
    {audio::kDeviceInvalidated, "RENDER: ", "", true, nullptr},
    {audio::kNotInitialized, "RENDER: ", "", true, nullptr},
    {audio::kServiceNotRunning, "RENDER: ", "", true, nullptr},
    {audio::kPointer, "RENDER: ", "", false, nullptr},
};
constexpr reroute_code_row kGetBufferCodes[] = {
    {audio::kOutOfOrder, "", "", false, "retry"},
    {audio::kPointer, "RENDER: ", "", false, nullptr},
    {audio::kDeviceInvalidated, "RENDER: ", "", true, nullptr},
    {audio::kServiceNotRunning, "RENDER: ", "", true, nullptr},
};
constexpr reroute_code_row kReleaseCodes[] = {
    {audio::kDeviceInvalidated, "RENDER: ", "", true, nullptr},
    {audio::kServiceNotRunning, "RENDER: ", "", true, nullptr},
    {audio::kOutOfOrder, "", "", false, nullptr},
    {audio::kInvalidSize, "RENDER: ", "", false, nullptr},
};
constexpr reroute_call_errors kPaddingErrors{kPaddingCodes, "RENDER: GetCurrentPadding unknown error", false};
constexpr reroute_call_errors kGetBufferErrors{kGetBufferCodes, "RENDER: GetBuffer unknown error", false};
constexpr reroute_call_errors kReleaseErrors{kReleaseCodes, "RENDER: GetBuffer unknown error", false};

void count_empty_read(render_thread& t, int slot)
{
    if (slot >= 0)
        return;
    if (++t.empty_reads > kEmptyReadsLogAfter) {
        t.empty_reads = 0;
        REROUTE_ERR(AUD_RENDER_THREAD_NAME, "PB RB Empty read_index %d", slot);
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

void render_unit(reroute_thread& base)
{
    render_thread& t = static_cast<render_thread&>(base);
    uint32_t padding = 0;
    HResult hr = t.client->padding(padding);
    if (failed(hr)) {
        reroute_call_failed(t, AUD_RENDER_THREAD_NAME, kPaddingErrors, hr);
        return;
    }
    // An engine that reports more queued than its buffer holds leaves no room, not a huge one.
    const uint32_t free_frames = padding < t.buffer_frames ? t.buffer_frames - padding : 0;
    const uint32_t unit_frames = t.unit / (2 * t.channels);
    if (free_frames < unit_frames) {
        // The sound server has not yet played what it holds (a late wake on a busy machine): the unit
        // waits for the next tick. Not a fault, and frequent under load.
        DUVO_LOG(DUVO_DBG_WRN, "Render: not enough frames available");
        return;
    }

    std::span<uint8_t> data;
    hr = t.client->get_buffer(free_frames, data);
    if (failed(hr)) {
        reroute_call_failed(t, AUD_RENDER_THREAD_NAME, kGetBufferErrors, hr);
        return;
    }

    // What the engine's memory held before is never played: the whole request starts as silence,
    // also under a ring slot shorter than the unit.
    std::fill(data.begin(), data.end(), uint8_t{0});
    const std::span<uint8_t> head = data.first(std::min<size_t>(t.unit, data.size()));
    count_empty_read(t, read_ring(t, head));
    t.complete.set();

    hr = t.client->release_buffer(free_frames, false);
    if (failed(hr))
        reroute_call_failed(t, AUD_RENDER_THREAD_NAME, kReleaseErrors, hr);
}

// Failed mode: the oldest filled slot, if any, is taken and dropped, so the host's stream runs on.
void failed_unit(reroute_thread& base)
{
    render_thread& t = static_cast<render_thread&>(base);
    count_empty_read(t, g_pb_ring.take({}, static_cast<int>(t.channels)));
    t.complete.set();
}

bool playable(uint32_t rate, uint32_t channels)
{
    // No channels, or so many that a unit cannot be counted: a format this path cannot play.
    return reroute_unit_bytes(rate, channels) != 0;
}

uint32_t all_channels(uint32_t channels)
{
    return channels;
}

void log_period(int64_t default_period, int64_t minimum_period)
{
    DUVO_LOG(DUVO_DBG_WRN, "RENDER defaultDevicePeriod %d minimumDevicePeriod %d", static_cast<int>(default_period),
             static_cast<int>(minimum_period));
}

using enum reroute_line;

constexpr reroute_direction kRender = {
    .thread_name = AUD_RENDER_THREAD_NAME,
    .events = &kRenderEvents,
    .flow = 0,
    .launched = "Audio Render Thread(in shared mode) Launched %s",
    .init_done = "%s:%d Render initialization is done: ",
    .running = "Audio Render Thread is Running ............. %d\n\n\n",
    .exit = "%d: audio render thread Exit ............. ",
    .no_system = {"dummy 0x%08x", error},
    .listener_failed = {"pRenderEnumerator->RegisterEndpointNotificationCallback failed0x%08x", error},
    .pick_unsupported = "AUDCLNT_E_UNSUPPORTED_FORMAT",
    .pick_failed = {"dummy 0x%08x", error},
    .details_level = DUVO_DBG_WRN,
    .details = "Init: Render device details",
    .format_usable = playable,
    .unusable = "Render thread: %d channels cannot be played",
    .init_config_failed = "Render thread: AUDCLNT_E_UNSUPPORTED_FORMAT(8) AUDCLNT_E_ENDPOINT_CREATE_FAILED(f) hr %d",
    .init_not_aligned = "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED: Need to handle this",
    .init_failed = {"Render Init Failed: 0x%08x", error},
    .no_session_control = {"Unable to retrieve session control: %x\n", raw},
    .session_listener_failed = {"Unable to register for stream switch notifications: %x\n", raw},
    .period_first = false,
    .period_needed = true,
    .period_failed = {"Unable to retrieve device period: %x", error},
    .log_period = log_period,
    .buffer_failed = {"hr=0x%08x", error},
    .buffer_frames = "Render Buffer frame count %d",
    .set_event_failed = {"hr=0x%08x", error},
    .start_failed = {"0x%08x", error},
    .pause_before_stop = true,
    .stop_failed = {"0x%08x", error},
    .no_device = ui_notice::no_speaker,
    .config_failed = ui_notice::speaker_config_failed,
    .not_available = ui_notice::speaker_not_available,
    .shutdown_line = "Received Render Thread Shutdown evnet ....",
    .stop_line = "Render thread asked to stop",
    .pick_line = "pb event set pick device",
    .wait_failed = "render wait failed: %d",
    .unit_channels = all_channels,
    .samples_ready = render_unit,
    .failed_unit = failed_unit,
};
static_assert(reroute_texts_fit(kRender));

}  // namespace

uint32_t audio_render_shared_mode_thread(const char* arg)
{
    render_thread t;
    return run_reroute_thread(t, kRender, arg);
}
