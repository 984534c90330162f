// The bus socket the service listens at. Installed, the service manager owns it (socket activation:
// the socket unit makes it with its mode and group before the service starts, so no one can race the
// service for the path). Started by hand, the service binds it itself, in a folder nobody else may
// write to, never following a link.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/sync/unique_fd.h"

namespace vbusd {

struct listening_socket {
    platform::detail::UniqueFd fd;  // non-blocking, close-on-exec
    bool inherited = false;         // the service manager's: left in place when the service ends
};

// The one listening SOCK_SEQPACKET socket the service manager passed; invalid, with problem empty,
// when it passed none. A passed descriptor of another kind, or more than one, sets problem.
listening_socket inherited_socket(std::string& problem);

// Binds at path: its folder made root's own and the group's to read (0750) when missing, refused
// when it is not a real folder of this user's that only its owner writes to; the socket then made
// 0660 and given to group. Invalid, with problem naming the path and the cause, when it cannot.
listening_socket bind_socket(const std::string& path, gid_t group, std::string& problem);

// Accepts and closes every connection waiting at the listening socket fd (non-blocking); how many.
size_t refuse_waiting(int fd);

}  // namespace vbusd
