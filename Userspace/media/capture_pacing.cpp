#include "media/capture_pacing.h"

#include "media/pacing.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/device_loop.h"
#include "usbdev/request_lists.h"

namespace {

// Lines that would come every 10 ms are written for the 1st, 201st, 401st ... occurrence.
constexpr uint32_t kLogEvery = 200;

bool log_due(uint32_t& count)
{
    return count++ % kLogEvery == 0;
}

}  // namespace

int duvo_audio_capture_playback()
{
    using platform::EventReset;
    auto finish = [](int line) {
        DUVO_LOG(DUVO_DBG_WRN, "%d: capture thread Exit .............", line);
        return 0;
    };

    const platform::Event complete = platform::create_event(EventReset::kAuto, false, CP_COMPLETE_EVENT_NAME);
    if (!complete) {
        DUVO_ERR("Cannot create cp_complete_event");
        return finish(__LINE__);
    }
    const platform::Event start_stop = platform::create_event(EventReset::kManual, false, CP_START_STOP_EVENT_NAME);
    if (!start_stop) {
        DUVO_ERR("Failed to create cp start stop event");
        return finish(__LINE__);
    }
    const platform::Event shutdown = platform::create_event(EventReset::kManual, false, CP_SHUTDOWN_EVENT_NAME);
    if (!shutdown) {
        DUVO_ERR("Unable to create capture shutdown event: %d.", static_cast<int>(platform::last_error()));
        return finish(__LINE__);
    }

    // The ticks sleep to absolute deadlines on the monotonic clock: no timer object to arm.
    DUVO_LOG(DUVO_DBG_WRN, "vusb_audio_capture_playback: Init timer for Windows 10/8");
    DUVO_LOG(DUVO_DBG_WRN, "Launched capture Thread .............");

    const platform::WaitItem stop = platform::stop_request_item();
    uint32_t empty_ticks = 0;
    // The host's microphone runs on this clock as its speaker runs on the render thread's: both ask
    // for the same priority, and without the privilege run on as they are.
    if (platform::set_current_thread_realtime())
        DUVO_LOG(DUVO_DBG_WRN, "*** Capture pacing: real-time scheduling ****");
    else
        DUVO_LOG(DUVO_DBG_WRN, "Capture pacing: real-time scheduling not granted (%d), normal priority",
                 static_cast<int>(platform::last_error()));

    PacingClock pacing;
    while (pacing_wait(pacing, shutdown, start_stop, stop) == PacingWake::tick) {
        const uint64_t skipped = pacing_advance(pacing, platform::now_ns());
        if (skipped > 0)
            DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Capture: %llu ticks behind, resynchronised (%llu ticks dropped in %llu resyncs)",
                             static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(pacing.skipped),
                             static_cast<unsigned long long>(pacing.resyncs));
        // Only a hint: the device loop checks the list again when it takes a request.
        if (isoch_in_list_empty()) {
            if (log_due(empty_ticks))
                DUVO_LOG(DUVO_DBG_WRN, "Capture thread isoch_in_req_head empty");
            continue;
        }
        if (!soft_dev_cp_complete_direct())
            complete.set();
    }
    DUVO_LOG(DUVO_DBG_WRN, "Capture thread received shutdown event");
    return finish(__LINE__);
}
