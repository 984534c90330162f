// Status messages to the service manager that started this process: one datagram of
// "KEY=value" lines to the socket named by $NOTIFY_SOCKET (a path, or "@name" for an abstract
// socket), as systemd's Type=notify services send them.
#pragma once

#include <string>
#include <string_view>

namespace platform::service {

// The socket's address from the environment; empty when this process has none.
std::string notify_socket_address();

// Sends state as one datagram. False with last_error() set when there is no socket
// (kErrFileNotFound), its address is unusable (kErrInvalidParameter) or the send failed.
bool notify_service_manager(std::string_view state);

}  // namespace platform::service
