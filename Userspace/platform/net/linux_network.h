// The system's network backend: the adapter list from getifaddrs and a watch that listens to the
// kernel's routing socket (link and address groups) on a thread of its own.
#pragma once

#include "platform/net/network.h"

namespace platform::net {

Backend& system_backend();

}  // namespace platform::net
