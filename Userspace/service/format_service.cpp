#include "service/format_service.h"

#include <array>
#include <mutex>
#include <string>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/shm/shared_event.h"
#include "platform/shm/shared_memory.h"
#include "platform/sync/clock.h"
#include "service/endpoint_format.h"
#include "service/service_stop.h"

namespace {

// The worker's objects; the lock keeps the control handler's wake-up off objects being closed.
std::mutex g_format_objects_lock;
platform::shm::SharedEvent g_format_write_event;
platform::shm::SharedEvent g_format_read_event;
platform::shm::SharedMemory g_format_block;

void close_format_objects()
{
    std::lock_guard lock(g_format_objects_lock);
    g_format_write_event.close();
    g_format_read_event.close();
    g_format_block.close();
}

}  // namespace

bool Initialize()
{
    // The service runs as the user it serves: the user's own objects, for nobody else.
    platform::shm::ObjectAccess access;
    access.mode = 0600;

    std::lock_guard lock(g_format_objects_lock);
    g_format_write_event = platform::shm::create_shared_event(kFormatWriteEventName, access);
    if (!g_format_write_event.valid()) {
        DUVO_ERR("Unable to create write event: %d.", static_cast<int>(platform::last_error()));
        return false;
    }
    g_format_read_event = platform::shm::create_shared_event(kFormatReadEventName, access);
    if (!g_format_read_event.valid()) {
        DUVO_ERR("Unable to create read event: %d.", static_cast<int>(platform::last_error()));
        g_format_write_event.close();
        return false;
    }
    platform::shm::FailedAt at = platform::shm::FailedAt::kNone;
    g_format_block = platform::shm::create_shared_memory(kFormatBlockName, kFormatBlockSize, access, {}, &at);
    if (!g_format_block.valid()) {
        if (at == platform::shm::FailedAt::kMapping) {
            DUVO_ERR("Error occured while mapping view of the file :%d", static_cast<int>(platform::last_error()));
        } else {
            DUVO_ERR("Error occured while creating file mapping object :%d", static_cast<int>(platform::last_error()));
        }
        g_format_write_event.close();
        g_format_read_event.close();
        return false;
    }
    return true;
}

void wake_service_worker()
{
    std::lock_guard lock(g_format_objects_lock);
    g_format_write_event.wake_waiters();
}

int process_rcv_data(const format_service_record& request, format_service_record& answer)
{
    DUVO_LOG(DUVO_DBG_DBG, "Recv:: device = %d", request.device);
    if (request.device != kFormatDeviceSpeaker && request.device != kFormatDeviceMic) return 0;

    const bool speaker = request.device == kFormatDeviceSpeaker;
    const uint8_t direction = speaker ? 0 : 1;
    // Rounds of retries cannot help where no device's rate can be changed at all.
    std::string why;
    if (!rate_change_possible(why)) {
        DUVO_ERR("%s", why.c_str());
        answer = {0, request.device, 0, 0, 0};
        return 0;
    }
    // The rounds end early when the service stops, and start no try late in the request.
    const int64_t start = platform::now_ms();
    const auto may_try = [&](uint32_t after_ms) {
        return !service_stopping() && platform::now_ms() - start + after_ms < kRequestTriesWithinMs;
    };
    bool cut_short = false;
    for (int round = 0; round < 4; ++round) {
        if (round > 0) {
            const uint32_t pause = speaker ? kSpeakerRetryPauseMs : kMicRetryPauseMs;
            if (!may_try(pause)) {
                cut_short = true;
                break;
            }
            DUVO_LOG(DUVO_DBG_WRN, "retry_count = %d", round);
            if (service_pause(pause)) {
                cut_short = true;
                break;
            }
        }
        if (!may_try(0)) {
            cut_short = true;
            break;
        }
        uint32_t rate = 48000;
        if (PickDevice(direction, &rate) >= 0) {
            answer = {0, request.device, 48000, 1, 0};
            if (speaker) {
                DUVO_LOG(DUVO_DBG_WRN, "Speaker Sampling Freq set to %dKHz", 48);
            } else {
                DUVO_LOG(DUVO_DBG_WRN, "Mic Sampling Freq set to %dKHz", 48);
            }
            return 0;
        }
        if (speaker) {
            DUVO_ERR("*** Default Speaker does not support 48KHZ sampling freq.***");
            DUVO_LOG(DUVO_DBG_WRN, "Rollback the sampling freq.");
        } else {
            DUVO_ERR("Rollback the sampling freq.");
        }
        rollback_sampling_freq(direction);

        if (!may_try(0)) {
            cut_short = true;
            break;
        }
        DUVO_LOG(DUVO_DBG_WRN, "Try for 16KHz ");
        rate = 16000;
        if (PickDevice(direction, &rate) >= 0) {
            answer = {0, request.device, 16000, 1, 0};
            return 0;
        }
        if (speaker) DUVO_ERR("*** Default speakers does not support 16KHZ sampling freq.also*** Use another headset ***");
        DUVO_LOG(DUVO_DBG_WRN, "Rollback the sampling freq.");
        rollback_sampling_freq(direction);
    }
    if (cut_short && service_stopping())
        DUVO_LOG(DUVO_DBG_WRN, "The service stops: the request for device %d ends unserved", request.device);
    else if (cut_short)
        DUVO_LOG(DUVO_DBG_WRN, "No further try after %d ms: the request for device %d ends unserved",
                 static_cast<int>(platform::now_ms() - start), request.device);
    answer = {0, request.device, 0, 0, 0};
    return 0;
}

uint32_t ServiceWorkerThread(const platform::Event* ready)
{
    if (!Initialize()) {
        DUVO_ERR("Initialization of the process was not successful");
        return 1;
    }
    DUVO_LOG(DUVO_DBG_WRN, "Initialization of the process was successful");
    if (ready != nullptr)
        ready->set();

    const auto stop_requested = [] { return g_ServiceStopEvent.is_set(); };
    // Said once each time the worker goes idle, not at every time-out of its wait.
    bool idle_said = false;
    for (;;) {
        if (!idle_said)
            DUVO_LOG(DUVO_DBG_WRN, "Waiting for Write Event ...");
        idle_said = true;
        const uint32_t w = g_format_write_event.wait(kWorkerWaitMs, stop_requested);
        if (w == platform::kWaitObject0 + 1) {
            DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceWorkerThread: Exit");
            close_format_objects();
            DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service: ServiceWorkerThread: Exit");
            return 0;
        }
        if (w == platform::kWaitFailed) {
            // A broken event must not make the loop spin: pause as a time-out would.
            g_ServiceStopEvent.wait(kWorkerWaitMs);
            continue;
        }
        if (w != platform::kWaitObject0) continue;

        const format_service_record request = read_format_record(g_format_block.bytes());
        DUVO_LOG(DUVO_DBG_DBG, "Recv: device= %d  Dir= %d  Freq= %d", request.device, request.direction,
                 static_cast<int>(request.frequency));
        format_service_record answer{};
        process_rcv_data(request, answer);
        DUVO_LOG(DUVO_DBG_DBG, "TX: ACK= %d  Device= %d  Freq= %d", answer.acknowledgement, answer.device,
                 static_cast<int>(answer.frequency));
        write_format_record(g_format_block.bytes(), answer);
        idle_said = false;
        DUVO_LOG(DUVO_DBG_WRN, "Setting the Read Event...");
        g_format_read_event.set();
    }
}
