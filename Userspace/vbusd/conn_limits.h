// How many control connections the service keeps: a bound for all, and a smaller one for each user,
// so that one member holding connections open never locks the others out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

namespace vbusd {

inline constexpr size_t kMostConnections = 32;
// The tray program needs two at once (a query and its handle), briefly a third.
inline constexpr size_t kMostConnectionsPerUser = 4;

// Why one more connection of uid may not be kept beside those of open_uids; nullptr when it may.
const char* connection_refusal(std::span<const uid_t> open_uids, uid_t uid);

}  // namespace vbusd
