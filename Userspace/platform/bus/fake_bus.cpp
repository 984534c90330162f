/*
 * Plays the bus driver in memory: the caller queues requests and scripts failures on a FakeBus,
 * and the code that uses the bus reaches it through the ordinary backend and device interfaces.
 * The backend and its open devices hold a shared_ptr to the same FakeBus, so they see one request
 * queue, one reply list and one set of flags. The changed_ condition wakes waiting reads, stalled
 * writes and wait_replies. The ready_ event is set while a request is queued or the channel is
 * closed, and it is updated under the lock together with that state.
 */
#include "platform/bus/fake_bus.h"

#include <algorithm>
#include <chrono>

#include "platform/bus/packet_socket.h"
#include "platform/bus/unix_bus_protocol.h"
#include "platform/last_error.h"

namespace platform::bus {

// A handle whose only member is the bus pointer: two handles on one bus take from the same request
// queue, and a cancel through one reaches a read waiting in the other.
class FakeBusDevice final : public BusDevice {
public:
    explicit FakeBusDevice(std::shared_ptr<FakeBus> bus) : bus_(std::move(bus)) {}

    bool control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out, size_t* returned) override
    {
        FakeBus& b = *bus_;
        // The hook runs before the lock is taken, so it may itself call push_request or another
        // method that locks.
        if (code == kBusCtlPlugIn && b.on_plug_in)
            b.on_plug_in();
        std::lock_guard lock(b.lock_);
        // Recorded before the code is judged, so refused and unknown controls appear in controls()
        // too.
        b.controls_.push_back({code, std::vector<uint8_t>(in.begin(), in.end())});
        b.changed_.notify_all();
        if (returned != nullptr)
            *returned = 0;
        switch (code) {
        case kBusCtlPortStatus: {
            if (b.refuse_port_status) {
                set_last_error(kErrGenFailure);
                return false;
            }
            // A short buffer gets the front part: 4 bytes of room for a 10-byte status copies 4
            // and reports 4.
            const size_t n = std::min(out.size(), b.port_status.size());
            std::copy_n(b.port_status.begin(), n, out.begin());
            if (returned != nullptr)
                *returned = n;
            return true;
        }
        case kBusCtlPlugIn:
            if (b.refuse_plug_in)
                set_last_error(kErrGenFailure);
            return !b.refuse_plug_in;
        case kBusCtlUnplug:
            if (b.refuse_unplug)
                set_last_error(kErrGenFailure);
            return !b.refuse_unplug;
        default:
            set_last_error(kErrNotSupported);
            return false;
        }
    }

    BusReadResult read_request(std::span<uint8_t> buffer, uint32_t timeout_ms) override
    {
        FakeBus& b = *bus_;
        std::unique_lock lock(b.lock_);
        // Clears an earlier cancel, so only one that arrives during this wait ends it.
        b.cancel_ = false;
        b.changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return !b.requests_.empty() || b.closed_ || b.cancel_; });
        // A queued request wins over a cancel, and a cancel wins over a closed channel.
        if (b.requests_.empty() && b.cancel_) {
            set_last_error(kErrOperationAborted);
            return {BusReadStatus::kCancelled, 0};
        }
        if (b.requests_.empty())
            return {b.closed_ ? BusReadStatus::kClosed : BusReadStatus::kNone, 0};
        std::vector<uint8_t> packet = std::move(b.requests_.front());
        b.requests_.pop_front();
        // The event goes down only with the last request: with two queued, the first read leaves
        // it set and the second resets it. After a close it stays set, since a read no longer
        // waits then.
        if (b.requests_.empty() && !b.closed_)
            b.ready_.reset();
        // The packet has already left the queue, so it is lost: 100 bytes for a 48-byte buffer
        // give kDropped with 100, and the next read gets the next packet.
        if (packet.size() > buffer.size())
            return {BusReadStatus::kDropped, packet.size()};
        std::copy(packet.begin(), packet.end(), buffer.begin());
        return {BusReadStatus::kRequest, packet.size()};
    }

    bool write_reply(std::span<const uint8_t> reply) override
    {
        FakeBus& b = *bus_;
        std::unique_lock lock(b.lock_);
        // A driver that does not read holds a write as long as the real channel's bound.
        if (!b.changed_.wait_for(lock, std::chrono::milliseconds(kPacketIoTimeoutMs), [&] { return !b.stalled_; })) {
            set_last_error(kErrTimeout);
            return false;
        }
        // The scripted write error is looked at only after the stall has ended, so a stall that
        // lasts reports the time-out instead.
        return append_reply(b, reply);
    }

    BusWrite write_reply_now(std::span<const uint8_t> reply) override
    {
        FakeBus& b = *bus_;
        std::lock_guard lock(b.lock_);
        if (b.stalled_) {
            // Counted here and not in the reply list, so a caller can tell refused attempts from
            // replies that went out.
            ++b.writes_refused_;
            return BusWrite::kFull;
        }
        return append_reply(b, reply) ? BusWrite::kSent : BusWrite::kFailed;
    }

private:
    // With the bus's lock held.
    static bool append_reply(FakeBus& b, std::span<const uint8_t> reply)
    {
        if (b.write_error_ != 0) {
            set_last_error(b.write_error_);
            return false;
        }
        b.replies_.emplace_back(reply.begin(), reply.end());
        b.changed_.notify_all();
        return true;
    }

public:
    WaitItem request_ready() const override { return bus_->ready_; }

    void cancel_read() override
    {
        std::lock_guard lock(bus_->lock_);
        bus_->cancel_ = true;
        bus_->changed_.notify_all();
    }

private:
    std::shared_ptr<FakeBus> bus_;
};

namespace {

class FakeBusBackend final : public BusBackend {
public:
    explicit FakeBusBackend(std::shared_ptr<FakeBus> bus) : bus_(std::move(bus)) {}

    // The interface class is ignored: every scripted device is listed.
    std::optional<std::vector<BusDeviceInfo>> list_devices(std::string_view) override
    {
        if (bus_->list_fails) {
            set_last_error(kErrInvalidData);
            return std::nullopt;
        }
        return bus_->devices;
    }

    std::unique_ptr<BusDevice> open(std::string_view interface_path) override
    {
        // A scripted error comes before the path check, so it applies to unknown paths as well.
        if (bus_->open_error != 0) {
            set_last_error(bus_->open_error);
            return nullptr;
        }
        const bool known = std::any_of(bus_->devices.begin(), bus_->devices.end(),
                                       [&](const BusDeviceInfo& d) { return d.interface_path == interface_path; });
        if (!known) {
            set_last_error(kErrFileNotFound);
            return nullptr;
        }
        return bus_->open_device();
    }

private:
    std::shared_ptr<FakeBus> bus_;
};

}  // namespace

// Manual reset, because waiting on the event must not clear it while requests are still queued;
// read_request resets it.
FakeBus::FakeBus() : ready_(create_event(EventReset::kManual, false)) {}

void FakeBus::push_request(std::vector<uint8_t> packet)
{
    std::lock_guard lock(lock_);
    requests_.push_back(std::move(packet));
    ready_.set();
    changed_.notify_all();
}

void FakeBus::close_channel()
{
    std::lock_guard lock(lock_);
    // Requests already queued are still delivered; reads report kClosed once the queue is empty.
    closed_ = true;
    ready_.set();
    changed_.notify_all();
}

void FakeBus::stall_writes(bool stalled)
{
    std::lock_guard lock(lock_);
    stalled_ = stalled;
    // Lifting a stall lets a waiting write_reply go on at once instead of running to its time-out.
    changed_.notify_all();
}

size_t FakeBus::writes_refused() const
{
    std::lock_guard lock(lock_);
    return writes_refused_;
}

void FakeBus::fail_writes(uint32_t error)
{
    std::lock_guard lock(lock_);
    // No wake-up is needed, as no wait depends on the error; a write held by a stall sees the new
    // value when it resumes. 0 lets writes succeed again.
    write_error_ = error;
}

bool FakeBus::wait_replies(size_t n, uint32_t timeout_ms)
{
    std::unique_lock lock(lock_);
    // Counts the whole reply list, not new arrivals: with 2 replies there, a wait for 3 needs just
    // one more.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return replies_.size() >= n; });
}

std::vector<std::vector<uint8_t>> FakeBus::replies() const
{
    std::lock_guard lock(lock_);
    return replies_;
}

std::vector<FakeControlCall> FakeBus::controls() const
{
    std::lock_guard lock(lock_);
    return controls_;
}

size_t FakeBus::opens() const
{
    std::lock_guard lock(lock_);
    return opens_;
}

std::shared_ptr<BusBackend> FakeBus::backend()
{
    // Needs the FakeBus to be owned by a shared_ptr already; otherwise shared_from_this throws.
    return std::make_shared<FakeBusBackend>(shared_from_this());
}

std::unique_ptr<BusDevice> FakeBus::open_device()
{
    {
        std::lock_guard lock(lock_);
        // The backend calls this after its own checks, so opens it refused are not counted.
        ++opens_;
    }
    return std::make_unique<FakeBusDevice>(shared_from_this());
}

}  // namespace platform::bus
