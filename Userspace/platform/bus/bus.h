// The virtual USB bus driver as the emulated device sees it: the bus devices of an interface class,
// and an open bus device with its I/O controls and its request channel (one USB/IP request per read,
// one reply per write).
//
// A backend provides both. The first speaks to a bus driver that is another process on a
// Unix-domain socket (KALVEX_BUS=unix:PATH, unix_bus.h); a backend that bridges to another bus
// implementation translates its dialect into the one described in unix_bus_protocol.h: requests
// with network-order header words, replies with little-endian ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/wait.h"

namespace platform::bus {

// Error numbers of this layer beyond platform/last_error.h (Windows numbering, as the logs print).
enum : uint32_t {
    kErrGenFailure = 31,        // the driver refused the I/O control
    kErrNotSupported = 50,      // unknown I/O control code
    kErrOperationAborted = 995, // a read was cancelled
};

struct BusDeviceInfo {
    // The device's hardware-id list, first entry first; empty when it could not be read.
    std::vector<std::string> hardware_ids;
    // What open_bus_device takes; empty when the device has no interface of the class.
    std::string interface_path;
};

enum class BusReadStatus : uint8_t {
    kRequest,    // one request of `bytes` bytes is in the buffer
    kNone,       // nothing arrived within the time-out
    kDropped,    // a request longer than the buffer arrived and was dropped (`bytes` says its size)
    kClosed,     // the driver closed the channel
    kCancelled,  // cancel() was called while the read waited
    kFailed,     // last_error() says why
};

enum class BusWrite : uint8_t {
    kSent,    // the driver has the reply
    kFull,    // the driver does not read now: nothing was written
    kFailed,  // last_error() says why
};

struct BusReadResult {
    BusReadStatus status = BusReadStatus::kFailed;
    size_t bytes = 0;
};

// An open bus device. control() may run on one thread while another reads and writes. Reads belong
// to one thread at a time; write_reply() may be called from several threads at once: each reply goes
// out whole, as one packet.
class BusDevice {
public:
    virtual ~BusDevice() = default;

    // A synchronous I/O control. True when the driver accepted it; *returned is the count of output
    // bytes it gave (at most out.size()). False with last_error() set otherwise.
    virtual bool control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out, size_t* returned) = 0;

    // Waits up to timeout_ms (0: only looks) for the next request.
    virtual BusReadResult read_request(std::span<uint8_t> buffer, uint32_t timeout_ms) = 0;
    // The requests already there, one per buffer, taken in one call that never waits; returns how
    // many results it wrote (at least one: kNone alone when none was there). This one reads one.
    virtual size_t read_queued_requests(std::span<const std::span<uint8_t>> buffers, std::span<BusReadResult> results)
    {
        if (buffers.empty() || results.empty())
            return 0;
        results[0] = read_request(buffers[0], 0);
        return 1;
    }
    // Writes one reply whole; returns once the driver has it. False with last_error() set.
    virtual bool write_reply(std::span<const uint8_t> reply) = 0;
    // Writes one reply whole only if the driver can take it at once: kFull (nothing written) when
    // the write would have to wait for the driver to read. Never waits. This one waits as
    // write_reply does, for a backend whose writes never wait.
    virtual BusWrite write_reply_now(std::span<const uint8_t> reply)
    {
        return write_reply(reply) ? BusWrite::kSent : BusWrite::kFailed;
    }

    // Signalled while a read would not wait: a request (or the channel's end) is there.
    virtual WaitItem request_ready() const = 0;
    // Makes a read that is waiting right now return kCancelled.
    virtual void cancel_read() = 0;
};

class BusBackend {
public:
    virtual ~BusBackend() = default;
    // The present bus devices with an interface of the class; nothing (last_error() set) when the
    // backend cannot look.
    virtual std::optional<std::vector<BusDeviceInfo>> list_devices(std::string_view interface_class) = 0;
    // Opens the device at interface_path exclusively; nothing (last_error() set) on failure.
    virtual std::unique_ptr<BusDevice> open(std::string_view interface_path) = 0;
};

// The backend in use: the one installed with set_bus_backend, else the one KALVEX_BUS names (when
// unset, the bus service's socket: unix:/run/kalvex/vbus.sock). Nothing (last_error()
// kErrFileNotFound) for a KALVEX_BUS of unknown form.
std::shared_ptr<BusBackend> bus_backend();
// Installs a backend for the whole process (nothing: back to KALVEX_BUS).
void set_bus_backend(std::shared_ptr<BusBackend> backend);
// The backend a KALVEX_BUS value names ("unix:PATH"); nothing for an unknown form.
std::shared_ptr<BusBackend> backend_for_spec(std::string_view spec);

// One line for the user on why the bus cannot be reached through the KALVEX_BUS setting: what it
// is (or that it is not set), what is wrong with what it names, and what it should be. Empty when
// a bus service answers there (or a backend was installed).
std::string bus_setting_problem();

std::optional<std::vector<BusDeviceInfo>> list_bus_devices(std::string_view interface_class);
std::unique_ptr<BusDevice> open_bus_device(std::string_view interface_path);

}  // namespace platform::bus
