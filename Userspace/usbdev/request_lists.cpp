#include "usbdev/request_lists.h"

#include <algorithm>

#include "platform/sync/clock.h"
#include "usbdev/rings.h"

platform::CriticalSection g_intr_in_lock;
std::list<intr_in_req> g_intr_in_pending;
std::list<intr_in_req> g_intr_in_done;

namespace {

// isoch_in_req_head: a fixed ring of headers, so the microphone path never allocates.
struct isoch_in_list {
    std::array<usbip_header, ISOCH_IN_LIST_MAX> items{};
    size_t head = 0;
    size_t count = 0;

    usbip_header& at(size_t i) { return items[(head + i) % items.size()]; }
};

platform::CriticalSection isoch_in_lock;
isoch_in_list isoch_in_req_head;  // guarded by isoch_in_lock

bool remove_by_seqnum(std::list<intr_in_req>& list, uint32_t seqnum)
{
    const auto it = std::find_if(list.begin(), list.end(),
                                 [seqnum](const intr_in_req& r) { return r.request.seqnum == seqnum; });
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

}  // namespace

void reset_request_lists()
{
    {
        platform::CsGuard lock(isoch_in_lock);
        isoch_in_req_head.head = 0;
        isoch_in_req_head.count = 0;
    }
    {
        platform::CsGuard lock(g_intr_in_lock);
        g_intr_in_pending.clear();
        g_intr_in_done.clear();
    }
    g_pb_ring.clear_consumed();
}

bool isoch_in_append(const usbip_header& request)
{
    platform::CsGuard lock(isoch_in_lock);
    isoch_in_list& l = isoch_in_req_head;
    if (l.count == l.items.size())
        return false;
    l.at(l.count) = request;
    ++l.count;
    return true;
}

bool isoch_in_list_empty()
{
    platform::CsGuard lock(isoch_in_lock);
    return isoch_in_req_head.count == 0;
}

size_t isoch_in_list_size()
{
    platform::CsGuard lock(isoch_in_lock);
    return isoch_in_req_head.count;
}

std::optional<isoch_in_unit> isoch_in_complete_oldest(std::span<uint8_t> audio)
{
    // The list stays locked while the ring gives the unit, so two completers (the device loop and the
    // capture thread) hand the units out in the order of the requests.
    platform::CsGuard lock(isoch_in_lock);
    isoch_in_list& l = isoch_in_req_head;
    // A new stream's first reply waits for its pre-fill: the request stays open meanwhile.
    if (l.count == 0 || !g_cp_ring.ready(platform::now_ns()))
        return std::nullopt;
    isoch_in_unit unit{l.at(0), 0};
    l.head = (l.head + 1) % l.items.size();
    --l.count;
    const size_t want = std::min<size_t>(unit.request.transfer_buffer_length, audio.size());
    unit.audio_len = g_cp_ring.take(audio.first(want));
    return unit;
}

bool isoch_in_unlink(uint32_t seqnum)
{
    platform::CsGuard lock(isoch_in_lock);
    isoch_in_list& l = isoch_in_req_head;
    for (size_t i = 0; i < l.count; ++i) {
        if (l.at(i).seqnum != seqnum)
            continue;
        for (size_t j = i; j + 1 < l.count; ++j)
            l.at(j) = l.at(j + 1);
        --l.count;
        return true;
    }
    return false;
}

size_t intr_in_append(const usbip_header& request)
{
    intr_in_req rec;
    rec.request = request;
    platform::CsGuard lock(g_intr_in_lock);
    const size_t before = g_intr_in_pending.size();
    g_intr_in_pending.push_back(rec);
    return before;
}

bool intr_in_pending_empty()
{
    platform::CsGuard lock(g_intr_in_lock);
    return g_intr_in_pending.empty();
}

bool intr_in_fill_oldest(std::span<const uint8_t> report)
{
    platform::CsGuard lock(g_intr_in_lock);
    if (g_intr_in_pending.empty())
        return false;
    intr_in_req& rec = g_intr_in_pending.front();
    const size_t n = std::min(report.size(), rec.report.size());
    std::copy_n(report.begin(), n, rec.report.begin());
    rec.report_length = static_cast<uint16_t>(n);
    g_intr_in_done.splice(g_intr_in_done.end(), g_intr_in_pending, g_intr_in_pending.begin());
    return true;
}

bool intr_in_unlink(uint32_t seqnum)
{
    platform::CsGuard lock(g_intr_in_lock);
    return remove_by_seqnum(g_intr_in_pending, seqnum) || remove_by_seqnum(g_intr_in_done, seqnum);
}
