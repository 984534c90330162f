#include "media/reroute_setup.h"

#include <cstdlib>

#include "common/event_names.h"
#include "media/capture_pacing.h"
#include "media/endpoint_notifications.h"
#include "media/rtp_send.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/device_loop.h"
#include "usbdev/routing.h"

using platform::EventReset;
using enum reroute_failure;

// Rows: the event, its name, its reset, the error line, whether the last error code follows, and
// what a failure does.
const reroute_event_table kRenderEvents = {{
    {&reroute_events::complete, PB_COMPLETE_EVENT_NAME, EventReset::kAuto, "Cannot create new events", false, end_thread},
    {&reroute_events::ready, AUD_RENDER_DONE_EVENT_NAME, EventReset::kAuto, "Failed to create th1 event", false, end_process},
    {&reroute_events::gate, PB_START_STOP_EVENT_NAME, EventReset::kManual, "Failed to create pb start stop event", false,
     end_process},
    {&reroute_events::shutdown, PB_SHUTDOWN_EVENT_NAME, EventReset::kManual, "Unable to create shutdown event: ", true,
     end_process},
    {&reroute_events::samples_ready, nullptr, EventReset::kAuto, "Unable to create samples ready event: ", true, end_process},
    {&reroute_events::pick_device, PB_PICK_DEVICE_EVENT_NAME, EventReset::kAuto,
     "Unable to create KALVEX_VUSB_PB_PICK_DEVICE event: ", true, end_process},
}};

const reroute_event_table kCaptureEvents = {{
    {&reroute_events::complete, CP_COMPLETE_EVENT_NAME, EventReset::kAuto, "Cannot create cp_complete events", false,
     end_process},
    {&reroute_events::ready, AUD_CAPTURE_DONE_EVENT_NAME, EventReset::kAuto, "Failed to create th2 event", false, end_process},
    {&reroute_events::gate, CP_START_STOP_EVENT_NAME, EventReset::kManual, "Failed to create cp start stop event", false,
     end_process},
    {&reroute_events::shutdown, CP_SHUTDOWN_EVENT_NAME, EventReset::kManual, "Unable to create shutdown event: ", true,
     end_process},
    {&reroute_events::samples_ready, nullptr, EventReset::kAuto, "Unable to create samples ready event: ", true, end_thread},
    {&reroute_events::pick_device, CP_PICK_DEVICE_EVENT_NAME, EventReset::kAuto,
     "Unable to create KALVEX_VUSB_CP_PICK_DEVICE event: ", true, end_process},
}};

namespace {

void log_failure(const reroute_event_row& row, const char* thread_name)
{
    if (LOG_LEVEL.load(std::memory_order_relaxed) < DUVO_DBG_ERR)
        return;
    if (row.with_last_error)
        log_error_line(thread_name, __LINE__, "%s%d.", row.failure_text, static_cast<int>(platform::last_error()));
    else
        log_error_line(thread_name, __LINE__, "%s", row.failure_text);
}

}  // namespace

bool open_reroute_events(reroute_events& events, const reroute_event_table& rows, const char* thread_name)
{
    for (const reroute_event_row& row : rows) {
        platform::Event& event = events.*row.event;
        event = row.name != nullptr ? platform::create_event(row.reset, false, row.name)
                                    : platform::create_event(row.reset, false);
        if (event)
            continue;
        log_failure(row, thread_name);
        if (row.on_failure == end_thread)
            return false;
        log_flush();
        std::_Exit(EXIT_FAILURE);
    }
    return true;
}

void report_reroute_ready(const reroute_events& events, const reroute_event_table& rows)
{
    if (events.ready) {
        events.ready.set();
        return;
    }
    for (const reroute_event_row& row : rows)
        if (row.event == &reroute_events::ready && row.name != nullptr)
            if (const platform::Event ready = platform::open_event(row.name))
                ready.set();
}
