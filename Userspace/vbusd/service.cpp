#include "vbusd/service.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/bus/bus.h"
#include "platform/bus/packet_socket.h"
#include "platform/bus/unix_bus_protocol.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "vbusd/conn_limits.h"
#include "vbusd/descriptor_read.h"
#include "vbusd/device_gate.h"
#include "vbusd/kernel_stream.h"
#include "vbusd/listen_socket.h"
#include "vbusd/outbox.h"
#include "vbusd/translation.h"

namespace vbusd {

namespace bus = platform::bus;
using bus::UniqueFd;

namespace {

// Largest device reply: a control reply of 64 KiB, or an isochronous one with its descriptors.
constexpr size_t kDeviceReplyMax = 1 << 20;
// Requests kept for a device that has not read them: 2.5 s of audio and more, yet bounded.
constexpr size_t kDeviceOutboxMostPackets = 256;
// The kernel reads its stream at once; a stream that stays full this long is broken.
constexpr int64_t kKernelWriteTimeoutMs = 5000;
constexpr uint64_t kRefusalLinesInFull = 10;

struct control_conn {
    UniqueFd fd;
    bool handle = false;
    uid_t uid = 0;
    outbox out;        // answers the client has not taken yet
    bool drop = false; // closed by the loop once the current message is done
};

// The first few lines, then one in a thousand: a busy peer cannot flood the log.
bool worth_a_line(uint64_t count)
{
    return count <= kRefusalLinesInFull || count % 1000 == 0;
}

struct attached_device {
    int bus_port = 0;        // the port the client plugged into
    uint32_t vhci_port = 0;  // the controller's port behind it
    UniqueFd kernel;         // invalid once the kernel has dropped the device
    kernel_stream stream;
    bus_translation translation;
    device_gate gate;
    int64_t last_speaker_ms = 0;
};

// A plug-in whose answer waits for the read of the device's descriptors.
struct pending_plug_in {
    int answer_fd = -1;  // the handle's control connection
    int bus_port = 0;
    uint32_t devid = 0;
    uint32_t speed = 0;
    descriptor_read read;
    int64_t deadline_ms = 0;
};

}  // namespace

struct bus_service {
    service_options o;
    VhciController* vhci = nullptr;
    UniqueFd listen_fd;
    bool listen_inherited = false;  // the service manager's socket stays where it is
    UniqueFd stop_fd;  // wakes the loop for one of the two requests below
    std::atomic<bool> stopping{false};
    std::atomic<bool> leaving{false};
    bool leaving_told = false;
    std::vector<control_conn> conns;
    UniqueFd data;  // the handle's data connection, our end
    outbox data_out = outbox{{}, kDeviceOutboxMostPackets};  // requests the device has not taken yet
    std::optional<attached_device> device;
    std::optional<pending_plug_in> pending;
    std::vector<uint8_t> rx = std::vector<uint8_t>(kDeviceReplyMax);
    uint64_t refusals = 0;
    uint64_t limited = 0;  // connections refused or dropped for their number or their unread answers
    uint64_t lost_device_requests = 0;
    // Each translation is named once in the service's log, not once per plug-in.
    decltype(bus_translation::named) named{};

    ~bus_service()
    {
        if (listen_fd.valid() && !listen_inherited)
            ::unlink(o.socket_path.c_str());
    }
};

void bus_service_deleter::operator()(bus_service* s) const
{
    const std::unique_ptr<bus_service> owned(s);
}

bool peer_may_use(uid_t uid, gid_t gid, std::span<const gid_t> groups, gid_t bus_group)
{
    return uid == 0 || gid == bus_group || std::find(groups.begin(), groups.end(), bus_group) != groups.end();
}

namespace {

// The peer's supplementary groups as they were when it connected.
std::vector<gid_t> peer_groups(int fd, uid_t uid, gid_t gid)
{
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE)
            break;
        groups.resize(len / sizeof(gid_t) + 1);
    }
    // A kernel without SO_PEERGROUPS: the user's groups from the group database.
    groups.assign(256, 0);
    const passwd* pw = ::getpwuid(uid);
    int n = static_cast<int>(groups.size());
    if (pw == nullptr || ::getgrouplist(pw->pw_name, gid, groups.data(), &n) < 0)
        return {};
    groups.resize(static_cast<size_t>(n));
    return groups;
}

bool peer_allowed(bus_service& s, int fd, uid_t& uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        DUVO_ERR("bus: credentials of a connection unknown: %s", std::strerror(errno));
        return false;
    }
    uid = cred.uid;
    const std::vector<gid_t> groups = peer_groups(fd, cred.uid, cred.gid);
    if (peer_may_use(cred.uid, cred.gid, groups, s.o.group))
        return true;
    ++s.refusals;
    if (s.refusals <= kRefusalLinesInFull || s.refusals % 1000 == 0)
        DUVO_ERR("bus: connection of uid %u (pid %d) refused: neither root nor in group %s (%llu refused)",
                 static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid), s.o.group_name.c_str(),
                 static_cast<unsigned long long>(s.refusals));
    return false;
}

// Queued, never waited for: a client that does not read its answers holds up nobody but itself.
void answer(control_conn& c, uint32_t type, uint32_t status, std::span<const uint8_t> payload = {},
            UniqueFd pass = {})
{
    switch (outbox_send(c.out, c.fd.get(), bus::bus_message(type | bus::kBusAnswerBit, status, payload),
                        std::move(pass))) {
    case outbox_status::sent:
    case outbox_status::waiting:
        return;
    case outbox_status::full:
    case outbox_status::broken:
        c.drop = true;
        return;
    }
}

void write_notes(const translation_output& out)
{
    for (const log_note& n : out.notes) {
        if (n.level <= DUVO_DBG_ERR)
            DUVO_ERR("%s", n.text.c_str());
        else
            DUVO_LOG(n.level, "%s", n.text.c_str());
    }
}

bool write_kernel(int fd, std::span<const uint8_t> bytes)
{
    const int64_t deadline = platform::now_ms() + kKernelWriteTimeoutMs;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        const int64_t left = deadline - platform::now_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

void detach_device(bus_service& s, const char* why)
{
    if (!s.device)
        return;
    attached_device& d = *s.device;
    if (d.kernel.valid()) {
        if (!s.vhci->detach(d.vhci_port))
            DUVO_LOG(DUVO_DBG_DBG, "bus: detach of controller port %u: %s", d.vhci_port, std::strerror(errno));
        d.kernel.reset();
    }
    DUVO_LOG(DUVO_DBG_WRN, "bus: device on port %d detached (%s)", d.bus_port, why);
    s.named = d.translation.named;
    s.device.reset();
}

void deliver(bus_service& s, const translation_output& out)
{
    write_notes(out);
    if (!s.device)
        return;
    for (const std::vector<uint8_t>& m : out.to_device) {
        // Never waited for: a device that does not read holds up its own requests, not the loop.
        const outbox_status st = s.data.valid() ? outbox_send(s.data_out, s.data.get(), m) : outbox_status::broken;
        if (st == outbox_status::full) {
            DUVO_ERR("bus: the device on port %d closed: it left %zu requests unread", s.device->bus_port,
                     s.data_out.waiting.size());
            detach_device(s, "device does not read");
            s.data.reset();
            return;
        }
        if (st == outbox_status::broken) {
            ++s.lost_device_requests;
            if (s.lost_device_requests <= kRefusalLinesInFull || s.lost_device_requests % 1000 == 0)
                DUVO_ERR("bus: request not delivered to the device (%llu lost)",
                         static_cast<unsigned long long>(s.lost_device_requests));
        }
    }
    if (out.to_kernel.empty() || !s.device->kernel.valid())
        return;
    // One write for all: a microphone reply alone completes ten of the kernel's requests.
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& m : out.to_kernel)
        all.insert(all.end(), m.begin(), m.end());
    if (!write_kernel(s.device->kernel.get(), all)) {
        DUVO_ERR("bus: the host's stream of port %d does not take replies: %s", s.device->bus_port,
                 std::strerror(errno));
        detach_device(s, "stream broken");
    }
}

// --- The handle's I/O controls.

std::array<uint8_t, bus::kBusPortCount> port_status(bus_service& s)
{
    std::array<uint8_t, bus::kBusPortCount> in_use;
    in_use.fill(1);
    // Bus port p stands for the controller's port p - 1; only the ports of the USB 2 hub are offered.
    if (const auto ports = s.vhci->ports()) {
        for (const vhci_port& p : *ports)
            if (p.free && !p.super_speed && p.port + 1 < in_use.size())
                in_use[p.port + 1] = 0;
    }
    in_use[0] = 1;
    if (s.device)
        in_use[static_cast<size_t>(s.device->bus_port)] = 1;
    if (s.pending)
        in_use[static_cast<size_t>(s.pending->bus_port)] = 1;
    return in_use;
}

// Nothing: the answer comes once the device's descriptors have been read (read_plugged_device).
// A descriptor read for the device, queued like every request it gets: never waited for.
bool read_request_out(bus_service& s, std::vector<uint8_t> request)
{
    if (!s.data.valid())
        return false;
    const outbox_status st = outbox_send(s.data_out, s.data.get(), std::move(request));
    return st == outbox_status::sent || st == outbox_status::waiting;
}

std::optional<uint32_t> plug_in(bus_service& s, int answer_fd, std::span<const uint8_t> record)
{
    if (record.size() != bus::kBusPlugInRecordSize) {
        DUVO_ERR("bus: plug-in record of %zu bytes refused", record.size());
        return platform::kErrInvalidParameter;
    }
    const int port = static_cast<int8_t>(record[15]);
    if (port <= 0 || s.device || s.pending) {
        DUVO_ERR("bus: plug-in into port %d refused: %s", port,
                 s.device || s.pending ? "a device is plugged in" : "no such port");
        return platform::kErrInvalidParameter;
    }
    const uint32_t devid = bus::get_le32(record, 0);
    const uint32_t speed = record[10];
    if (speed < kSpeedLow || speed > kSpeedHigh) {
        // The controller's USB 2 hub takes low, full and high speed; the record comes from a user.
        DUVO_ERR("bus: plug-in refused: speed %u", speed);
        return platform::kErrInvalidParameter;
    }
    const auto ports = s.vhci->ports();
    if (!ports || !pick_vhci_port(*ports, speed, static_cast<uint32_t>(port - 1))) {
        DUVO_ERR("bus: plug-in refused: the controller has no free port of speed %u", speed);
        return bus::kErrGenFailure;
    }
    // Nothing reaches the kernel before the device's descriptors have been read and found to be
    // the speakerphone's.
    pending_plug_in p;
    p.answer_fd = answer_fd;
    p.bus_port = port;
    p.devid = devid;
    p.speed = speed;
    p.deadline_ms = platform::now_ms() + s.o.descriptor_read_ms;
    const std::vector<uint8_t> first = read_begin(p.read, 1);
    if (!read_request_out(s, first)) {
        DUVO_ERR("bus: plug-in into port %d refused: the device's descriptors cannot be read", port);
        return bus::kErrGenFailure;
    }
    s.pending = std::move(p);
    return std::nullopt;
}

// The attach of a device whose descriptors fit.
uint32_t attach(bus_service& s, const pending_plug_in& p, accepted_device accepted)
{
    const int port = p.bus_port;
    const uint32_t devid = p.devid;
    const uint32_t speed = p.speed;
    const auto ports = s.vhci->ports();
    const std::optional<uint32_t> picked =
        ports ? pick_vhci_port(*ports, speed, static_cast<uint32_t>(port - 1)) : std::nullopt;
    if (!picked.has_value()) {
        DUVO_ERR("bus: plug-in refused: the controller has no free port of speed %u", speed);
        return bus::kErrGenFailure;
    }
    const uint32_t vport = picked.value_or(0);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        DUVO_ERR("bus: plug-in refused: socketpair: %s", std::strerror(errno));
        return bus::kErrGenFailure;
    }
    UniqueFd ours(fds[0]);
    UniqueFd kernels(fds[1]);
    if (!s.vhci->attach(vport, kernels.get(), devid, speed)) {
        DUVO_ERR("bus: attach to controller port %u refused: %s", vport, std::strerror(errno));
        return bus::kErrGenFailure;
    }
    // The kernel holds its own reference to its end now.
    kernels.reset();
    ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    s.device.emplace();
    s.device->bus_port = port;
    s.device->vhci_port = vport;
    s.device->kernel = std::move(ours);
    s.device->translation.verbose = LOG_LEVEL.load() >= DUVO_DBG_VDBG;
    s.device->translation.named = s.named;
    // The device's numbering goes on from the reads'.
    s.device->translation.next_device_seq = p.read.next_seq;
    s.device->gate.device = std::move(accepted);
    DUVO_LOG(DUVO_DBG_WRN, "bus: device 0x%08x plugged into port %d (controller port %u, speed %u)", devid, port,
             vport, speed);
    return platform::kErrSuccess;
}

uint32_t unplug(bus_service& s, std::span<const uint8_t> record)
{
    if (record.size() != bus::kBusUnplugRecordSize || record[1] != 0 || record[2] != 0 || record[3] != 0 ||
        !s.device || record[0] != s.device->bus_port) {
        DUVO_ERR("bus: unplug of port %d refused", record.empty() ? -1 : record[0]);
        return platform::kErrInvalidParameter;
    }
    detach_device(s, "unplugged");
    return platform::kErrSuccess;
}

void control_code(bus_service& s, control_conn& c, uint32_t code, std::span<const uint8_t> input)
{
    switch (code) {
    case bus::kBusCtlPortStatus: {
        const auto status = port_status(s);
        answer(c, bus::kBusControl, platform::kErrSuccess, status);
        return;
    }
    case bus::kBusCtlPlugIn:
        if (const std::optional<uint32_t> status = plug_in(s, c.fd.get(), input))
            answer(c, bus::kBusControl, *status);
        return;
    case bus::kBusCtlUnplug:
        answer(c, bus::kBusControl, unplug(s, input));
        return;
    default:
        DUVO_ERR("bus: unknown control code 0x%x", code);
        answer(c, bus::kBusControl, bus::kErrNotSupported);
    }
}

void close_handle(bus_service& s)
{
    s.pending.reset();
    detach_device(s, "handle closed");
    s.data.reset();
    DUVO_LOG(DUVO_DBG_DBG, "bus: handle closed");
}

void control_message(bus_service& s, control_conn& c, std::span<const uint8_t> m)
{
    const auto h = bus::decode_bus_header(m);
    if (!h) {
        DUVO_ERR("bus: malformed message of %zu bytes dropped", m.size());
        return;
    }
    const auto payload = m.subspan(bus::kBusHeaderSize);
    switch (h->type) {
    case bus::kBusQuery: {
        // The class, then the hardware-id list: each text NUL-terminated, the list ended by an empty one.
        std::string text = bus::kBusInterfaceClass;
        text += '\0';
        text += bus::kBusHardwareId;
        text += std::string(2, '\0');
        answer(c, h->type, platform::kErrSuccess,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        return;
    }
    case bus::kBusOpen: {
        if (std::any_of(s.conns.begin(), s.conns.end(), [](const control_conn& o) { return o.handle; })) {
            answer(c, h->type, platform::kErrAccessDenied);
            return;
        }
        UniqueFd mine, theirs;
        if (!bus::packet_pair(mine, theirs)) {
            answer(c, h->type, bus::kErrGenFailure);
            return;
        }
        s.data = std::move(mine);
        s.data_out.waiting.clear();
        c.handle = true;
        DUVO_LOG(DUVO_DBG_DBG, "bus: handle opened");
        answer(c, h->type, platform::kErrSuccess, {}, std::move(theirs));
        return;
    }
    case bus::kBusControl:
        if (!c.handle) {
            answer(c, h->type, platform::kErrInvalidHandle);
            return;
        }
        control_code(s, c, h->value, payload);
        return;
    default:
        DUVO_ERR("bus: unknown message type %u", h->type);
        answer(c, h->type, bus::kErrNotSupported);
    }
}

// --- The traffic of an attached device.

void kernel_readable(bus_service& s)
{
    attached_device& d = *s.device;
    std::array<uint8_t, 64 * 1024> buf;
    for (;;) {
        const ssize_t n = ::recv(d.kernel.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            DUVO_ERR("bus: the host let go of the device on port %d", d.bus_port);
            d.kernel.reset();
            return;
        }
        stream_feed(d.stream, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
        translation_output out;
        kernel_request req;
        for (;;) {
            const stream_status st = stream_next(d.stream, req);
            if (st == stream_status::need_more)
                break;
            if (st == stream_status::broken) {
                write_notes(out);
                DUVO_ERR("bus: the host's stream of port %d cannot be read on", d.bus_port);
                detach_device(s, "stream broken");
                return;
            }
            const gate_verdict v = gate_request(d.gate, req, out);
            if (v == gate_verdict::answered_shown)
                show_device(d.translation, req, out);
            if (v != gate_verdict::pass)
                continue;
            if (is_iso(req.header) && req.header.direction == 0)
                d.last_speaker_ms = platform::now_ms();
            kernel_request_in(d.translation, req, out);
        }
        deliver(s, out);
        // A short read emptied the stream: the next bytes wake the loop again.
        if (!s.device || !s.device->kernel.valid() || static_cast<size_t>(n) < buf.size())
            return;
    }
}

// The plug-in's late answer goes to the connection that asked (closing it ends the wait).
void answer_plug_in(bus_service& s, int fd, uint32_t status)
{
    const auto c = std::find_if(s.conns.begin(), s.conns.end(), [fd](const control_conn& k) { return k.fd.get() == fd; });
    if (c != s.conns.end())
        answer(*c, bus::kBusControl, status);
}

void end_plug_in(bus_service& s, uint32_t status)
{
    const int fd = s.pending->answer_fd;
    s.pending.reset();
    answer_plug_in(s, fd, status);
}

void refuse_plug_in(bus_service& s, const std::string& why)
{
    DUVO_ERR("bus: plug-in into port %d refused: %s", s.pending->bus_port, why.c_str());
    end_plug_in(s, bus::kErrNotSupported);
}

// One answer of the device to the descriptor reads: the next read, or the attach, or the refusal.
void read_plugged_device(bus_service& s, std::span<const uint8_t> packet)
{
    accepted_device accepted;
    const read_step step = read_reply_in(s.pending->read, packet, accepted);
    if (!step.refusal.empty()) {
        refuse_plug_in(s, step.refusal);
        return;
    }
    if (!step.request.empty()) {
        if (!read_request_out(s, step.request))
            refuse_plug_in(s, "the device does not take the descriptor reads");
        return;
    }
    const pending_plug_in p = std::move(*s.pending);
    s.pending.reset();
    answer_plug_in(s, p.answer_fd, attach(s, p, std::move(accepted)));
}

void plug_in_overdue(bus_service& s)
{
    if (s.pending && platform::now_ms() >= s.pending->deadline_ms)
        refuse_plug_in(s, "the device did not answer the descriptor reads in time");
}

void data_readable(bus_service& s)
{
    translation_output out;
    for (;;) {
        const ssize_t n = ::recv(s.data.get(), s.rx.data(), s.rx.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            // The client keeps the handle while its control connection lives; the data end is gone.
            s.data.reset();
            break;
        }
        const auto size = static_cast<size_t>(n);
        if (size > s.rx.size()) {
            DUVO_ERR("bus: reply of %zu bytes from the device dropped: too long", size);
            continue;
        }
        if (s.pending) {
            read_plugged_device(s, std::span<const uint8_t>(s.rx.data(), size));
            continue;
        }
        if (!s.device || !s.device->kernel.valid())
            continue;  // the device's requests were forgotten at the unplug
        const size_t speaker_held = s.device->translation.speaker.size();
        device_reply_in(s.device->translation, std::span<const uint8_t>(s.rx.data(), size), out);
        // The kernel answers a completion with new requests: its quiet counts from then as well.
        if (s.device->translation.speaker.size() < speaker_held)
            s.device->last_speaker_ms = platform::now_ms();
    }
    deliver(s, out);
}

// Milliseconds until the waiting partial speaker group is due (0 or less: due now); nothing when no
// group waits, or the kernel waits for the device.
std::optional<int64_t> speaker_flush_left(const bus_service& s)
{
    if (!s.device || !s.device->kernel.valid() || !speaker_group_due(s.device->translation))
        return std::nullopt;
    return s.device->last_speaker_ms + s.o.speaker_flush_ms - platform::now_ms();
}

void flush_if_quiet(bus_service& s)
{
    const std::optional<int64_t> left = speaker_flush_left(s);
    if (!left || *left > 0)
        return;
    translation_output out;
    flush_speaker_group(s.device->translation, out);
    deliver(s, out);
}

int poll_timeout(const bus_service& s)
{
    int64_t left = speaker_flush_left(s).value_or(1000);
    if (s.pending)
        left = std::min(left, s.pending->deadline_ms - platform::now_ms());
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
}

// After a leave request: true once nothing is plugged in, being plugged in or connected. A call in
// progress keeps the service (and so the device) until the tray program lets go of the bus.
bool leaving_now(bus_service& s)
{
    if (!s.leaving.load())
        return false;
    const bool idle = !s.device && !s.pending && s.conns.empty();
    if (!idle && !s.leaving_told)
        DUVO_LOG(DUVO_DBG_WRN, "bus: a new program is installed: it takes over once no device is plugged in");
    s.leaving_told = true;
    if (idle)
        DUVO_LOG(DUVO_DBG_WRN, "bus: no device plugged in: ending for the newly installed program (the next "
                               "connection starts it)");
    return idle;
}

// The loop's poll set: stop requests, the socket, the handle's data, the kernel's stream, signals,
// then one entry per control connection.
constexpr size_t kFirstConnection = 5;

// The signals waiting at the signal descriptor; true when one stops the service.
bool take_signals(bus_service& s)
{
    signalfd_siginfo info{};
    while (::read(s.o.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP)
            service_leave_when_idle(s);
        else
            service_stop(s);
    }
    return s.stopping.load();
}

void wake(bus_service& s)
{
    const uint64_t one = 1;
    if (s.stop_fd.valid())
        [[maybe_unused]] const auto n = ::write(s.stop_fd.get(), &one, sizeof one);
}

}  // namespace

bus_service_ptr service_start(const service_options& options, VhciController& vhci)
{
    bus_service_ptr s(std::make_unique<bus_service>().release());
    s->o = options;
    s->vhci = &vhci;
    std::string problem;
    listening_socket l = inherited_socket(problem);
    if (!l.fd.valid() && problem.empty())
        l = bind_socket(options.socket_path, options.group, problem);
    s->listen_fd = std::move(l.fd);
    s->listen_inherited = l.inherited;
    s->stop_fd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (problem.empty() && !s->stop_fd.valid())
        problem = std::string("no stop event: ") + std::strerror(errno);
    if (!problem.empty()) {
        std::fprintf(stderr, "kalvex-vbusd: %s (--socket)\n", problem.c_str());
        DUVO_ERR("%s", problem.c_str());
        return nullptr;
    }
    DUVO_LOG(DUVO_DBG_WRN, "bus: listening at %s for root and group %s%s", options.socket_path.c_str(),
             options.group_name.c_str(), s->listen_inherited ? " (the service manager's socket)" : "");
    return s;
}

void service_run(bus_service& s)
{
    for (;;) {
        std::vector<pollfd> p = {{s.stop_fd.get(), POLLIN, 0}, {s.listen_fd.get(), POLLIN, 0},
                                 {s.data.get(), static_cast<short>(POLLIN | (outbox_waiting(s.data_out) ? POLLOUT : 0)), 0},
                                 {s.device ? s.device->kernel.get() : -1, POLLIN, 0},
                                 {s.o.signal_fd, POLLIN, 0}};
        for (const control_conn& c : s.conns)
            p.push_back({c.fd.get(), static_cast<short>(POLLIN | (outbox_waiting(c.out) ? POLLOUT : 0)), 0});
        const int n = ::poll(p.data(), p.size(), poll_timeout(s));
        if (n < 0 && errno != EINTR) {
            DUVO_ERR("bus: poll failed: %s", std::strerror(errno));
            break;
        }
        if (n > 0 && p[0].revents != 0) {
            uint64_t requests = 0;
            [[maybe_unused]] const auto r = ::read(s.stop_fd.get(), &requests, sizeof requests);
            if (s.stopping.load())
                break;
        }
        if (n > 0 && p[4].revents != 0 && take_signals(s))
            break;
        if (n > 0 && p[3].revents != 0 && s.device && s.device->kernel.valid())
            kernel_readable(s);
        if (n > 0 && (p[2].revents & POLLOUT) != 0 && s.data.valid())
            outbox_flush(s.data_out, s.data.get());  // a closed peer shows as readable below
        if (n > 0 && (p[2].revents & ~POLLOUT) != 0 && s.data.valid())
            data_readable(s);
        if (n > 0) {
            for (size_t i = kFirstConnection; i < p.size(); ++i) {
                if (p[i].revents == 0)
                    continue;
                control_conn& c = s.conns[i - kFirstConnection];
                if ((p[i].revents & POLLOUT) != 0 && outbox_flush(c.out, c.fd.get()) == outbox_status::broken)
                    c.drop = true;
                if (!c.drop && (p[i].revents & ~POLLOUT) != 0) {
                    std::array<uint8_t, bus::kBusMaxControlMessage> m;
                    const bus::PacketResult got = bus::packet_receive(c.fd.get(), m, 0);
                    if (got.status == bus::PacketStatus::kPacket) {
                        control_message(s, c, std::span<const uint8_t>(m.data(), got.bytes));
                        if (c.drop && c.out.waiting.size() >= kOutboxMostPackets && worth_a_line(++s.limited))
                            DUVO_ERR("bus: connection of uid %u closed: it left %zu answers unread (%llu limited)",
                                     static_cast<unsigned>(c.uid), c.out.waiting.size(),
                                     static_cast<unsigned long long>(s.limited));
                    } else if (got.status == bus::PacketStatus::kTruncated) {
                        DUVO_ERR("bus: message of %zu bytes dropped: too long", got.bytes);
                    } else if (got.status != bus::PacketStatus::kTimeout) {
                        c.drop = true;
                    }
                }
                if (c.drop) {
                    if (c.handle)
                        close_handle(s);
                    // Gone before the erase below: a later connection may open the handle at once.
                    c.handle = false;
                    c.fd.reset();
                }
            }
            std::erase_if(s.conns, [](const control_conn& c) { return !c.fd.valid(); });
            if (p[1].revents != 0) {
                for (UniqueFd c = bus::packet_accept(s.listen_fd.get()); c.valid();
                     c = bus::packet_accept(s.listen_fd.get())) {
                    uid_t uid = 0;
                    if (!peer_allowed(s, c.get(), uid))
                        continue;
                    std::vector<uid_t> open;
                    for (const control_conn& o : s.conns)
                        open.push_back(o.uid);
                    if (const char* why = connection_refusal(open, uid)) {
                        if (worth_a_line(++s.limited))
                            DUVO_ERR("bus: connection of uid %u refused: %s (%zu open, %llu limited)",
                                     static_cast<unsigned>(uid), why, s.conns.size(),
                                     static_cast<unsigned long long>(s.limited));
                        continue;
                    }
                    s.conns.push_back({std::move(c), false, uid, {}, false});
                }
            }
        }
        flush_if_quiet(s);
        plug_in_overdue(s);
        if (leaving_now(s))
            break;
    }
    detach_device(s, "service stops");
    for (control_conn& c : s.conns)
        c.fd.reset();
    s.conns.clear();
    s.data.reset();
}

void service_stop(bus_service& s)
{
    s.stopping.store(true);
    wake(s);
}

void service_leave_when_idle(bus_service& s)
{
    s.leaving.store(true);
    wake(s);
}

}  // namespace vbusd
