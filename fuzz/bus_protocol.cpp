// The bus driver's side of the bus protocol as the tray program reads it: answers to the identity
// query, the open and the I/O controls (well-formed headers around any payload, or any bytes at
// all), then the USB/IP requests of the data connection, which go on to the device's request path.
//
// Input: answers, each a form byte (raw bytes, or a header made for the request with the status
// and payload that follow), with a data connection passed along the open's answer; then requests.
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "platform/bus/packet_socket.h"
#include "platform/bus/unix_bus.h"
#include "platform/bus/unix_bus_protocol.h"
#include "usbdev/device_loop.h"
#include "usbdev/routing.h"

namespace bus = platform::bus;

namespace {

constexpr uint32_t kWaitMs = 2000;  // a safety net only: the client always asks first
constexpr std::string_view kClass = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";

class NullSink final : public usb_reply_sink {
public:
    bool write_reply(std::span<const uint8_t>) override { return true; }
};

std::vector<uint8_t> answer_for(FuzzedDataProvider& in, const std::vector<uint8_t>& request)
{
    const size_t room = bus::kBusMaxControlMessage + 64;
    if (in.ConsumeBool() || request.size() < bus::kBusHeaderSize)
        return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, room));
    const uint32_t type = bus::get_le32(request, 4) | bus::kBusAnswerBit;
    const uint32_t status = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
    std::vector<uint8_t> payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, room));
    std::vector<uint8_t> out(bus::kBusHeaderSize);
    bus::encode_bus_header({bus::kBusMagic, type, status, static_cast<uint32_t>(payload.size())},
                           std::span<uint8_t>(out).first<bus::kBusHeaderSize>());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The driver: answers each request of each connection in turn; the data connection gets the rest
// of the input as requests.
void play_driver(int listener, FuzzedDataProvider& in, std::vector<std::vector<uint8_t>>& requests)
{
    std::array<uint8_t, bus::kBusMaxControlMessage + 64> buf{};
    for (int connections = 0; connections < 2; ++connections) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1)
            return;
        bus::UniqueFd conn = bus::packet_accept(listener);
        if (!conn.valid())
            return;
        for (;;) {
            const bus::PacketResult r = bus::packet_receive(conn.get(), buf, kWaitMs);
            if (r.status != bus::PacketStatus::kPacket || in.remaining_bytes() == 0)
                break;
            const std::vector<uint8_t> request(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
            const std::vector<uint8_t> answer = answer_for(in, request);
            bus::UniqueFd ours, theirs;
            const bool pass = bus::get_le32(request, 4) == bus::kBusOpen && in.ConsumeBool() &&
                              bus::packet_pair(ours, theirs);
            // Queued before the answer, so the client finds them all and then the connection's end.
            if (pass) {
                for (const auto& req : requests)
                    if (!bus::packet_send(ours.get(), req, 0))
                        break;
            }
            if (answer.empty() || !bus::packet_send(conn.get(), answer, kWaitMs, pass ? theirs.get() : -1))
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        fuzz::quiet_full_log();
        return "/tmp/kx-fuzz-bus-" + std::to_string(getpid()) + ".sock";
    }();
    FuzzedDataProvider in(data, size);
    // The requests the data connection carries come first in the input, the answers after them.
    std::vector<std::vector<uint8_t>> requests;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 8); n > 0; --n)
        requests.push_back(in.ConsumeBytes<uint8_t>(in.ConsumeIntegral<uint16_t>()));

    bus::UniqueFd listener = bus::packet_listen(path);
    if (!listener.valid())
        return 0;
    std::thread driver([&] { play_driver(listener.get(), in, requests); });
    const auto backend = bus::make_unix_bus_backend({path});
    backend->list_devices(kClass);
    if (auto dev = backend->open("unix:" + path)) {
        std::array<uint8_t, bus::kBusPortCount> status{};
        size_t returned = 0;
        dev->control(bus::kBusCtlPortStatus, {}, status, &returned);
        static std::array<uint8_t, 4096> read_buf;  // small enough that a long request is dropped
        NullSink sink;
        for (;;) {
            const bus::BusReadResult r = dev->read_request(read_buf, 0);
            if (r.status != bus::BusReadStatus::kRequest && r.status != bus::BusReadStatus::kDropped)
                break;
            if (r.status == bus::BusReadStatus::kRequest &&
                process_dev_data(sink, std::span<const uint8_t>(read_buf.data(), r.bytes)) == -1)
                break;
        }
    }
    driver.join();
    ::unlink(path.c_str());  // no socket file is left behind when the run ends
    return 0;
}
