// The bus service: the virtual bus driver of platform/bus/unix_bus_protocol.h in front of the
// kernel's vhci-hcd. It listens on the bus socket, lets in root and the members of one group,
// answers the bus identity, opens the one handle, reads and checks a plugged-in device's descriptors
// (descriptor_read.h) and attaches it to a port of the controller only when it is the speakerphone,
// answering the kernel's descriptor requests itself and passing on only its own traffic
// (device_gate.h), translated (translation.h). Everything runs on the thread that
// calls service_run: one poll loop over the listening socket, the control connections, the
// handle's data connection and the kernel's stream.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/bus/unix_bus_protocol.h"
#include "vbusd/vhci.h"

namespace vbusd {

// Whether a peer with these credentials may use the bus: root, or a member of bus_group (as its
// primary group or one of its supplementary groups).
bool peer_may_use(uid_t uid, gid_t gid, std::span<const gid_t> groups, gid_t bus_group);

struct service_options {
    std::string socket_path = platform::bus::kDefaultBusSocket;
    gid_t group = 0;
    std::string group_name = "kalvex";
    // A partial speaker group is sent after the kernel has been quiet this long.
    uint32_t speaker_flush_ms = 100;
    // A plugged-in device that has not answered the descriptor reads within this long is refused;
    // below the client's own wait for the plug-in's answer (platform::bus::kPacketIoTimeoutMs).
    uint32_t descriptor_read_ms = 3000;
    // A signalfd the loop reads, or -1: SIGTERM and SIGINT stop the service, SIGHUP is
    // service_leave_when_idle. Read as data in the loop, the signals need no handler.
    int signal_fd = -1;
};

struct bus_service;

struct bus_service_deleter {
    void operator()(bus_service* s) const;
};
using bus_service_ptr = std::unique_ptr<bus_service, bus_service_deleter>;

// Listens at the socket (mode 0660, the group's). Nothing, with a line on standard error and in the
// log naming the path, when it cannot.
bus_service_ptr service_start(const service_options& options, VhciController& vhci);
// Serves until service_stop, or until nothing is plugged in or connected after
// service_leave_when_idle; detaches a device still attached before it returns.
void service_run(bus_service& s);
// Safe from any thread and from a signal handler.
void service_stop(bus_service& s);
// A newer program was installed: serve on until no device is plugged in and no client is connected,
// then return, so that the socket starts the new program on the next connection and a call in
// progress goes on. Safe from any thread and from a signal handler.
void service_leave_when_idle(bus_service& s);

}  // namespace vbusd
