#include "vbusd/conn_limits.h"

#include <algorithm>

namespace vbusd {

const char* connection_refusal(std::span<const uid_t> open_uids, uid_t uid)
{
    if (open_uids.size() >= kMostConnections)
        return "the service keeps no more connections";
    if (static_cast<size_t>(std::count(open_uids.begin(), open_uids.end(), uid)) >= kMostConnectionsPerUser)
        return "its user keeps the most connections a user may";
    return nullptr;
}

}  // namespace vbusd
