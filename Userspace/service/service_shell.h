// The service's shell: registration with the service manager, the status reports, the stop event
// and the one worker thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/sync/event.h"

// The name under which the service registers (its unit is kFormatServiceUnit).
inline constexpr std::string_view kFormatServiceName = "vorndel";

// The log level the service runs at: VORNDEL_LOG_LEVEL (0 to 6) when set, else 3, which leaves out
// the level-4 echoes of every request. A value that is no level is told on standard error and in the
// log, and the default stays.
inline constexpr std::string_view kServiceLogLevelVariable = "VORNDEL_LOG_LEVEL";
inline constexpr uint32_t kServiceDefaultLogLevel = 3;
void set_service_log_level();

// Process entry: runs the service under the service manager. The process exit code: 0 after a
// clean stop, otherwise the error (a Windows-numbered code) that ended it.
uint32_t wmain();

void ServiceMain();
void ServiceCtrlHandler(uint32_t control);
