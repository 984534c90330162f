// The answers a control connection has not taken yet. The service's one loop never waits on a
// client: answers go out as the client's socket has room, the rest wait here in a bounded queue,
// and a client that lets the queue fill is dropped (it could otherwise hold every other member up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "platform/sync/unique_fd.h"

namespace vbusd {

// Answers kept for one control connection; a client that reads its answers never has more than one
// waiting.
inline constexpr size_t kOutboxMostPackets = 32;

struct outbox {
    struct packet {
        std::vector<uint8_t> bytes;
        platform::detail::UniqueFd pass;  // a descriptor sent along, when valid
    };
    std::deque<packet> waiting;
    size_t most = kOutboxMostPackets;
};

enum class outbox_status : uint8_t {
    sent,     // nothing waits
    waiting,  // the client's socket is full; some answers wait for it
    full,     // the client took none of the most answers it may leave waiting: drop it
    broken,   // the client is gone
};

// Sends what waits, then m, without waiting on the client's socket (fd).
outbox_status outbox_send(outbox& box, int fd, std::vector<uint8_t> m, platform::detail::UniqueFd pass = {});
// Sends what waits (when the client's socket has room again).
outbox_status outbox_flush(outbox& box, int fd);
inline bool outbox_waiting(const outbox& box) { return !box.waiting.empty(); }

}  // namespace vbusd
