#include "vbusd/outbox.h"

#include <utility>

#include "platform/bus/packet_socket.h"
#include "platform/last_error.h"

namespace vbusd {

outbox_status outbox_flush(outbox& box, int fd)
{
    while (!box.waiting.empty()) {
        const outbox::packet& p = box.waiting.front();
        if (!platform::bus::packet_send(fd, p.bytes, 0, p.pass.valid() ? p.pass.get() : -1))
            return platform::last_error() == platform::kErrTimeout ? outbox_status::waiting : outbox_status::broken;
        box.waiting.pop_front();
    }
    return outbox_status::sent;
}

outbox_status outbox_send(outbox& box, int fd, std::vector<uint8_t> m, platform::detail::UniqueFd pass)
{
    const outbox_status before = outbox_flush(box, fd);
    if (before == outbox_status::broken)
        return before;
    if (box.waiting.size() >= box.most)
        return outbox_status::full;
    box.waiting.push_back({std::move(m), std::move(pass)});
    return outbox_flush(box, fd);
}

}  // namespace vbusd
