#include "vbusd/translation.h"

#include <algorithm>
#include <cstdio>

#include "platform/log/log.h"

namespace vbusd {

namespace {

constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kSetInterface = 11;
// Misfit lines: the first few, then one in this many.
constexpr uint64_t kMisfitLinesInFull = 10;
constexpr uint64_t kMisfitLineEvery = 1000;
// Shown requests whose replies are awaited at most; a device that never answers them costs no more.
constexpr size_t kMaxShown = 64;

constexpr std::array<const char*, static_cast<size_t>(translation_kind::count_)> kTranslationNames = {
    "SET_CONFIGURATION is answered by the bus",
    "speaker requests are gathered into 10 ms device requests",
    "speaker requests complete with every byte transferred and their own packet descriptors",
    "microphone replies are spread over the host's 1 ms requests in whole samples",
    "unlinks of requests the bus holds are answered by the bus",
    "unlinks of requests the device holds are passed on",
    "replies for requests the host no longer has are dropped",
    "replies that do not fit their request are dropped",
};

void note(translation_output& out, uint32_t level, const char* fmt, auto... args)
{
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    out.notes.push_back({level, line});
}

// A line per request, made only when they are wanted: they would cost more than the translation.
void detail(const bus_translation& t, translation_output& out, const char* fmt, auto... args)
{
    if (t.verbose)
        note(out, DUVO_DBG_VDBG, fmt, args...);
}

void name_once(bus_translation& t, translation_kind k, translation_output& out)
{
    bool& named = t.named[static_cast<size_t>(k)];
    if (!named) {
        named = true;
        note(out, DUVO_DBG_INFO, "bus: %s", kTranslationNames[static_cast<size_t>(k)]);
    }
}

uint32_t take_device_seq(bus_translation& t)
{
    const uint32_t s = t.next_device_seq++;
    if (t.next_device_seq == 0)
        t.next_device_seq = 1;
    return s;
}

// The reply header to a kernel request: command + 2, its seqnum, devid, direction and endpoint.
usbip_header reply_to(const usbip_header& req, int32_t status, uint32_t actual)
{
    usbip_header r;
    r.command = req.command + 2;
    r.seqnum = req.seqnum;
    r.devid = req.devid;
    r.direction = req.direction;
    r.ep = req.ep;
    r.set_status(status);
    r.set_actual_length(actual);
    return r;
}

// Both directions of the bus speak the kernel's layout: network order, data, then descriptors.
std::vector<uint8_t> message(const usbip_header& h, std::span<const uint8_t> data,
                             std::span<const usbip_iso_packet_descriptor> packets)
{
    std::vector<uint8_t> m;
    m.reserve(USBIP_HEADER_SIZE + data.size() + packets.size() * USBIP_ISO_DESC_SIZE);
    append_usbip_header(m, h, usbip_byte_order::network);
    m.insert(m.end(), data.begin(), data.end());
    for (const usbip_iso_packet_descriptor& d : packets)
        append_usbip_iso_descriptor(m, d, usbip_byte_order::network);
    return m;
}

void to_kernel(translation_output& out, const usbip_header& h, std::span<const uint8_t> data = {},
               std::span<const usbip_iso_packet_descriptor> packets = {})
{
    out.to_kernel.push_back(message(h, data, packets));
}

void to_device(translation_output& out, const usbip_header& h, std::span<const uint8_t> data = {},
               std::span<const usbip_iso_packet_descriptor> packets = {})
{
    out.to_device.push_back(message(h, data, packets));
}

void unlink_answer(bus_translation& t, const usbip_header& unlink, translation_output& out)
{
    name_once(t, translation_kind::unlink_answered, out);
    detail(t, out, "bus: unlink %u of %u answered by the bus", unlink.seqnum, unlink.unlink_seqnum());
    to_kernel(out, reply_to(unlink, kStatusConnReset, 0));
}

void misfit(bus_translation& t, uint32_t seq, const char* why, translation_output& out)
{
    name_once(t, translation_kind::misfit_reply, out);
    ++t.misfits;
    if (t.misfits <= kMisfitLinesInFull || t.misfits % kMisfitLineEvery == 0)
        note(out, DUVO_DBG_ERR, "bus: reply to device request %u dropped: %s (%llu dropped so far)", seq, why,
             static_cast<unsigned long long>(t.misfits));
}

}  // namespace

// --- Speaker.

void flush_speaker_group(bus_translation& t, translation_output& out)
{
    speaker_group& g = t.partial;
    if (g.lengths.empty())
        return;
    name_once(t, translation_kind::speaker_grouping, out);
    const uint32_t seq = take_device_seq(t);
    usbip_header h = g.base;
    h.command = CMD_SUBMIT;
    h.seqnum = seq;
    h.direction = 0;
    h.transfer_buffer_length = static_cast<uint32_t>(g.data.size());
    h.start_frame = 0;
    h.number_of_packets = static_cast<uint32_t>(g.lengths.size());
    h.setup = {};
    std::vector<usbip_iso_packet_descriptor> packets;
    uint32_t offset = 0;
    for (uint32_t len : g.lengths) {
        packets.push_back({offset, len, 0, 0});
        offset += len;
    }
    to_device(out, h, g.data, packets);
    detail(t, out, "bus: speaker group %llu (%zu packets, %zu bytes) sent as device request %u",
         static_cast<unsigned long long>(g.id), g.lengths.size(), g.data.size(), seq);
    t.groups_sent[seq] = g.id;
    g = speaker_group{};
}

namespace {

void speaker_in(bus_translation& t, const kernel_request& req, translation_output& out)
{
    speaker_urb u{req.header, req.packets, 0, false};
    for (const usbip_iso_packet_descriptor& d : req.packets) {
        if (t.partial.lengths.empty()) {
            t.partial.id = t.next_group++;
            t.partial.base = req.header;
        }
        // A packet outside the buffer carries nothing (the kernel never sends one).
        const size_t start = std::min<size_t>(d.offset, req.data.size());
        const auto len = static_cast<uint32_t>(std::min<size_t>(d.length, req.data.size() - start));
        const auto from = req.data.begin() + static_cast<ptrdiff_t>(start);
        t.partial.data.insert(t.partial.data.end(), from, from + len);
        t.partial.lengths.push_back(len);
        u.last_group = t.partial.id;
        if (t.partial.lengths.size() == kGroupPackets)
            flush_speaker_group(t, out);
    }
    t.speaker.push_back(std::move(u));
}

void complete_speaker(bus_translation& t, uint64_t group, translation_output& out)
{
    while (!t.speaker.empty() && t.speaker.front().last_group <= group) {
        const speaker_urb& u = t.speaker.front();
        if (!u.unlinked) {
            name_once(t, translation_kind::speaker_completion, out);
            std::vector<usbip_iso_packet_descriptor> packets = u.packets;
            uint32_t total = 0;
            for (usbip_iso_packet_descriptor& d : packets) {
                d.actual_length = d.length;
                d.status = 0;
                total += d.length;
            }
            usbip_header r = reply_to(u.kernel, 0, total);
            r.number_of_packets = u.kernel.number_of_packets;
            to_kernel(out, r, {}, packets);
            detail(t, out, "bus: speaker request %u completed with group %llu", u.kernel.seqnum,
                 static_cast<unsigned long long>(group));
        }
        t.speaker.pop_front();
    }
}

// --- Microphone.

void complete_microphone(bus_translation& t, translation_output& out)
{
    while (!t.microphone.empty() && t.mic_chunks.size() >= t.microphone.front().packets.size()) {
        const microphone_urb& u = t.microphone.front();
        name_once(t, translation_kind::microphone_spreading, out);
        std::vector<uint8_t> data;
        std::vector<usbip_iso_packet_descriptor> packets = u.packets;
        for (usbip_iso_packet_descriptor& d : packets) {
            const std::vector<uint8_t>& chunk = t.mic_chunks.front();
            // Whole 16-bit samples, never more than the packet holds.
            const size_t n = std::min<size_t>(chunk.size(), d.length) & ~size_t{1};
            data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
            d.actual_length = static_cast<uint32_t>(n);
            d.status = 0;
            t.mic_chunks.pop_front();
        }
        usbip_header r = reply_to(u.kernel, 0, static_cast<uint32_t>(data.size()));
        r.number_of_packets = u.kernel.number_of_packets;
        to_kernel(out, r, data, packets);
        detail(t, out, "bus: microphone request %u completed with %zu bytes", u.kernel.seqnum, data.size());
        t.microphone.pop_front();
    }
    if (t.microphone.empty() || t.mic_request)
        return;
    // One device request of ten packets the size of the kernel's.
    const microphone_urb& u = t.microphone.front();
    const uint32_t each = u.packets.front().length;
    const uint32_t seq = take_device_seq(t);
    usbip_header h = u.kernel;
    h.seqnum = seq;
    h.transfer_buffer_length = each * kGroupPackets;
    h.start_frame = 0;
    h.number_of_packets = kGroupPackets;
    h.setup = {};
    std::vector<usbip_iso_packet_descriptor> packets;
    for (uint32_t i = 0; i < kGroupPackets; ++i)
        packets.push_back({i * each, each, 0, 0});
    to_device(out, h, {}, packets);
    t.mic_request = seq;
    t.mic_request_length = h.transfer_buffer_length;
    detail(t, out, "bus: microphone device request %u of %u bytes", seq, h.transfer_buffer_length);
}

void microphone_reply(bus_translation& t, const usbip_header& r, std::span<const uint8_t> packet,
                      translation_output& out)
{
    const uint32_t seq = r.seqnum;
    t.mic_request.reset();
    const uint64_t want =
        USBIP_HEADER_SIZE + uint64_t{r.actual_length()} + USBIP_ISO_DESC_COUNT * USBIP_ISO_DESC_SIZE;
    if (r.direction != 1 || r.actual_length() > t.mic_request_length || packet.size() != want) {
        misfit(t, seq, "microphone reply of the wrong size", out);
    } else {
        // Split into ten packets of whole samples; the remainder of an odd count is dropped.
        const auto audio = packet.subspan(USBIP_HEADER_SIZE, r.actual_length());
        const size_t samples = audio.size() / 2;
        size_t at = 0;
        for (size_t i = 0; i < USBIP_ISO_DESC_COUNT; ++i) {
            const size_t end = samples * (i + 1) / USBIP_ISO_DESC_COUNT * 2;
            t.mic_chunks.emplace_back(audio.begin() + static_cast<ptrdiff_t>(at),
                                      audio.begin() + static_cast<ptrdiff_t>(end));
            at = end;
        }
    }
    complete_microphone(t, out);
}

// The kernel has taken back its last microphone request: the stream stops. The device's open request
// is cancelled and what is left of its audio dropped, so a new stream starts with fresh audio.
void stop_microphone(bus_translation& t, const usbip_header& unlink, translation_output& out)
{
    t.mic_chunks.clear();
    if (!t.mic_request)
        return;
    usbip_header h = unlink;
    h.seqnum = take_device_seq(t);
    h.set_unlink_seqnum(*t.mic_request);
    to_device(out, h);
    detail(t, out, "bus: microphone device request %u cancelled", *t.mic_request);
    t.mic_request.reset();
}

void microphone_in(bus_translation& t, const kernel_request& req, translation_output& out)
{
    t.microphone.push_back({req.header, req.packets});
    complete_microphone(t, out);
}

// --- Requests the device holds.

bool is_set_configuration(const usbip_header& h)
{
    return h.ep == 0 && h.setup[0] == 0x00 && h.setup[1] == kSetConfiguration;
}

bool is_set_interface(const usbip_header& h)
{
    return h.ep == 0 && h.setup[0] == 0x01 && h.setup[1] == kSetInterface;
}

void pass_on(bus_translation& t, const kernel_request& req, translation_output& out)
{
    const uint32_t seq = take_device_seq(t);
    usbip_header h = req.header;
    h.seqnum = seq;
    t.passed[seq] = {req.header, 0};
    to_device(out, h, req.data);
}

void unlink_in(bus_translation& t, const usbip_header& unlink, translation_output& out)
{
    const uint32_t target = unlink.unlink_seqnum();
    for (speaker_urb& u : t.speaker) {
        if (u.kernel.seqnum == target && !u.unlinked) {
            u.unlinked = true;
            unlink_answer(t, unlink, out);
            // The stream stops: what it left in the partial group goes to the device now.
            flush_speaker_group(t, out);
            return;
        }
    }
    const auto mic = std::find_if(t.microphone.begin(), t.microphone.end(),
                                  [target](const microphone_urb& u) { return u.kernel.seqnum == target; });
    if (mic != t.microphone.end()) {
        t.microphone.erase(mic);
        unlink_answer(t, unlink, out);
        if (t.microphone.empty())
            stop_microphone(t, unlink, out);
        return;
    }
    for (const auto& [seq, p] : t.passed) {
        // Only a submission can be unlinked (a passed unlink has a kernel seqnum too).
        if (p.kernel.command == CMD_SUBMIT && p.kernel.seqnum == target) {
            name_once(t, translation_kind::unlink_passed, out);
            const uint32_t useq = take_device_seq(t);
            usbip_header h = unlink;
            h.seqnum = useq;
            h.set_unlink_seqnum(seq);
            t.passed[useq] = {unlink, seq};
            to_device(out, h);
            detail(t, out, "bus: unlink %u of %u passed on as %u", unlink.seqnum, target, useq);
            return;
        }
    }
    // Answered already (or dropped as a misfit): the kernel gives back what it still has.
    unlink_answer(t, unlink, out);
}

void passed_reply(bus_translation& t, const usbip_header& r, std::span<const uint8_t> packet,
                  std::map<uint32_t, passed_request>::iterator it, translation_output& out)
{
    const passed_request p = it->second;
    t.passed.erase(it);
    const int32_t status = r.status();
    if (p.kernel.command == CMD_UNLINK) {
        if (r.command != RET_UNLINK || packet.size() != USBIP_HEADER_SIZE ||
            (status != 0 && status != kStatusConnReset)) {
            misfit(t, r.seqnum, "not an unlink's answer", out);
            return;
        }
        // A request the device never answered was cancelled, whatever the device says: replies
        // come in order, so an answer sent before this one has been seen.
        const bool never_answered = t.passed.erase(p.target) != 0;
        to_kernel(out, reply_to(p.kernel, never_answered ? kStatusConnReset : status, 0));
        return;
    }
    const bool in = p.kernel.direction == 1;
    const char* why = nullptr;
    if (r.command != RET_SUBMIT)
        why = "not a submission's answer";
    else if (status != 0 && status != kStatusStall)
        why = "unknown status";
    else if (r.actual_length() > p.kernel.transfer_buffer_length)
        why = "longer than the request";
    else if (!in && r.actual_length() != 0)
        why = "data for an OUT request";
    else if (packet.size() != USBIP_HEADER_SIZE + uint64_t{r.actual_length()})
        why = "size differs from its actual_length";
    if (why != nullptr) {
        misfit(t, r.seqnum, why, out);
        return;
    }
    to_kernel(out, reply_to(p.kernel, status, r.actual_length()), packet.subspan(USBIP_HEADER_SIZE));
}

}  // namespace

bool speaker_group_waiting(const bus_translation& t)
{
    return !t.partial.lengths.empty();
}

bool speaker_group_due(const bus_translation& t)
{
    return speaker_group_waiting(t) && std::none_of(t.speaker.begin(), t.speaker.end(), [&t](const speaker_urb& u) {
               return u.last_group < t.partial.id;
           });
}

void kernel_request_in(bus_translation& t, const kernel_request& req, translation_output& out)
{
    const usbip_header& h = req.header;
    if (h.command == CMD_UNLINK) {
        unlink_in(t, h, out);
        return;
    }
    if (is_iso(h)) {
        if (h.direction == 0)
            speaker_in(t, req, out);
        else
            microphone_in(t, req, out);
        return;
    }
    if (is_set_configuration(h)) {
        name_once(t, translation_kind::set_configuration, out);
        detail(t, out, "bus: SET_CONFIGURATION %u answered", h.setup[2]);
        to_kernel(out, reply_to(h, 0, 0));
        return;
    }
    // A streaming interface changes: what the speaker left in the partial group goes first, while
    // the device still plays.
    if (is_set_interface(h))
        flush_speaker_group(t, out);
    pass_on(t, req, out);
}

void show_device(bus_translation& t, const kernel_request& req, translation_output& out)
{
    if (t.shown.size() >= kMaxShown)
        return;
    const uint32_t seq = take_device_seq(t);
    usbip_header h = req.header;
    h.seqnum = seq;
    t.shown.insert(seq);
    to_device(out, h, req.data);
}

void device_reply_in(bus_translation& t, std::span<const uint8_t> packet, translation_output& out)
{
    if (packet.size() < USBIP_HEADER_SIZE) {
        misfit(t, 0, "shorter than a header", out);
        return;
    }
    const usbip_header r = decode_usbip_header(packet.first<USBIP_HEADER_SIZE>(), usbip_byte_order::little);
    if (t.shown.erase(r.seqnum) != 0)
        return;
    if (const auto it = t.passed.find(r.seqnum); it != t.passed.end()) {
        passed_reply(t, r, packet, it, out);
        return;
    }
    if (const auto it = t.groups_sent.find(r.seqnum); it != t.groups_sent.end()) {
        const uint64_t group = it->second;
        t.groups_sent.erase(it);
        if (r.command != RET_SUBMIT || r.direction != 0 || r.actual_length() != 0 ||
            packet.size() != USBIP_HEADER_SIZE + USBIP_ISO_DESC_COUNT * USBIP_ISO_DESC_SIZE) {
            // Its requests wait for the next group's acknowledgement, which completes them too.
            misfit(t, r.seqnum, "not a speaker acknowledgement", out);
            return;
        }
        complete_speaker(t, group, out);
        return;
    }
    if (t.mic_request && *t.mic_request == r.seqnum && r.command == RET_SUBMIT) {
        microphone_reply(t, r, packet, out);
        return;
    }
    name_once(t, translation_kind::stale_reply, out);
    ++t.stale;
    detail(t, out, "bus: reply to device request %u dropped: no longer open", r.seqnum);
}

}  // namespace vbusd
