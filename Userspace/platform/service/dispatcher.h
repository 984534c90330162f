// Running as a service under a service manager (systemd, Type=notify): the service's main routine
// runs on its own thread, the stop control arrives as SIGTERM (or SIGINT by hand), and every
// status report becomes a notify datagram (READY=1 when running, STOPPING=1 when stopping).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::service {

enum class ServiceState : uint32_t {
    kStopped = 1,
    kStartPending = 2,
    kStopPending = 3,
    kRunning = 4,
    kPaused = 7,
};

// Control codes passed to the handler.
enum : uint32_t { kControlStop = 1 };

// Codes of the service manager's errors, numbered as the logs have always shown them.
enum : uint32_t {
    kErrServiceAlreadyRunning = 1056,
    kErrServiceDoesNotExist = 1060,
    kErrFailedServiceControllerConnect = 1063,
    kErrServiceSpecificError = 1066,
};

struct ServiceStatus {
    ServiceState state = ServiceState::kStopped;
    bool accepts_stop = false;
    uint32_t exit_code = 0;          // 0 for a clean stop
    uint32_t service_exit_code = 0;  // meaningful with kErrServiceSpecificError
    uint32_t checkpoint = 0;
};

// The datagram a status becomes.
std::string status_message(const ServiceStatus& status);

// Runs service_main on a new thread and, until it returns, turns SIGTERM and SIGINT into the
// stop control of the registered handler (called on this thread). Both signals stay blocked in
// the process afterwards. False with kErrFailedServiceControllerConnect when no service manager
// started this process ($NOTIFY_SOCKET unset); false with the thread's error when it did not start.
bool run_service_dispatcher(std::string_view name, const std::function<void()>& service_main);

// The handler of the running dispatcher's service; false (kErrFailedServiceControllerConnect)
// outside a dispatcher or for another name.
bool register_control_handler(std::string_view name, std::function<void(uint32_t)> handler);

// Sends the status to the service manager; false with last_error() when it could not be sent.
bool report_service_status(const ServiceStatus& status);

}  // namespace platform::service
