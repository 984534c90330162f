#include "media/capture_pacing.h"

#include "common/log.h"
#include "media/pacing.h"
#include "platform/last_error.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/timer.h"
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

    int64_t due = PACING_BASE_DUE;
    DUVO_LOG(DUVO_DBG_WRN, "vusb_audio_capture_playback: Init timer for Windows 10/8");
    const platform::WaitableTimer timer = platform::create_waitable_timer();
    if (!timer) {
        DUVO_ERR("vusb_audio_capture_playback: CreateWaitableTimer failed (%d)",
                 static_cast<int>(platform::last_error()));
        return finish(__LINE__);
    }
    DUVO_LOG(DUVO_DBG_WRN, "Launched capture Thread .............");

    const platform::WaitItem stop = platform::stop_request_item();
    uint32_t arm_failures = 0;
    uint32_t empty_ticks = 0;
    uint32_t other_wakes = 0;
    for (;;) {
        uint32_t r = platform::wait_any({shutdown, start_stop, stop}, platform::kInfinite);
        if (r != platform::kWaitObject0 + 1)
            break;
        if (!pacing_arm(timer, due) && log_due(arm_failures))
            DUVO_ERR("vusb_audio_capture_playback: SetWaitableTimer failed (%d)",
                     static_cast<int>(platform::last_error()));
        const int64_t start_ns = platform::now_ns();
        r = platform::wait_any({shutdown, timer, stop}, platform::kInfinite);
        if (r == platform::kWaitObject0 || r == platform::kWaitObject0 + 2)
            break;
        if (r != platform::kWaitObject0 + 1) {
            if (log_due(other_wakes))
                DUVO_LOG(DUVO_DBG_WRN, "vusb_audio_capture_playback: default case");
            if (r == platform::kWaitFailed)
                break;  // a wait that fails now fails again: end rather than spin
            continue;
        }
        // Only a hint: the device loop checks the list again when it takes a request.
        if (isoch_in_list_empty()) {
            if (log_due(empty_ticks))
                DUVO_LOG(DUVO_DBG_WRN, "Capture thread isoch_in_req_head empty");
            continue;
        }
        complete.set();
        const int64_t elapsed_us = (platform::now_ns() - start_ns) / 1000;
        due = pacing_next_due(elapsed_us, g_cp_drift_us);
    }
    DUVO_LOG(DUVO_DBG_WRN, "Capture thread received shutdown event");
    return finish(__LINE__);
}
