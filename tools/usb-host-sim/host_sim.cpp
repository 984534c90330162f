#include "host_sim.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>

#include "platform/bus/packet_socket.h"
#include "platform/bus/unix_bus_protocol.h"
#include "stamp.h"
#include "tone.h"

namespace usbsim {

namespace bus = platform::bus;
using bus::UniqueFd;

namespace {

enum : uint32_t {
    CMD_SUBMIT = 1,
    CMD_UNLINK = 2,
    RET_SUBMIT = 3,
    RET_UNLINK = 4,
};

constexpr size_t kHeader = 48;
constexpr size_t kIsoDescriptor = 16;
constexpr uint32_t kIsoPackets = 10;  // ten 1 ms packets per request
constexpr uint32_t kUrbIsoAsap = 0x0002;
constexpr uint32_t kInterruptBuffer = 64;
constexpr int32_t kEconnreset = -104;
constexpr size_t kMicTailSamples = 4800;  // the last 100 ms at 48 kHz
constexpr size_t kMaxPacket = 256 * 1024;

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One USB/IP header: ten words and the setup bytes.
struct urb {
    std::array<uint32_t, 10> w{};
    std::array<uint8_t, 8> setup{};
};

void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Requests travel with network-order words; replies come back little-endian.
urb decode_reply(std::span<const uint8_t> p)
{
    urb u;
    for (size_t i = 0; i < 10; ++i)
        u.w[i] = bus::get_le32(p, i * 4);
    std::copy_n(p.begin() + 40, 8, u.setup.begin());
    return u;
}

enum class kind : uint8_t { control, iso_out, iso_in, interrupt_in, unlink };

struct open_request {
    kind k = kind::control;
    uint32_t length = 0;
    uint32_t ep = 0;
    uint32_t direction = 0;
    uint32_t target = 0;  // an unlink's request
    std::string what;
};

struct stream {
    const alt_setting* alt = nullptr;
    bool in = false;
    uint32_t ep = 0;
    uint32_t length = 0;
    uint32_t rate = 0;
    uint32_t target = 0;
    uint32_t completed = 0;
    bool active = false;
    std::set<uint32_t> outstanding;
    double phase = 0;
    int64_t started = 0;
    int64_t last_progress = 0;
    std::optional<uint32_t> sound_from;  // the microphone: completed requests before its first sound
};

std::string hex(std::span<const uint8_t> b)
{
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char e[8];
                std::snprintf(e, sizeof e, "\\u%04x", c);
                out += e;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

}  // namespace

struct host_sim::impl {
    impl(sim_options opt, sim_report& rep, std::function<void(const std::string&)>& ev)
        : o(std::move(opt)), r(rep), on_event(ev)
    {
        rx.resize(kMaxPacket);
        if (!o.stamps_path.empty())
            stamps.open(o.stamps_path);
    }

    sim_options o;
    sim_report& r;
    std::function<void(const std::string&)>& on_event;

    UniqueFd listen_fd;
    UniqueFd stop_fd;
    struct conn {
        UniqueFd fd;
        bool handle = false;
    };
    std::vector<conn> conns;
    UniqueFd data;
    bool handle_open = false;
    bool stopping = false;
    int64_t deadline = 0;

    // The plugged device.
    int port = 0;
    uint32_t devid = 0;
    uint16_t plug_vendor = 0, plug_product = 0;
    uint32_t generation = 0;  // plug-ins so far
    bool session_pending = false;

    // The host's view of it.
    uint32_t seq = 0;
    std::map<uint32_t, open_request> open;
    std::set<uint32_t> given_up;
    std::map<uint32_t, std::vector<uint8_t>> answers;
    device_model model;
    stream out, in;
    bool releasing = false;
    uint32_t hid_reports_this_session = 0;
    std::vector<int16_t> mic_tail;
    uint32_t mic_rate = 0;
    std::vector<uint8_t> rx;
    stamp_log stamps;
    uint16_t speaker_stamp = 0;
    size_t next_gap = 0;      // the coming one of o.in_gaps
    bool gap_holding = false;  // no new microphone request until the gap is over
    int64_t gap_end_ns = 0;    // 0: requests of the microphone are still outstanding

    mutable std::mutex done_lock;
    mutable std::condition_variable done_cv;
    uint32_t sessions_done = 0;

    void event(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        if (on_event)
            on_event(line);
    }

    void protocol_error(const std::string& what)
    {
        event("error: %s", what.c_str());
        if (r.protocol_errors.size() < 100)
            r.protocol_errors.push_back(what);
    }

    bool live(uint32_t gen) const { return port != 0 && generation == gen && !stopping; }

    // --- The bus driver.

    void answer(int fd, uint32_t type, uint32_t status, std::span<const uint8_t> payload = {}, int pass_fd = -1)
    {
        const std::vector<uint8_t> m = bus::bus_message(type | bus::kBusAnswerBit, status, payload);
        if (!bus::packet_send(fd, m, bus::kPacketIoTimeoutMs, pass_fd))
            event("bus: answer not delivered");
    }

    void unplug(const char* why)
    {
        size_t dropped = 0;
        for (const auto& [s, req] : open)
            if (req.k != kind::unlink)
                ++dropped;
        r.dropped_at_unplug += dropped;
        open.clear();
        answers.clear();
        out.active = in.active = false;
        event("bus: port %d unplugged (%s), %zu open requests dropped", port, why, dropped);
        port = 0;
        ++r.unplugs;
    }

    void close_handle()
    {
        if (port != 0)
            unplug("handle closed");
        data.reset();
        handle_open = false;
        event("bus: handle closed");
    }

    void control_code(int fd, uint32_t code, std::span<const uint8_t> input)
    {
        const uint32_t type = bus::kBusControl;
        switch (code) {
        case bus::kBusCtlPortStatus: {
            std::vector<uint8_t> ports(bus::kBusPortCount, 0);
            ports[0] = 1;  // no port
            for (uint8_t p : o.busy_ports)
                if (p < ports.size())
                    ports[p] = 1;
            if (port != 0)
                ports[static_cast<size_t>(port)] = 1;
            answer(fd, type, 0, ports);
            return;
        }
        case bus::kBusCtlPlugIn: {
            if (input.size() != bus::kBusPlugInRecordSize) {
                protocol_error("plug-in record of " + std::to_string(input.size()) + " bytes");
                answer(fd, type, 87);
                return;
            }
            const int p = static_cast<int8_t>(input[15]);
            const bool busy = p <= 0 || p >= static_cast<int>(bus::kBusPortCount) || port != 0 ||
                              std::count(o.busy_ports.begin(), o.busy_ports.end(), p) > 0;
            if (busy) {
                protocol_error("plug-in into unusable port " + std::to_string(p));
                answer(fd, type, 87);
                return;
            }
            port = p;
            devid = bus::get_le32(input, 0);
            plug_vendor = static_cast<uint16_t>(input[4] | input[5] << 8);
            plug_product = static_cast<uint16_t>(input[6] | input[7] << 8);
            r.port = p;
            ++r.plug_ins;
            ++generation;
            session_pending = true;
            event("bus: plug-in port %d devid 0x%08x vendor %04x product %04x bcd %04x speed %u interfaces %u "
                  "class %u/%u/%u",
                  p, devid, plug_vendor, plug_product, input[8] | input[9] << 8, input[10], input[11], input[12],
                  input[13], input[14]);
            answer(fd, type, 0);
            return;
        }
        case bus::kBusCtlUnplug:
            if (input.size() != bus::kBusUnplugRecordSize || input[1] != 0 || input[2] != 0 || input[3] != 0 ||
                port == 0 || input[0] != port) {
                protocol_error("unplug of port " + std::to_string(input.empty() ? -1 : input[0]) + " refused");
                answer(fd, type, 87);
                return;
            }
            unplug("unplug request");
            answer(fd, type, 0);
            return;
        default:
            protocol_error("unknown control code " + std::to_string(code));
            answer(fd, type, 50);
        }
    }

    void control_message(conn& c, std::span<const uint8_t> m)
    {
        const auto h = bus::decode_bus_header(m);
        if (!h) {
            protocol_error("malformed bus message of " + std::to_string(m.size()) + " bytes");
            return;
        }
        const auto payload = m.subspan(bus::kBusHeaderSize);
        switch (h->type) {
        case bus::kBusQuery: {
            std::vector<uint8_t> p(o.interface_class.begin(), o.interface_class.end());
            p.push_back(0);
            for (const std::string& id : o.hardware_ids) {
                p.insert(p.end(), id.begin(), id.end());
                p.push_back(0);
            }
            p.push_back(0);
            answer(c.fd.get(), h->type, 0, p);
            return;
        }
        case bus::kBusOpen: {
            if (handle_open) {
                event("bus: open refused, the device is open");
                answer(c.fd.get(), h->type, 5);
                return;
            }
            UniqueFd mine, theirs;
            if (!bus::packet_pair(mine, theirs)) {
                answer(c.fd.get(), h->type, 8);
                return;
            }
            data = std::move(mine);
            c.handle = true;
            handle_open = true;
            event("bus: handle opened");
            answer(c.fd.get(), h->type, 0, {}, theirs.get());
            return;
        }
        case bus::kBusControl:
            if (!c.handle) {
                answer(c.fd.get(), h->type, 6);
                return;
            }
            control_code(c.fd.get(), h->value, payload);
            return;
        default:
            protocol_error("unknown bus message type " + std::to_string(h->type));
            answer(c.fd.get(), h->type, 50);
        }
    }

    // --- The host's requests.

    uint32_t send(urb u, std::span<const uint8_t> out_data, uint32_t iso_packets, open_request req)
    {
        if (!data.valid() || port == 0)
            return 0;
        u.w[1] = ++seq;
        u.w[2] = devid;
        std::vector<uint8_t> p;
        p.reserve(kHeader + out_data.size() + iso_packets * kIsoDescriptor);
        for (uint32_t w : u.w)
            put_be32(p, w);
        p.insert(p.end(), u.setup.begin(), u.setup.end());
        p.insert(p.end(), out_data.begin(), out_data.end());
        const uint32_t each = iso_packets != 0 ? u.w[6] / iso_packets : 0;
        for (uint32_t i = 0; i < iso_packets; ++i) {
            put_be32(p, i * each);
            put_be32(p, each);
            put_be32(p, 0);
            put_be32(p, 0);
        }
        if (!bus::packet_send(data.get(), p, bus::kPacketIoTimeoutMs)) {
            protocol_error("request " + req.what + " could not be sent");
            return 0;
        }
        open[u.w[1]] = std::move(req);
        return u.w[1];
    }

    std::optional<std::vector<uint8_t>> control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                                uint16_t length, std::span<const uint8_t> out_data, const char* what)
    {
        const uint32_t gen = generation;
        if (!live(gen))
            return std::nullopt;
        urb u;
        u.w[0] = CMD_SUBMIT;
        u.w[3] = (type & 0x80) != 0 ? 1 : 0;
        u.w[6] = length;
        u.setup = {type,
                   request,
                   static_cast<uint8_t>(value),
                   static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(index),
                   static_cast<uint8_t>(index >> 8),
                   static_cast<uint8_t>(length),
                   static_cast<uint8_t>(length >> 8)};
        ++r.control_requests;
        const uint32_t s = send(u, u.w[3] == 0 ? out_data : std::span<const uint8_t>{}, 0,
                                {kind::control, length, 0, u.w[3], 0, what});
        if (s == 0)
            return std::nullopt;
        const int64_t until = now_ms() + o.reply_timeout_ms;
        while (live(gen) && answers.count(s) == 0 && now_ms() < until)
            pump(static_cast<int>(std::max<int64_t>(1, until - now_ms())));
        const auto it = answers.find(s);
        if (it == answers.end()) {
            if (live(gen)) {
                ++r.unanswered;
                open.erase(s);
                given_up.insert(s);
                event("host: no reply to %s", what);
            }
            return std::nullopt;
        }
        std::vector<uint8_t> got = std::move(it->second);
        answers.erase(it);
        event("host: %s -> %zu bytes", what, got.size());
        return got;
    }

    void bus_completes(const char* what, uint16_t value)
    {
        event("bus: %s %u completed by the bus", what, value);
    }

    void submit_interrupt()
    {
        if (!model.hid_in)
            return;
        urb u;
        u.w[0] = CMD_SUBMIT;
        u.w[3] = 1;
        u.w[4] = model.hid_in->address & 0x0F;
        u.w[6] = kInterruptBuffer;
        u.w[9] = model.hid_in->interval;
        send(u, {}, 0, {kind::interrupt_in, kInterruptBuffer, u.w[4], 1, 0, "interrupt IN"});
    }

    void submit_iso(stream& s)
    {
        urb u;
        u.w[0] = CMD_SUBMIT;
        u.w[3] = s.in ? 1 : 0;
        u.w[4] = s.ep;
        u.w[5] = kUrbIsoAsap;
        u.w[6] = s.length;
        u.w[8] = kIsoPackets;
        u.w[9] = 1;
        std::vector<uint8_t> audio;
        if (!s.in) {
            audio.resize(s.length);
            tone_fill(audio, o.tone_hz, s.rate, 8000, &s.phase);
            if (stamps.is_open()) {
                stamp_put(audio, speaker_stamp, false);
                stamps.note("spk_submit", speaker_stamp++, stamp_clock_ns());
            }
        }
        const uint32_t id = send(u, audio, kIsoPackets,
                                 {s.in ? kind::iso_in : kind::iso_out, s.length, s.ep, u.w[3], 0,
                                  s.in ? "iso IN" : "iso OUT"});
        if (id != 0)
            s.outstanding.insert(id);
    }

    void unlink(uint32_t target)
    {
        const auto it = open.find(target);
        if (it == open.end())
            return;
        urb u;
        u.w[0] = CMD_UNLINK;
        u.w[3] = it->second.direction;
        u.w[4] = it->second.ep;
        u.w[5] = target;
        ++r.unlinks;
        send(u, {}, 0, {kind::unlink, 0, it->second.ep, it->second.direction, target, "unlink"});
    }

    // The completed requests after which the stream is done. The microphone counts its requests
    // from its first sound: its audio starts with the phone's, which may come late on a loaded
    // machine. One still silent after the start bound counts from its start.
    uint64_t done_at(const stream& s) const
    {
        if (!s.in || s.sound_from)
            return uint64_t{s.sound_from.value_or(0)} + s.target;
        return now_ms() - s.started > o.start_timeout_ms ? s.target : UINT64_MAX - o.window;
    }

    void refill(stream& s)
    {
        if (s.in && gap_holding)
            return;
        while (s.active && live(generation) && s.outstanding.size() < o.window && s.completed + s.outstanding.size() < done_at(s) + o.window)
            submit_iso(s);
    }

    // --- Replies.

    void reply(std::span<const uint8_t> p)
    {
        if (port == 0)
            return;  // the bus forgot the device's requests at the unplug
        if (p.size() < kHeader) {
            protocol_error("reply of " + std::to_string(p.size()) + " bytes");
            return;
        }
        const urb u = decode_reply(p);
        const uint32_t s = u.w[1];
        if (u.w[0] == RET_UNLINK) {
            unlink_reply(s, static_cast<int32_t>(u.w[5]));
            return;
        }
        if (u.w[0] != RET_SUBMIT) {
            protocol_error("reply command " + std::to_string(u.w[0]));
            return;
        }
        const auto it = open.find(s);
        if (it == open.end()) {
            if (given_up.count(s) == 0)
                protocol_error("reply for seq " + std::to_string(s) + ", which is not open");
            return;
        }
        open_request req = std::move(it->second);
        open.erase(it);
        const uint32_t actual = u.w[6];
        if (static_cast<int32_t>(u.w[5]) != 0)
            protocol_error(req.what + " completed with status " + std::to_string(static_cast<int32_t>(u.w[5])));
        const bool iso = req.k == kind::iso_in || req.k == kind::iso_out;
        const size_t data_len = req.k == kind::iso_out ? 0 : actual;
        const size_t want = kHeader + data_len + (iso ? kIsoPackets * kIsoDescriptor : 0);
        if (actual > req.length || p.size() != want) {
            protocol_error(req.what + " seq " + std::to_string(s) + ": reply of " + std::to_string(p.size()) +
                           " bytes, actual_length " + std::to_string(actual));
            if (req.k == kind::control)
                answers[s] = {};
            return;
        }
        const auto payload = p.subspan(kHeader, data_len);
        switch (req.k) {
        case kind::control:
            answers[s].assign(payload.begin(), payload.end());
            return;
        case kind::iso_out:
            ++r.iso_out_requests;
            progress(out, s);
            return;
        case kind::iso_in:
            r.iso_in_bytes += actual;
            if (stamps.is_open())
                stamps.note("mic_recv", stamp_get(payload, false), stamp_clock_ns());
            if (!in.sound_from && std::any_of(payload.begin(), payload.end(), [](uint8_t b) { return b != 0; }))
                in.sound_from = in.completed;
            for (size_t i = 0; i + 1 < payload.size(); i += 2)
                mic_tail.push_back(static_cast<int16_t>(payload[i] | payload[i + 1] << 8));
            if (mic_tail.size() > kMicTailSamples)
                mic_tail.erase(mic_tail.begin(), mic_tail.end() - kMicTailSamples);
            progress(in, s);
            return;
        case kind::interrupt_in:
            interrupt_report(payload);
            if (!releasing)
                submit_interrupt();
            return;
        case kind::unlink:
            protocol_error("RET_SUBMIT for an unlink");
            return;
        }
    }

    void progress(stream& st, uint32_t s)
    {
        st.outstanding.erase(s);
        ++st.completed;
        st.last_progress = now_ms();
        if (st.in && next_gap < o.in_gaps.size() && st.completed >= o.in_gaps[next_gap].after)
            gap_holding = true;
        if (st.in && gap_holding && gap_end_ns == 0 && st.outstanding.empty()) {
            const int64_t now = stamp_clock_ns();
            gap_end_ns = now + int64_t{o.in_gaps[next_gap].ms} * 1'000'000;
            if (stamps.is_open())
                stamps.note("mic_gap", std::nullopt, now);
            event("host: no microphone request for %u ms", o.in_gaps[next_gap].ms);
        }
        refill(st);
    }

    // The end of a microphone gap that has begun; the time until it (ms, at most cap) otherwise.
    int gap_wait_ms(int cap)
    {
        if (gap_end_ns == 0)
            return cap;
        const int64_t now = stamp_clock_ns();
        if (now < gap_end_ns)
            return static_cast<int>(std::min<int64_t>(cap, (gap_end_ns - now + 999'999) / 1'000'000));
        if (stamps.is_open())
            stamps.note("mic_gap_end", std::nullopt, now);
        gap_holding = false;
        gap_end_ns = 0;
        ++next_gap;
        refill(in);
        return cap;
    }

    void interrupt_report(std::span<const uint8_t> report)
    {
        r.hid_reports.push_back(hex(report));
        ++hid_reports_this_session;
        event("host: input report %s", r.hid_reports.back().c_str());
        const bool declared = !report.empty() &&
                              std::count(model.reports.input_ids.begin(), model.reports.input_ids.end(), report[0]) > 0;
        if (!declared)
            protocol_error("input report " + hex(report) + " has no declared report id");
    }

    void unlink_reply(uint32_t s, int32_t status)
    {
        const auto it = open.find(s);
        if (it == open.end() || it->second.k != kind::unlink) {
            protocol_error("RET_UNLINK for seq " + std::to_string(s) + ", which is no open unlink");
            return;
        }
        const uint32_t target = it->second.target;
        open.erase(it);
        const bool still_open = open.count(target) != 0;
        if (status == kEconnreset && still_open) {
            open.erase(target);
        } else if (status == 0 && !still_open) {
            // answered before the unlink arrived
        } else {
            protocol_error("RET_UNLINK status " + std::to_string(status) + " for a request " +
                           (still_open ? "still open" : "already answered"));
            if (still_open) {
                open.erase(target);
                ++r.unanswered;
            }
        }
        out.outstanding.erase(target);
        in.outstanding.erase(target);
    }

    // --- The event loop.

    void pump(int timeout_ms)
    {
        if (deadline != 0 && now_ms() >= deadline)
            stopping = true;
        if (stopping)
            return;
        std::vector<pollfd> p = {{stop_fd.get(), POLLIN, 0}, {listen_fd.get(), POLLIN, 0}, {data.get(), POLLIN, 0}};
        for (const conn& c : conns)
            p.push_back({c.fd.get(), POLLIN, 0});
        if (deadline != 0)
            timeout_ms = static_cast<int>(std::clamp<int64_t>(deadline - now_ms(), 0, timeout_ms));
        const int n = ::poll(p.data(), p.size(), timeout_ms);
        if (n < 0) {
            if (errno != EINTR)
                stopping = true;
            return;
        }
        if (p[0].revents != 0) {
            stopping = true;
            return;
        }
        if (p[1].revents != 0) {
            for (UniqueFd c = bus::packet_accept(listen_fd.get()); c.valid(); c = bus::packet_accept(listen_fd.get()))
                conns.push_back({std::move(c), false});
        }
        if (p[2].revents != 0 && data.valid())
            drain_data();
        for (size_t i = 3; i < p.size(); ++i) {
            if (p[i].revents == 0)
                continue;
            conn& c = conns[i - 3];
            const auto got = bus::packet_receive(c.fd.get(), std::span<uint8_t>(rx).first(bus::kBusMaxControlMessage), 0);
            if (got.status == bus::PacketStatus::kPacket) {
                control_message(c, std::span<const uint8_t>(rx).first(got.bytes));
            } else if (got.status == bus::PacketStatus::kClosed || got.status == bus::PacketStatus::kFailed) {
                if (c.handle)
                    close_handle();
                c.fd.reset();
            } else if (got.status == bus::PacketStatus::kTruncated) {
                protocol_error("bus message of " + std::to_string(got.bytes) + " bytes");
            }
        }
        std::erase_if(conns, [](const conn& c) { return !c.fd.valid(); });
    }

    void drain_data()
    {
        for (;;) {
            const auto got = bus::packet_receive(data.get(), rx, 0);
            if (got.status == bus::PacketStatus::kPacket) {
                reply(std::span<const uint8_t>(rx).first(got.bytes));
                continue;
            }
            if (got.status == bus::PacketStatus::kTruncated) {
                protocol_error("reply of " + std::to_string(got.bytes) + " bytes is too long");
                continue;
            }
            return;
        }
    }

    // Pumps until done() or the time-out; false when the device went away or the host stops.
    template <class Done>
    bool pump_until(uint32_t gen, Done done, uint32_t timeout_ms)
    {
        const int64_t until = now_ms() + timeout_ms;
        while (live(gen) && !done() && now_ms() < until)
            pump(static_cast<int>(std::max<int64_t>(1, until - now_ms())));
        return live(gen) && done();
    }

    bool unlinks_open() const
    {
        return std::any_of(open.begin(), open.end(), [](const auto& e) { return e.second.k == kind::unlink; });
    }

    // --- One host session with the plugged device.

    void enumerate_strings(uint32_t gen, bool& complete)
    {
        const auto s0 = control(0x80, 6, 0x0300, 0, 255, {}, "GET_DESCRIPTOR string 0");
        if (!s0) {
            complete = false;
            return;
        }
        const auto langs = check_languages(*s0, r.descriptor_errors);
        const uint16_t lang = langs.empty() ? 0x0409 : langs[0];
        const std::array<std::pair<uint8_t, std::string*>, 3> wanted = {{
            {model.i_serial, &r.serial_string},
            {model.i_manufacturer, &r.manufacturer_string},
            {model.i_product, &r.product_string},
        }};
        for (const auto& [index, text] : wanted) {
            if (index == 0 || !live(gen))
                continue;
            const std::string what = "GET_DESCRIPTOR string " + std::to_string(index);
            const auto s = control(0x80, 6, static_cast<uint16_t>(0x0300 | index), lang, 255, {}, what.c_str());
            if (!s) {
                complete = false;
                continue;
            }
            *text = check_string(index, *s, r.descriptor_errors);
        }
    }

    bool enumerate(uint32_t gen)
    {
        model = device_model{};
        bool complete = true;
        const auto d8 = control(0x80, 6, 0x0100, 0, 8, {}, "GET_DESCRIPTOR device (8)");
        if (!d8)
            return false;
        check_device_prefix(*d8, r.descriptor_errors);
        bus_completes("SET_ADDRESS", static_cast<uint16_t>(port + 1));
        const auto d18 = control(0x80, 6, 0x0100, 0, 18, {}, "GET_DESCRIPTOR device");
        if (!d18)
            return false;
        check_device_descriptor(*d18, *d8, model, r.descriptor_errors);
        r.vendor = model.vendor;
        r.product = model.product;
        if (model.vendor != plug_vendor || model.product != plug_product)
            r.descriptor_errors.push_back("device descriptor ids differ from the plug-in record");
        const auto c9 = control(0x80, 6, 0x0200, 0, 9, {}, "GET_DESCRIPTOR configuration (9)");
        if (!c9)
            return false;
        const uint16_t total = check_config_header(*c9, r.descriptor_errors);
        if (total < 9)
            return false;
        const auto cfg = control(0x80, 6, 0x0200, 0, total, {}, "GET_DESCRIPTOR configuration");
        if (!cfg)
            return false;
        check_configuration(*cfg, total, model, r.descriptor_errors);
        r.interfaces = model.num_interfaces;
        if (model.has_iad && model.device_class != 0xEF)
            r.descriptor_warnings.push_back("interface association without the 0xEF/2/1 device class");
        enumerate_strings(gen, complete);
        if (!live(gen))
            return false;
        bus_completes("SET_CONFIGURATION", model.configuration_value);
        if (model.hid_interface >= 0) {
            const uint16_t len = model.hid_report_length != 0 ? model.hid_report_length : 255;
            const auto rep = control(0x81, 6, 0x2200, static_cast<uint16_t>(model.hid_interface), len, {},
                                     "GET_DESCRIPTOR HID report");
            if (!rep)
                return false;
            check_report_descriptor(*rep, model, r.descriptor_errors);
            const auto idle = control(0x21, 0x0A, 0, static_cast<uint16_t>(model.hid_interface), 0, {}, "SET_IDLE");
            complete = complete && idle && idle->empty();
        }
        return complete;
    }

    void feature_units()
    {
        const auto ac = static_cast<uint16_t>(std::max(model.audio_control_interface, 0));
        for (const feature_unit& fu : model.feature_units) {
            const auto index = static_cast<uint16_t>(fu.id << 8 | ac);
            const std::string unit = " unit " + std::to_string(fu.id);
            if ((fu.master_controls & 0x02) != 0) {
                // Signed, in 1/256 dB.
                std::array<int16_t, 4> v{};
                const std::array<std::pair<uint8_t, const char*>, 4> gets = {
                    {{0x82, "GET_MIN"}, {0x83, "GET_MAX"}, {0x84, "GET_RES"}, {0x81, "GET_CUR"}}};
                for (size_t i = 0; i < gets.size(); ++i) {
                    const std::string what = std::string(gets[i].second) + " volume" + unit;
                    const auto got = control(0xA1, gets[i].first, 0x0200, index, 2, {}, what.c_str());
                    if (got && got->size() == 2)
                        v[i] = static_cast<int16_t>((*got)[0] | (*got)[1] << 8);
                    else if (got)
                        protocol_error(what + " answered " + std::to_string(got->size()) + " bytes");
                }
                const auto [min, max, res, cur] = v;
                if (min > max || res <= 0 || cur < min || cur > max)
                    protocol_error("volume" + unit + ": min " + std::to_string(min) + " max " + std::to_string(max) +
                                   " res " + std::to_string(res) + " cur " + std::to_string(cur));
                const auto raw = static_cast<uint16_t>(cur);
                const std::array<uint8_t, 2> set = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8)};
                const std::string what = "SET_CUR volume" + unit;
                control(0x21, 0x01, 0x0200, index, 2, set, what.c_str());
            }
            if ((fu.master_controls & 0x01) != 0) {
                const std::string get = "GET_CUR mute" + unit;
                const auto got = control(0xA1, 0x81, 0x0100, index, 1, {}, get.c_str());
                const std::array<uint8_t, 1> set = {static_cast<uint8_t>(got && got->size() == 1 ? (*got)[0] : 0)};
                const std::string what = "SET_CUR mute" + unit;
                control(0x21, 0x01, 0x0100, index, 1, set, what.c_str());
            }
        }
    }

    void indicators()
    {
        for (const auto& [id, bits] : model.reports.output_bits) {
            std::vector<uint8_t> report(1 + bits / 8, 0);
            report[0] = id;
            if (report.size() > 1)
                report[1] = 1;
            const std::string what = "SET_REPORT output " + std::to_string(id);
            control(0x21, 0x09, static_cast<uint16_t>(0x0200 | id), static_cast<uint16_t>(model.hid_interface),
                    static_cast<uint16_t>(report.size()), report, what.c_str());
        }
    }

    void set_interface(const alt_setting* alt, uint8_t setting)
    {
        const std::string what = "SET_INTERFACE " + std::to_string(alt->number) + " alternate " + std::to_string(setting);
        control(0x01, 11, setting, alt->number, 0, {}, what.c_str());
    }

    void start_stream(stream& s, bool is_in, uint32_t target)
    {
        s = stream{};
        s.alt = model.streaming(is_in);
        if (s.alt == nullptr || s.alt->rates.empty() || target == 0)
            return;
        s.in = is_in;
        s.ep = s.alt->endpoints[0].address & 0x0F;
        s.rate = s.alt->rates[0];
        s.length = s.rate / 1000 * s.alt->channels * s.alt->subframe * kIsoPackets;
        s.target = target;
        if (is_in) {
            mic_rate = s.rate;
            mic_tail.clear();
            next_gap = 0;
            gap_holding = false;
            gap_end_ns = 0;
        }
        set_interface(s.alt, s.alt->alternate);
        s.active = true;
        s.started = s.last_progress = now_ms();
        event("host: %s stream started, %u bytes per request", is_in ? "microphone" : "speaker", s.length);
        refill(s);
    }

    void stop_stream(stream& s, const char* why)
    {
        if (!s.active)
            return;
        s.active = false;
        event("host: %s stream stops (%s) after %u requests", s.in ? "microphone" : "speaker", why, s.completed);
        set_interface(s.alt, 0);
        for (uint32_t id : std::set<uint32_t>(s.outstanding))
            unlink(id);
    }

    void run_session()
    {
        const uint32_t gen = generation;
        releasing = false;
        hid_reports_this_session = 0;
        event("host: enumerating the device on port %d", port);
        const bool enumerated = enumerate(gen);
        if (!live(gen))
            return;
        if (enumerated)
            r.enumerated = true;
        event("host: enumeration %s", enumerated ? "complete" : "incomplete");
        feature_units();
        if (model.hid_interface >= 0)
            indicators();
        for (uint32_t i = 0; i < o.interrupt_requests && live(gen); ++i)
            submit_interrupt();

        start_stream(out, false, o.out_requests);
        start_stream(in, true, o.in_requests);
        while (live(gen) && (out.active || in.active)) {
            pump(gap_wait_ms(20));
            for (stream* s : {&out, &in}) {
                if (!s->active)
                    continue;
                if (s->completed >= done_at(*s))
                    stop_stream(*s, "done");
                else if (now_ms() - s->last_progress > (s->completed == 0 ? o.start_timeout_ms : o.reply_timeout_ms))
                    stop_stream(*s, "stalled");
            }
        }
        pump_until(gen, [this] { return !unlinks_open(); }, o.reply_timeout_ms);
        pump_until(gen, [this] { return hid_reports_this_session >= o.await_hid_reports; }, o.reply_timeout_ms);

        // Let go of the device: its pending interrupt requests are cancelled.
        releasing = true;
        std::vector<uint32_t> pending;
        for (const auto& [s, req] : open)
            if (req.k == kind::interrupt_in)
                pending.push_back(s);
        for (uint32_t s : pending)
            unlink(s);
        if (!pump_until(gen, [this] { return !unlinks_open(); }, o.reply_timeout_ms))
            return;
        ++r.sessions_completed;
        event("host: session complete");
        std::lock_guard lock(done_lock);
        ++sessions_done;
        done_cv.notify_all();
    }

    void finish()
    {
        uint64_t drained;
        [[maybe_unused]] const auto n = ::read(stop_fd.get(), &drained, sizeof drained);
        stopping = false;
        deadline = 0;
        if (port != 0) {
            // No new requests from here on: the host only cancels what it has open.
            releasing = true;
            out.active = in.active = false;
            std::vector<uint32_t> pending;
            for (const auto& [s, req] : open)
                if (req.k != kind::unlink && req.k != kind::control)
                    pending.push_back(s);
            for (uint32_t s : pending)
                unlink(s);
            const uint32_t gen = generation;
            const int64_t until = now_ms() + o.reply_timeout_ms;
            while (port != 0 && generation == gen && unlinks_open() && now_ms() < until)
                pump(static_cast<int>(std::max<int64_t>(1, until - now_ms())));
        }
        for (const auto& [s, req] : open)
            event("host: %s seq %u left without reply", req.what.c_str(), s);
        r.unanswered += open.size();
        r.mic_tone_hz = dominant_frequency(mic_tail, mic_rate);
        event("host: done");
    }
};

host_sim::host_sim(sim_options options)
    : impl_(std::make_unique<impl>(std::move(options), report_, on_event))
{
    on_event = [](const std::string& line) { std::cout << line << std::endl; };
}

host_sim::~host_sim()
{
    if (impl_->listen_fd.valid())
        ::unlink(impl_->o.socket_path.c_str());
}

bool host_sim::listen()
{
    impl_->stop_fd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    impl_->listen_fd = bus::packet_listen(impl_->o.socket_path);
    if (!impl_->listen_fd.valid() || !impl_->stop_fd.valid()) {
        impl_->event("cannot listen at %s: %s", impl_->o.socket_path.c_str(), std::strerror(errno));
        return false;
    }
    impl_->event("bus: listening at %s", impl_->o.socket_path.c_str());
    return true;
}

void host_sim::run()
{
    impl& s = *impl_;
    if (s.o.duration_s != 0)
        s.deadline = now_ms() + int64_t{s.o.duration_s} * 1000;
    while (!s.stopping) {
        s.pump(100);
        if (s.session_pending && s.port != 0 && !s.stopping) {
            s.session_pending = false;
            s.run_session();
        }
    }
    s.finish();
}

void host_sim::stop()
{
    const uint64_t one = 1;
    if (impl_->stop_fd.valid())
        [[maybe_unused]] const auto n = ::write(impl_->stop_fd.get(), &one, sizeof one);
}

bool host_sim::wait_sessions(uint32_t n, uint32_t timeout_ms) const
{
    std::unique_lock lock(impl_->done_lock);
    return impl_->done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return impl_->sessions_done >= n; });
}

std::string host_sim::report_json() const
{
    const sim_report& r = report_;
    auto list = [](const std::vector<std::string>& v) {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); ++i)
            s += (i != 0 ? "," : "") + json_string(v[i]);
        return s + "]";
    };
    char ids[64];
    std::snprintf(ids, sizeof ids, "\"vendor\":\"0x%04x\",\"product\":\"0x%04x\"", r.vendor, r.product);
    std::string j = "{";
    j += std::string("\"enumerated\":") + (r.enumerated ? "true" : "false");
    j += std::string(",") + ids;
    j += ",\"product_string\":" + json_string(r.product_string);
    j += ",\"manufacturer_string\":" + json_string(r.manufacturer_string);
    j += ",\"serial_string\":" + json_string(r.serial_string);
    j += ",\"interfaces\":" + std::to_string(r.interfaces);
    j += ",\"descriptor_errors\":" + list(r.descriptor_errors);
    j += ",\"descriptor_warnings\":" + list(r.descriptor_warnings);
    j += ",\"protocol_errors\":" + list(r.protocol_errors);
    j += ",\"hid_reports\":" + list(r.hid_reports);
    j += ",\"iso_out_requests\":" + std::to_string(r.iso_out_requests);
    j += ",\"iso_in_bytes\":" + std::to_string(r.iso_in_bytes);
    j += ",\"mic_tone_hz\":" + std::to_string(r.mic_tone_hz);
    j += ",\"unanswered\":" + std::to_string(r.unanswered);
    j += ",\"control_requests\":" + std::to_string(r.control_requests);
    j += ",\"unlinks\":" + std::to_string(r.unlinks);
    j += ",\"dropped_at_unplug\":" + std::to_string(r.dropped_at_unplug);
    j += ",\"plug_ins\":" + std::to_string(r.plug_ins);
    j += ",\"unplugs\":" + std::to_string(r.unplugs);
    j += ",\"sessions_completed\":" + std::to_string(r.sessions_completed);
    j += ",\"port\":" + std::to_string(r.port);
    return j + "}";
}

}  // namespace usbsim
