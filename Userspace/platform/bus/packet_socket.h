// Unix-domain SOCK_SEQPACKET sockets as the bus protocol uses them: connect and listen, one packet
// per send and per receive, an optional descriptor passed along, every wait bounded.
// Sockets made here are non-blocking and close-on-exec; callers wait through these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/sync/unique_fd.h"

namespace platform::bus {

using detail::UniqueFd;

// Waits on a reply or on a peer that reads slowly never take longer than this.
inline constexpr uint32_t kPacketIoTimeoutMs = 5000;

// A connected socket, or an invalid one with last_error() set (kErrFileNotFound when nothing
// listens at path, kErrAccessDenied when it may not be reached).
UniqueFd packet_connect(const std::string& path);
// A listening socket at path (an old socket file there is replaced), or invalid with last_error().
UniqueFd packet_listen(const std::string& path);
// Accepts one connection if one is waiting; invalid when none is.
UniqueFd packet_accept(int listen_fd);
// A connected pair (for handing one end to a peer).
bool packet_pair(UniqueFd& a, UniqueFd& b);

// Sends data as one packet, with pass_fd attached when it is not -1. Waits up to timeout_ms for room.
// False with last_error() set (kErrTimeout, kErrInvalidHandle for a closed peer).
bool packet_send(int fd, std::span<const uint8_t> data, uint32_t timeout_ms, int pass_fd = -1);

enum class SendNow : uint8_t { kSent, kFull, kFailed };
// Sends data as one packet only if the socket has room for it now; kFull (nothing sent) when it
// would have to wait, kFailed with last_error() set otherwise. Never waits.
SendNow packet_send_now(int fd, std::span<const uint8_t> data);

enum class PacketStatus : uint8_t { kPacket, kTimeout, kTruncated, kClosed, kCancelled, kFailed };

struct PacketResult {
    PacketStatus status = PacketStatus::kFailed;
    size_t bytes = 0;  // the packet's full size (also when it was truncated)
};

// Receives one packet into buffer, waiting up to timeout_ms (0: only looks). A packet longer than
// buffer is consumed and reported as kTruncated. cancel_fd (an eventfd, or -1) readable ends the wait
// with kCancelled. A received descriptor is stored in *received_fd when that is given (else closed).
// An empty packet reads as kClosed: the protocol never sends one.
PacketResult packet_receive(int fd, std::span<uint8_t> buffer, uint32_t timeout_ms, int cancel_fd = -1,
                            UniqueFd* received_fd = nullptr);

// Packets packet_receive_queued takes in one call at most.
inline constexpr size_t kMostQueuedPackets = 4;

// The packets already queued, one per buffer, in one call that never waits; returns how many
// results it wrote (at least one when buffers is not empty: kTimeout alone when none was queued).
// Descriptors sent along are dropped.
size_t packet_receive_queued(int fd, std::span<const std::span<uint8_t>> buffers, std::span<PacketResult> results);

}  // namespace platform::bus
