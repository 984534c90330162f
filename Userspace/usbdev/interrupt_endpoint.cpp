#include "usbdev/interrupt_endpoint.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/last_error.h"
#include "platform/log/hex_dump.h"
#include "platform/log/log.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "usbdev/routing.h"

namespace {

constexpr std::array<uint8_t, HID_ZERO_REPORT_LEN> kZeroReport{};

// Without its events the device cannot report input at all: end the program so it is noticed.
[[noreturn]] void end_process()
{
    log_flush();
    std::_Exit(EXIT_FAILURE);
}

}  // namespace

bool queue_hid_request(const hid_request& rec)
{
    {
        platform::CsGuard lock(g_hid_report_lock);
        if (g_hid_report_queue.size() >= HID_REPORT_QUEUE_MAX) {
            DUVO_ERR_LIMITED("HID report queue full (%d events): event %d dropped", static_cast<int>(HID_REPORT_QUEUE_MAX),
                     rec.type);
            return false;
        }
        g_hid_report_queue.push_back(rec);
    }
    if (rec.type == HID_REQ_RAW)
        g_intr_req_event.set();
    return true;
}

bool interrupt_ep_pair_once(const platform::Event& int_complete)
{
    {
        platform::CsGuard lock(g_hid_report_lock);
        if (g_hid_report_queue.empty()) {
            DUVO_LOG(DUVO_DBG_DUMP, "No HID Req pending.");
            return false;
        }
    }
    {
        platform::CsGuard lock(g_intr_in_lock);
        if (g_intr_in_pending.empty()) {
            DUVO_LOG(DUVO_DBG_VDBG, "EM");
            return false;
        }
        DUVO_LOG(DUVO_DBG_VDBG, "Int req Found");
    }

    // Only this thread takes records off the queue, so the front is still the one seen above.
    hid_request rec;
    {
        platform::CsGuard lock(g_hid_report_lock);
        rec = g_hid_report_queue.front();
        DUVO_LOG(DUVO_DBG_VDBG, "Hid req Found %d len %d data: %s", rec.type, rec.value,
                 platform::hex_bytes(std::span(rec.data).first(2), {.between = " "}).c_str());
    }

    std::span<const uint8_t> report;  // empty: the host gets the all-zero report
    if (rec.type == HID_REQ_RAW) {
        DUVO_LOG(DUVO_DBG_DBG, "Raw HID command len %d data: %s", rec.value,
                 platform::hex_bytes(std::span(rec.data).first(2), {.between = " "}).c_str());
        if (rec.value <= rec.data.size())
            report = std::span<const uint8_t>(rec.data).first(rec.value);
        else
            DUVO_ERR_LIMITED("Raw HID command len %d exceeds its %d data bytes: sent as an all-zero report", rec.value,
                     static_cast<int>(rec.data.size()));
    } else {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Unhandled HID local request %d", rec.type);
    }
    DUVO_LOG(DUVO_DBG_VDBG, "HID Req -> Done");

    // The host may have cancelled the request meanwhile; the event then waits for the next one.
    if (!intr_in_fill_oldest(report)) {
        DUVO_LOG(DUVO_DBG_VDBG, "EM");
        return false;
    }
    int_complete.set();

    {
        platform::CsGuard lock(g_hid_report_lock);
        g_hid_report_queue.pop_front();
        DUVO_LOG(DUVO_DBG_DBG, "Removed HID Req.");
    }
    return true;
}

std::span<const uint8_t> intr_in_report_of(const intr_in_req& rec)
{
    if (rec.report_length == 0)
        return kZeroReport;
    return std::span<const uint8_t>(rec.report).first(std::min<size_t>(rec.report_length, rec.report.size()));
}

void interrupt_ep_thread()
{
    using platform::EventReset;
    const platform::Event shutdown = platform::create_event(EventReset::kAuto, false, EP_INTR_SHUTDOWN_EVENT_NAME);
    if (!shutdown) {
        DUVO_ERR("Unable to create shutdown event: %d.", static_cast<int>(platform::last_error()));
        end_process();
    }
    const platform::Event int_complete = platform::create_event(EventReset::kAuto, false, INT_COMPLETE_EVENT_NAME);
    if (!int_complete) {
        DUVO_ERR("Cannot create interrupt complete events");
        end_process();
    }
    DUVO_LOG(DUVO_DBG_WRN, "%s:%d Interrupt endpoint thread launched ...", __func__, __LINE__);

    // The worker made the wake-up event before any session; without it the poll alone serves.
    const platform::Event request = g_intr_req_event.duplicate();
    if (!request)
        DUVO_ERR("no interrupt request event: polling every %d ms", static_cast<int>(INTR_EP_POLL_MS));
    const platform::WaitItem stop = platform::stop_request_item();
    bool wait_failure_logged = false;

    for (;;) {
        const uint32_t r = request ? platform::wait_any({request, shutdown, stop}, INTR_EP_POLL_MS)
                                   : platform::wait_any({shutdown, stop}, INTR_EP_POLL_MS);
        const uint32_t first_stop = request ? platform::kWaitObject0 + 1 : platform::kWaitObject0;
        if (r == first_stop || r == first_stop + 1)
            break;
        if (r == platform::kWaitFailed) {
            if (!wait_failure_logged)
                DUVO_ERR("interrupt endpoint wait failed: %d", static_cast<int>(platform::last_error()));
            wait_failure_logged = true;
            // Keep the poll's pace rather than spinning.
            if (shutdown.wait(INTR_EP_POLL_MS) == platform::kWaitObject0)
                break;
        }
        // A wake-up, the poll's time-out or a failed wait: one pairing attempt each.
        interrupt_ep_pair_once(int_complete);
    }
    DUVO_LOG(DUVO_DBG_WRN, "ep interrupt thread exit......");
}
