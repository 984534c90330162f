#include "service/service_stop.h"

#include "platform/sync/clock.h"
#include "platform/sync/wait.h"

platform::Event g_ServiceStopEvent;

bool service_stopping() { return g_ServiceStopEvent.valid() && g_ServiceStopEvent.is_set(); }

bool service_pause(uint32_t ms)
{
    if (!g_ServiceStopEvent.valid()) {
        platform::sleep_ms(ms);
        return false;
    }
    return g_ServiceStopEvent.wait(ms) == platform::kWaitObject0;
}
