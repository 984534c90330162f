// The service's stop: one event, set once by the shell when the service manager or a signal asks the
// service to end, and read by the worker and a request in progress.
#pragma once

#include <cstdint>

#include "platform/sync/event.h"

// Set once to stop the worker (manual reset).
extern platform::Event g_ServiceStopEvent;

// The service was asked to stop: a request in progress ends early (answered as a failure).
bool service_stopping();
// Pauses ms, less when the service is asked to stop meanwhile; true then.
bool service_pause(uint32_t ms);
