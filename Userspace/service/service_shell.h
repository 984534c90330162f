// The service's shell: registration with the service manager, the status reports, the stop event
// and the one worker thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/sync/event.h"

// The name under which the service registers (its unit is kFormatServiceUnit).
inline constexpr std::string_view kFormatServiceName = "vorndel";

// Set once to stop the worker (manual reset).
extern platform::Event g_ServiceStopEvent;

// Process entry: runs the service under the service manager. The process exit code: 0 after a
// clean stop, otherwise the error (a Windows-numbered code) that ended it.
uint32_t wmain();

void ServiceMain();
void ServiceCtrlHandler(uint32_t control);
