// A bus that tests drive: they list its devices, queue the requests the device reads, see the
// replies it writes and the I/O controls it sends, and choose how the driver answers them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/bus/bus.h"
#include "platform/sync/event.h"

namespace platform::bus {

struct FakeControlCall {
    uint32_t code = 0;
    std::vector<uint8_t> input;
};

class FakeBus : public std::enable_shared_from_this<FakeBus> {
public:
    FakeBus();

    // --- What the backend shows.
    std::vector<BusDeviceInfo> devices;
    bool list_fails = false;  // list_devices() reports failure
    uint32_t open_error = 0;  // non-zero: open() fails with it

    // --- The driver's answers to I/O controls. Port status gives port_status (its size is the count
    // returned); the others are accepted unless refused.
    std::vector<uint8_t> port_status = std::vector<uint8_t>(128, 0);
    bool refuse_port_status = false;
    bool refuse_plug_in = false;
    bool refuse_unplug = false;
    // Runs on the plug-in's thread before the plug-in is answered, as a driver that reads the
    // device meanwhile; set before the plug-in.
    std::function<void()> on_plug_in;

    // --- The request channel, host side.
    void push_request(std::vector<uint8_t> packet);
    // Reads report the channel's end once the queued requests are read.
    void close_channel();
    // Writes fail with this error while it is non-zero.
    void fail_writes(uint32_t error);
    // While stalled the driver reads no reply: a write waits (up to the channel's bound, then fails
    // as a timed-out one does) and a write that must not wait is refused as full.
    void stall_writes(bool stalled);
    // Writes refused as full so far.
    size_t writes_refused() const;
    // Real-time wait until at least n replies were written; false after timeout_ms.
    bool wait_replies(size_t n, uint32_t timeout_ms = 5000);
    std::vector<std::vector<uint8_t>> replies() const;
    std::vector<FakeControlCall> controls() const;
    size_t opens() const;

    std::shared_ptr<BusBackend> backend();
    // A handle on the channel without going through open().
    std::unique_ptr<BusDevice> open_device();

private:
    friend class FakeBusDevice;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> requests_;
    std::vector<std::vector<uint8_t>> replies_;
    std::vector<FakeControlCall> controls_;
    bool closed_ = false;
    bool cancel_ = false;
    uint32_t write_error_ = 0;
    bool stalled_ = false;
    size_t writes_refused_ = 0;
    size_t opens_ = 0;
    Event ready_;  // manual-reset: set while a read would not wait
};

}  // namespace platform::bus
