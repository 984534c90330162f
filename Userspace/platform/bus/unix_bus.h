// The bus backend for a bus driver that is another process on a Unix-domain socket
// (protocol: unix_bus_protocol.h). Its interface paths read "unix:PATH".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bus/bus.h"

namespace platform::bus {

// One bus device per socket path, listed in the order given. A path where no driver listens is a
// device that is not present.
std::shared_ptr<BusBackend> make_unix_bus_backend(std::vector<std::string> socket_paths);

}  // namespace platform::bus
