// The device's request path, one request at a time: a control request answered at once, a speaker
// request stored, taken and acknowledged, a microphone request queued and completed from the CP ring.
// Each reports its time and its heap allocations per request (allocs_per_req).
#include <algorithm>
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "alloc_count.h"
#include "common/config_block.h"
#include "platform/log/log.h"
#include "platform/sync/event.h"
#include "usbdev/device_loop.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"
#include "usbdev/usbip.h"

namespace {

// Replies go nowhere: the bus device's own cost is not the request path's.
class null_sink final : public usb_reply_sink {
public:
    bool write_reply(std::span<const uint8_t> reply) override
    {
        bytes += reply.size();
        return true;
    }
    size_t bytes = 0;
};

void put_be32(std::vector<uint8_t>& p, size_t at, uint32_t v)
{
    p[at] = static_cast<uint8_t>(v >> 24);
    p[at + 1] = static_cast<uint8_t>(v >> 16);
    p[at + 2] = static_cast<uint8_t>(v >> 8);
    p[at + 3] = static_cast<uint8_t>(v);
}

// A request packet as the bus driver sends it; its seqnum is rewritten for every use.
std::vector<uint8_t> packet(uint32_t ep, uint32_t direction, uint32_t length, std::array<uint8_t, 8> setup,
                            size_t data_bytes)
{
    std::vector<uint8_t> p(USBIP_HEADER_SIZE + data_bytes, 0);
    put_be32(p, 0, CMD_SUBMIT);
    put_be32(p, 8, 0x00010001);
    put_be32(p, 12, direction);
    put_be32(p, 16, ep);
    put_be32(p, 24, length);
    if (ep != 0)
        put_be32(p, 32, 10);
    std::copy(setup.begin(), setup.end(), p.begin() + 40);
    return p;
}

struct request_path {
    request_path()
    {
        LOG_LEVEL = DUVO_DBG_ERR;
        machine_config re_route;
        re_route.playback_mode_en = 0;
        install_config(re_route);
        reset_device_run();
        g_device_streams.first_req_seen = 1;
        audio_rings_reset();
        reset_request_lists();
    }
    uint32_t next(std::vector<uint8_t>& p)
    {
        const uint32_t s = g_device_run.last_seqnum.load() + 1;
        put_be32(p, 4, s);
        return s;
    }
    null_sink sink;
};

void report_allocations(benchmark::State& state, uint64_t before, const null_sink& sink)
{
    state.counters["allocs_per_req"] = benchmark::Counter(
        static_cast<double>(bench_allocations() - before), benchmark::Counter::kAvgIterations);
    // Shows that every request was answered in full.
    state.counters["reply_bytes_per_req"] =
        benchmark::Counter(static_cast<double>(sink.bytes), benchmark::Counter::kAvgIterations);
}

void BM_ControlRequest(benchmark::State& state)
{
    request_path path;
    // GET_DESCRIPTOR device, 18 bytes.
    auto p = packet(0, 1, 18, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 0);
    const uint64_t before = bench_allocations();
    for (auto _ : state) {
        path.next(p);
        benchmark::DoNotOptimize(process_dev_data(path.sink, p));
    }
    report_allocations(state, before, path.sink);
}
BENCHMARK(BM_ControlRequest);

void BM_IsochOutRequest(benchmark::State& state)
{
    request_path path;
    auto p = packet(1, 0, 960, {}, 960);
    std::array<uint8_t, 960> render{};
    const platform::Event pb_complete = platform::create_event(platform::EventReset::kAuto, false);
    const uint64_t before = bench_allocations();
    for (auto _ : state) {
        path.next(p);
        process_dev_data(path.sink, p);  // stored in the PB ring
        {
            benchmark::DoNotOptimize(g_pb_ring.take(render, 1));  // the render side takes it
        }
        soft_dev_pb_ack(path.sink, pb_complete);  // and the loop acknowledges it
    }
    report_allocations(state, before, path.sink);
}
BENCHMARK(BM_IsochOutRequest);

void BM_IsochInRequest(benchmark::State& state)
{
    request_path path;
    auto p = packet(2, 1, 960, {}, 0);
    const std::array<uint8_t, 960> unit{};
    const platform::Event cp_complete = platform::create_event(platform::EventReset::kAuto, false);
    const uint64_t before = bench_allocations();
    for (auto _ : state) {
        path.next(p);
        process_dev_data(path.sink, p);       // queued
        g_cp_ring.put(unit, CP_FORMAT_MONO);  // the receive side's unit
        soft_dev_cp_complete(path.sink, cp_complete);
    }
    report_allocations(state, before, path.sink);
}
BENCHMARK(BM_IsochInRequest);

}  // namespace
