#include "media/format_client.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "common/format_service_record.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/service/service_query.h"
#include "platform/shm/instance_lock.h"
#include "platform/shm/names.h"
#include "platform/shm/shared_event.h"
#include "platform/shm/shared_memory.h"
#include "platform/sync/thread.h"

std::atomic<uint32_t> g_format_answer_timeout_ms{kFormatAnswerTimeoutMs};

namespace {

constexpr int32_t kUnsupportedFormat = static_cast<int32_t>(0x88890008);

// One exchange at a time: the objects and the record are shared.
std::mutex g_exchange_lock;
platform::shm::SharedEvent g_client_write_event;
platform::shm::SharedEvent g_client_read_event;
platform::shm::SharedMemory g_client_block;
// An earlier request went unanswered: its answer may still come and must not answer the next one.
bool g_answer_outstanding = false;

// How often a wait looks whether the service still runs.
constexpr uint32_t kServiceWatchMs = 100;

int64_t mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the answer's signal; a service that has ended never answers, so the wait ends as soon
// as its lock is free (gone then set). A lock that is missing says nothing: the bound decides. A
// stop request to the calling thread ends the wait too (stopped then set): its owner waits for it
// within a bound of its own.
uint32_t wait_for_answer(uint32_t timeout_ms, bool& gone, bool& stopped)
{
    gone = false;
    stopped = false;
    const int64_t deadline = mono_ms() + timeout_ms;
    for (;;) {
        const int64_t left = deadline - mono_ms();
        const uint32_t slice = static_cast<uint32_t>(std::clamp<int64_t>(left, 0, kServiceWatchMs));
        const uint32_t w = g_client_read_event.wait(slice);
        if (w != platform::kWaitTimeout) return w;
        if (platform::stop_requested()) {
            stopped = true;
            return platform::kWaitTimeout;
        }
        if (platform::shm::instance_lock_state(kFormatServiceLockName) == platform::shm::LockState::kFree) {
            gone = true;
            return platform::kWaitTimeout;
        }
        if (left <= static_cast<int64_t>(slice)) return platform::kWaitTimeout;
    }
}

void close_client_objects()
{
    g_client_write_event.close();
    g_client_read_event.close();
    g_client_block.close();
}

}  // namespace

bool Initialize()
{
    g_client_write_event = platform::shm::open_shared_event(kFormatWriteEventName);
    if (!g_client_write_event.valid()) {
        const uint32_t err = platform::last_error();
        DUVO_ERR("Unable to create write event: %d.", static_cast<int>(err));
        if (std::string problem; err == platform::kErrPathNotFound && platform::shm::object_folder(&problem).empty())
            DUVO_ERR("%s", problem.c_str());
        if (err == platform::kErrFileNotFound) getDuvoServiceStatus();
        return false;
    }
    g_client_read_event = platform::shm::open_shared_event(kFormatReadEventName);
    if (!g_client_read_event.valid()) {
        DUVO_ERR("Unable to create read event: %d.", static_cast<int>(platform::last_error()));
        return false;
    }
    platform::shm::FailedAt at = platform::shm::FailedAt::kNone;
    g_client_block = platform::shm::open_shared_memory(kFormatBlockName, kFormatBlockSize, &at);
    if (!g_client_block.valid()) {
        const uint32_t err = platform::last_error();
        if (at == platform::shm::FailedAt::kMapping) {
            DUVO_ERR("Error occured while mapping view of the file :%d", static_cast<int>(err));
        } else {
            DUVO_ERR("Error occured while creating file mapping object :%d", static_cast<int>(err));
            getDuvoServiceStatus();
        }
        return false;
    }
    return true;
}

int32_t post_request_to_service(uint16_t device, uint32_t& rate)
{
    std::lock_guard exchange(g_exchange_lock);
    // A thread that is to stop asks nothing more (another's exchange may have held it here).
    if (platform::stop_requested()) {
        DUVO_LOG(DUVO_DBG_WRN, "No request to the format service: the thread stops");
        return 1;
    }
    if (!Initialize()) {
        close_client_objects();
        DUVO_LOG(DUVO_DBG_WRN, "Initialization of the process was not successful");
        return 1;
    }
    DUVO_LOG(DUVO_DBG_WRN, "Initialization of the process was successful");
    DUVO_LOG(DUVO_DBG_WRN, "Send request to Service...");

    const uint32_t timeout = g_format_answer_timeout_ms.load();
    bool gone = false;
    bool stopped = false;
    if (g_answer_outstanding) {
        // The service still owns the record until it answers the earlier request; give it one more
        // bound, then take it for gone (a restarted service has new objects and no late answer).
        if (wait_for_answer(timeout, gone, stopped) == platform::kWaitObject0)
            DUVO_LOG(DUVO_DBG_WRN, "Dropped the late answer to an earlier request");
        if (stopped) {
            DUVO_LOG(DUVO_DBG_WRN, "No request to the format service: the thread stops");
            close_client_objects();
            return 1;
        }
        g_answer_outstanding = false;
    } else if (g_client_read_event.wait(0) == platform::kWaitObject0) {
        DUVO_LOG(DUVO_DBG_WRN, "Dropped a stale answer signal");
    }

    write_format_record(g_client_block.bytes(), format_service_record{0, device, 0, 0, 0});
    DUVO_LOG(DUVO_DBG_WRN, "Setting the Write Event...");
    g_client_write_event.set();
    DUVO_LOG(DUVO_DBG_WRN, "Waiting for Read Event...");

    int32_t result = 1;
    const uint32_t w = wait_for_answer(timeout, gone, stopped);
    if (w != platform::kWaitObject0) {
        if (stopped) {
            // The service owns the record until it answers: the next request drops that answer.
            DUVO_LOG(DUVO_DBG_WRN, "Gave up waiting for the format service's answer: the thread stops");
            g_answer_outstanding = true;
        } else if (gone) {
            DUVO_ERR("The format service ended before it answered");
            getDuvoServiceStatus();
        } else if (w == platform::kWaitTimeout) {
            DUVO_ERR("No answer from the format service within %u ms", timeout);
            g_answer_outstanding = true;
        } else {
            DUVO_ERR("Waiting for the format service's answer failed: %u", platform::last_error());
        }
    } else {
        const format_service_record answer = read_format_record(g_client_block.bytes());
        DUVO_LOG(DUVO_DBG_DBG, "Recv: ACK= %d  Device= %d  Freq= %d", answer.acknowledgement, answer.device,
                 static_cast<int>(answer.frequency));
        if (answer.device != device) {
            DUVO_ERR("Answer for device %d does not match the request for device %d", answer.device, device);
        } else if (answer.acknowledgement == 1 && (answer.frequency == 48000 || answer.frequency == 16000)) {
            rate = answer.frequency;
            result = 0;
        } else if (answer.acknowledgement == 0 && answer.frequency == 0) {
            result = kUnsupportedFormat;
            DUVO_LOG(DUVO_DBG_WRN, "UNSUPPORTED FORMAT::%s", device == kFormatDeviceMic ? "Capture" : "Render");
        } else {
            DUVO_ERR("Answer of no known form: ACK= %d  Freq= %d", answer.acknowledgement, static_cast<int>(answer.frequency));
        }
    }
    close_client_objects();
    return result;
}

void getDuvoServiceStatus()
{
    using platform::service::QueryOutcome;
    using platform::service::ServiceState;
    const platform::service::ServiceQuery q = platform::service::query_service(kFormatServiceUnit, platform::service::ServiceScope::kUser);
    switch (q.outcome) {
    case QueryOutcome::kManagerUnavailable:
        DUVO_ERR("OpenSCManager failed (%d)", static_cast<int>(q.error));
        return;
    case QueryOutcome::kNotInstalled:
        DUVO_ERR("LumbrikService is not existed.. please reinstall Kalvex Virtual USB SW");
        return;
    case QueryOutcome::kOpenFailed:
        DUVO_ERR("OpenService failed (%d)", static_cast<int>(q.error));
        return;
    case QueryOutcome::kQueryFailed:
        DUVO_ERR("QueryServiceStatusEx failed (%d)", static_cast<int>(q.error));
        return;
    case QueryOutcome::kState:
        break;
    }
    switch (q.state) {
    case ServiceState::kStopped:
        DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service is stopped.");
        break;
    case ServiceState::kRunning:
        DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service is running.");
        break;
    case ServiceState::kPaused:
        DUVO_LOG(DUVO_DBG_WRN, "Kalvex Virtual USB Service is paused.");
        break;
    case ServiceState::kStartPending:
    case ServiceState::kStopPending:
        break;
    }
}
