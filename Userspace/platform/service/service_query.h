// Asking a service manager for a service's state: `systemctl [--user] show` run with an argument
// vector (no shell), its answer read within a bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service/dispatcher.h"

namespace platform::service {

enum class QueryOutcome {
    kState,               // state holds the service's state
    kNotInstalled,        // the manager does not know the service
    kManagerUnavailable,  // the manager could not be asked (error says why)
    kQueryFailed,         // it was asked but gave no usable answer (error says why)
    kOpenFailed,          // the manager knows the service but cannot load it (masked, broken unit file)
};

struct ServiceQuery {
    QueryOutcome outcome = QueryOutcome::kQueryFailed;
    ServiceState state = ServiceState::kStopped;
    uint32_t error = 0;
};

// Bound on the whole question.
inline constexpr uint32_t kServiceQueryTimeoutMs = 5000;

// Which manager: the machine's, or the calling user's own.
enum class ServiceScope { kSystem, kUser };

// A system without the service manager's program runs no service: kState with kStopped.
ServiceQuery query_service(std::string_view unit, ServiceScope scope = ServiceScope::kSystem);

// The program asked ("systemctl", looked up in PATH, unless tests name another).
void set_service_manager_program(std::string path);

}  // namespace platform::service
