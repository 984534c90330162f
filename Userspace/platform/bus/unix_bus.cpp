/*
 * Acts as the client of a bus driver in another process. The backend connects to each configured
 * path to ask for its identity, and open() trades a control connection for a second, data
 * connection whose descriptor comes with the answer. The resulting device owns both, plus an
 * eventfd that interrupts a waiting read. I/O controls go through exchange() one at a time under a
 * lock, while requests and replies use the data connection without it, so the device can serve the
 * driver while a control waits for its answer.
 */
#include "platform/bus/unix_bus.h"

#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/bus/packet_socket.h"
#include "platform/bus/unix_bus_protocol.h"
#include "platform/last_error.h"
#include "platform/log/log.h"

namespace platform::bus {

namespace {

constexpr std::string_view kPathPrefix = "unix:";

// A non-zero status is the driver's refusal; failures of transport or format give no Answer at
// all. The payload stays in the caller's buffer and lasts until that buffer is used again.
struct Answer {
    uint32_t status = 0;
    size_t length = 0;  // payload bytes, at buffer[kBusHeaderSize]
};

// Sends one request on the control connection and reads its answer into buffer.
std::optional<Answer> exchange(int fd, uint32_t type, uint32_t value, std::span<const uint8_t> payload,
                               std::span<uint8_t> buffer, UniqueFd* received_fd = nullptr)
{
    // Request and answer share buffer, so it bounds both: 4096 bytes leave 4080 for the payload.
    if (kBusHeaderSize + payload.size() > buffer.size()) {
        set_last_error(kErrInvalidParameter);
        return std::nullopt;
    }
    encode_bus_header({kBusMagic, type, value, static_cast<uint32_t>(payload.size())},
                      buffer.first<kBusHeaderSize>());
    std::copy(payload.begin(), payload.end(), buffer.begin() + kBusHeaderSize);
    if (!packet_send(fd, buffer.first(kBusHeaderSize + payload.size()), kPacketIoTimeoutMs))
        return std::nullopt;
    // The send and this receive each have their own time-out, so an exchange can take about twice
    // kPacketIoTimeoutMs, 10 seconds.
    const PacketResult r = packet_receive(fd, buffer, kPacketIoTimeoutMs, -1, received_fd);
    switch (r.status) {
    case PacketStatus::kPacket:
        break;
    case PacketStatus::kTimeout:
        set_last_error(kErrTimeout);
        return std::nullopt;
    case PacketStatus::kClosed:
        set_last_error(kErrInvalidHandle);
        return std::nullopt;
    // packet_receive has already set last_error() here, unlike for the other outcomes.
    case PacketStatus::kFailed:
        return std::nullopt;
    default:
        set_last_error(kErrInvalidData);
        return std::nullopt;
    }
    const auto h = decode_bus_header(buffer.first(r.bytes));
    // A kBusControl request, type 3, must come back as 0x83. The decoder has also matched the
    // announced length to the packet, so the payload lies within buffer.
    if (!h || h->type != (type | kBusAnswerBit)) {
        DUVO_ERR("bus driver sent a malformed answer (%d bytes)", static_cast<int>(r.bytes));
        set_last_error(kErrInvalidData);
        return std::nullopt;
    }
    return Answer{h->value, h->length};
}

class UnixBusDevice final : public BusDevice {
public:
    UnixBusDevice(UniqueFd ctl, UniqueFd data, UniqueFd cancel)
        : ctl_(std::move(ctl)), data_(std::move(data)), cancel_(std::move(cancel)) {}

    bool control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out, size_t* returned) override
    {
        // Held until the output is copied out, because buffer_ serves every control and the
        // protocol allows one open request per connection.
        std::lock_guard lock(ctl_lock_);
        if (returned != nullptr)
            *returned = 0;
        const auto answer = exchange(ctl_.get(), kBusControl, code, in, buffer_);
        if (!answer)
            return false;
        if (answer->status != 0) {
            set_last_error(answer->status);
            return false;
        }
        // The driver has already carried out the control by now; only its output is withheld, with
        // no partial copy.
        if (answer->length > out.size()) {
            set_last_error(kErrMoreData);
            return false;
        }
        std::copy_n(buffer_.begin() + kBusHeaderSize, answer->length, out.begin());
        if (returned != nullptr)
            *returned = answer->length;
        return true;
    }

    BusReadResult read_request(std::span<uint8_t> buffer, uint32_t timeout_ms) override
    {
        // A cancel only stops a read that waits when it is made. The flag tells whether one was
        // made, so a read with none pending costs no call on the cancel descriptor.
        if (cancel_made_.exchange(false))
            drain_cancel();
        const PacketResult r = packet_receive(data_.get(), buffer, timeout_ms, cancel_.get());
        // Empties the eventfd so that one cancel does not end the next read too. The flag may
        // still be set; that read then drains an empty counter, which returns at once.
        if (r.status == PacketStatus::kCancelled)
            drain_cancel();
        return result_of(r);
    }

    size_t read_queued_requests(std::span<const std::span<uint8_t>> buffers, std::span<BusReadResult> results) override
    {
        // It never waits: a cancel made before it is only cleared, as a read clears it.
        if (cancel_made_.exchange(false))
            drain_cancel();
        std::array<PacketResult, kMostQueuedPackets> got{};
        // Clipped to the shorter of got and results, so the loop below stays within both.
        const size_t n = packet_receive_queued(data_.get(), buffers, std::span(got).first(std::min(got.size(), results.size())));
        for (size_t i = 0; i < n; ++i)
            results[i] = result_of(got[i]);
        return n;
    }

    bool write_reply(std::span<const uint8_t> reply) override
    {
        return packet_send(data_.get(), reply, kPacketIoTimeoutMs);
    }

    BusWrite write_reply_now(std::span<const uint8_t> reply) override
    {
        switch (packet_send_now(data_.get(), reply)) {
        case SendNow::kSent:
            return BusWrite::kSent;
        case SendNow::kFull:
            return BusWrite::kFull;
        case SendNow::kFailed:
            break;
        }
        return BusWrite::kFailed;
    }

    // Watches the data connection alone, so cancel_read() does not wake a wait on this item.
    WaitItem request_ready() const override { return WaitItem::readable(data_.get()); }

    // Cancels add up in the eventfd: three make the count 3, and one drain resets it to 0. With
    // the flag set first, a read could clear it and drain nothing before the write landed, and a
    // later read would be cancelled by a count it had not been told of.
    void cancel_read() override
    {
        const uint64_t one = 1;
        while (::write(cancel_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        cancel_made_.store(true);  // after the write: a count left behind always has the flag
    }

private:
    // Sets last_error() only for a cancel, which the socket layer reports without one; a failure
    // keeps the error already set. A dropped request is gone from the queue, and its size is all
    // that is left.
    static BusReadResult result_of(const PacketResult& r)
    {
        switch (r.status) {
        case PacketStatus::kPacket:
            return {BusReadStatus::kRequest, r.bytes};
        case PacketStatus::kTimeout:
            return {BusReadStatus::kNone, 0};
        case PacketStatus::kTruncated:
            return {BusReadStatus::kDropped, r.bytes};
        case PacketStatus::kClosed:
            return {BusReadStatus::kClosed, 0};
        case PacketStatus::kCancelled:
            set_last_error(kErrOperationAborted);
            return {BusReadStatus::kCancelled, 0};
        case PacketStatus::kFailed:
            break;
        }
        return {BusReadStatus::kFailed, 0};
    }

    void drain_cancel()
    {
        uint64_t drained;
        // The eventfd is non-blocking, so an empty one fails with EAGAIN and ends the loop instead
        // of hanging the read.
        while (::read(cancel_.get(), &drained, sizeof drained) < 0 && errno == EINTR) {
        }
    }

    UniqueFd ctl_;
    UniqueFd data_;
    UniqueFd cancel_;
    std::atomic<bool> cancel_made_{false};
    std::mutex ctl_lock_;
    // Guarded by ctl_lock_.
    std::array<uint8_t, kBusMaxControlMessage> buffer_{};
};

// "{...}" texts compare without regard to letter case, as GUIDs do.
bool same_class(std::string_view a, std::string_view b)
{
    // The lengths are compared first because the views need not end in a NUL; the count keeps
    // strncasecmp inside both.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The identity answer: class text, NUL, hardware ids (each NUL-terminated), an empty text.
bool parse_identity(std::span<const uint8_t> payload, std::string& cls, std::vector<std::string>& ids)
{
    std::vector<std::string> texts;
    size_t start = 0;
    // "{A}", "x", "y" and an empty text, each ended by a NUL, give class "{A}" and ids x and y.
    // Bytes after the last NUL never become a text.
    for (size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] != 0)
            continue;
        texts.emplace_back(reinterpret_cast<const char*>(payload.data()) + start, i - start);
        start = i + 1;
        // The first text is the class, so an empty one there does not end the list.
        if (texts.size() > 1 && texts.back().empty())
            break;
    }
    // Needs the class and the closing empty text at least; a class with no ids passes. On failure
    // cls and ids are left as they were.
    if (texts.size() < 2 || !texts.back().empty())
        return false;
    cls = texts.front();
    ids.assign(texts.begin() + 1, texts.end() - 1);
    return true;
}

class UnixBusBackend final : public BusBackend {
public:
    explicit UnixBusBackend(std::vector<std::string> paths) : paths_(std::move(paths)) {}

    // Connects afresh on every call and keeps nothing. Paths without a driver are skipped, so the
    // result can be an empty list but is never nullopt.
    std::optional<std::vector<BusDeviceInfo>> list_devices(std::string_view interface_class) override
    {
        std::vector<BusDeviceInfo> found;
        for (const std::string& path : paths_) {
            UniqueFd fd = packet_connect(path);
            if (!fd.valid())
                continue;  // no driver there
            std::array<uint8_t, kBusMaxControlMessage> buffer{};
            const auto answer = exchange(fd.get(), kBusQuery, 0, {}, buffer);
            std::string cls;
            BusDeviceInfo info;
            info.interface_path = std::string(kPathPrefix) + path;
            // Such a device is listed whatever interface_class was asked for, with no hardware
            // ids, since its class is unknown.
            if (!answer || answer->status != 0 ||
                !parse_identity(std::span<const uint8_t>(buffer).subspan(kBusHeaderSize, answer->length), cls,
                                info.hardware_ids)) {
                // Present, but its identity cannot be read.
                found.push_back({{}, info.interface_path});
                continue;
            }
            if (same_class(cls, interface_class))
                found.push_back(std::move(info));
        }
        return found;
    }

    std::unique_ptr<BusDevice> open(std::string_view interface_path) override
    {
        if (!interface_path.starts_with(kPathPrefix)) {
            set_last_error(kErrFileNotFound);
            return nullptr;
        }
        // "unix:/run/x" connects to "/run/x". Each early return below closes this connection, and
        // by the protocol that closes the handle at the driver.
        UniqueFd ctl = packet_connect(std::string(interface_path.substr(kPathPrefix.size())));
        if (!ctl.valid())
            return nullptr;
        std::array<uint8_t, kBusMaxControlMessage> buffer{};
        UniqueFd data;
        const auto answer = exchange(ctl.get(), kBusOpen, 0, {}, buffer, &data);
        if (!answer)
            return nullptr;
        if (answer->status != 0) {
            set_last_error(answer->status);
            return nullptr;
        }
        if (!data.valid()) {
            DUVO_ERR("bus driver opened the device without a data connection");
            set_last_error(kErrInvalidData);
            return nullptr;
        }
        // Non-blocking because drain_cancel() may read it when its count is 0.
        UniqueFd cancel(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!cancel.valid()) {
            set_last_error(kErrNotEnoughMemory);
            return nullptr;
        }
        return std::make_unique<UnixBusDevice>(std::move(ctl), std::move(data), std::move(cancel));
    }

private:
    std::vector<std::string> paths_;
};

}  // namespace

// Makes no connection yet, so the driver may start later.
std::shared_ptr<BusBackend> make_unix_bus_backend(std::vector<std::string> socket_paths)
{
    return std::make_shared<UnixBusBackend>(std::move(socket_paths));
}

}  // namespace platform::bus
