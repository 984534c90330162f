// The render thread's 10 ms pacing on this machine: one run of the real thread sending to a
// loopback socket, reporting packets sent against packets expected, the percentiles of the
// intervals between them, and the rate error in parts per million (rate_error_ppm, negative when
// slow) from the packet count and the kernel time stamps of the first and the last packet. A tick
// that wakes a period late is skipped (ticks_skipped, as the thread counts them); clock_error_ppm
// is the rate of the ticks' clock itself, the skipped ones counted. wake_*_us are percentiles of how
// late the thread woke for its ticks (each the top of its 50 us bucket; 20050 stands for 20 ms or more).
// packet_error_pct is the packet count against the 10 ms periods from the stream's start to the last
// packet, in per cent: the figure a listener hears, whatever the clock behind it did.
// wall_clock_steps counts steps of the wall clock (which stamps the packets) during the run: the
// stamps are brought onto the monotonic clock, so such a step no longer reads as a rate error.
// realtime says whether this process may run threads at real-time priority (the render thread asks
// for it). KX_PACING_SECONDS sets the run's length (default 2; 60 for a long run).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "common/media_flags.h"
#include "link/association.h"
#include "media/media_link.h"
#include "media/rtp_send.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "usbdev/descriptors.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"

namespace {

int run_seconds()
{
    const char* s = std::getenv("KX_PACING_SECONDS");
    const int v = s != nullptr ? std::atoi(s) : 0;
    return v > 0 ? v : 2;
}

int loopback_udp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

int64_t clock_ns(clockid_t id)
{
    timespec ts{};
    ::clock_gettime(id, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The wall clock less the monotonic one, as last seen, and how often it moved by more than 1 ms.
struct WallOffset {
    int64_t ns = 0;
    bool known = false;
    uint64_t steps = 0;
};

// One datagram's kernel arrival time in ns on the monotonic clock (0 when nothing came). The kernel
// stamps with the wall clock, which a time sync or a resumed virtual machine may step; the offset
// between the two clocks, read as the datagram is taken, brings the stamp onto the clock the pacing
// runs on, so a step during the run does not read as ticks lost or gained.
int64_t receive_stamped(int fd, std::span<uint8_t> buf, WallOffset& offset)
{
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, 0) <= 0)
        return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            const int64_t now_offset = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
            if (offset.known && std::llabs(now_offset - offset.ns) > 1'000'000)
                ++offset.steps;
            offset = {now_offset, true, offset.steps};
            return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec - offset.ns;
        }
    }
    return 0;
}

// Whether a thread of this process is granted real-time priority, tried on a thread of its own.
bool realtime_granted()
{
    bool granted = false;
    std::thread([&granted] { granted = platform::set_current_thread_realtime(); }).join();
    return granted;
}

constexpr double kPeriodNs = 10'000'000.0;

// The long-run rate of ticks against the nominal 100 a second, in parts per million, counting
// ticks_intervals between the first and the last packet.
double rate_error_ppm(const std::vector<int64_t>& arrivals, uint64_t ticks_intervals)
{
    if (arrivals.size() < 2)
        return 0.0;
    const double span_ns = static_cast<double>(arrivals.back() - arrivals.front());
    return (static_cast<double>(ticks_intervals) * kPeriodNs / span_ns - 1.0) * 1e6;
}

// The wake-up lateness at quantile p, in us, from the render thread's buckets (a bucket's upper end).
double lateness_quantile(const PacingLateness& late, double p)
{
    uint64_t total = 0;
    for (const auto& b : late.buckets)
        total += b.load();
    uint64_t seen = 0;
    for (size_t i = 0; i < late.buckets.size(); ++i) {
        seen += late.buckets[i].load();
        if (total > 0 && static_cast<double>(seen) >= p * static_cast<double>(total))
            return static_cast<double>((static_cast<int64_t>(i) + 1) * PACING_LATENESS_BUCKET_NS) / 1000.0;
    }
    return 0.0;
}

double percentile(const std::vector<int64_t>& sorted, double p)
{
    if (sorted.empty())
        return 0.0;
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[at]) / 1000.0;
}

void BM_RenderPacing(benchmark::State& state)
{
    using platform::EventReset;
    const int seconds = run_seconds();
    const int phone = loopback_udp();
    const int pc = loopback_udp();
    timeval tv{0, 100'000};
    ::setsockopt(phone, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The kernel stamps each datagram as it arrives, so the reader's own scheduling never shows in
    // the intervals: on loopback the stamp is the moment the render thread sent.
    const int on = 1;
    ::setsockopt(phone, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in phone_addr{};
    socklen_t len = sizeof phone_addr;
    ::getsockname(phone, reinterpret_cast<sockaddr*>(&phone_addr), &len);

    audio_rings_reset();
    g_media_link.socket = pc;
    g_media_link.bound = true;  // bound to its loopback port, as the association binds it
    g_media_link.phone_addr = phone_addr;
    g_device_streams.pb_rate = 48000;
    g_media_flags.playback_acked = 1;  // an empty ring: silence at the normal pace
    g_media_flags.srtp_enabled = 0;

    const platform::Event done = platform::create_event(EventReset::kAuto, false, AUD_PB_DONE_EVENT_NAME);
    const platform::Event start_stop = platform::create_event(EventReset::kManual, false, PB_START_STOP_EVENT_NAME);
    const platform::Event shutdown = platform::create_event(EventReset::kManual, false, PB_SHUTDOWN_EVENT_NAME);

    int64_t stream_start = 0;
    std::vector<int64_t> arrivals;
    arrivals.reserve(static_cast<size_t>(seconds) * 110);
    std::array<uint8_t, 2048> buf;
    WallOffset wall;
    const uint64_t skipped_before = g_pb_ticks_skipped.load();
    for (auto& b : g_pb_wake_lateness.buckets)
        b.store(0);
    for (auto _ : state) {
        platform::Thread render = platform::start_thread([] { duvo_audio_render_playback(); }, "render");
        if (platform::wait_any({done, render}, 5000) != platform::kWaitObject0) {
            state.SkipWithError("the render thread did not start");
            break;
        }
        start_stop.set();
        const int64_t start = platform::now_ns();
        stream_start = start;
        const int64_t end = start + int64_t{seconds} * 1'000'000'000;
        while (platform::now_ns() < end) {
            if (const int64_t stamp = receive_stamped(phone, buf, wall); stamp > 0)
                arrivals.push_back(stamp);
        }
        shutdown.set();
        render.wait(5000);
        shutdown.reset();
        start_stop.reset();
    }

    std::vector<int64_t> intervals;
    for (size_t i = 1; i < arrivals.size(); ++i)
        intervals.push_back(arrivals[i] - arrivals[i - 1]);
    std::sort(intervals.begin(), intervals.end());
    state.counters["packets_sent"] = static_cast<double>(arrivals.size());
    state.counters["packets_expected"] = seconds * 100.0;
    state.counters["p50_us"] = percentile(intervals, 0.50);
    state.counters["p90_us"] = percentile(intervals, 0.90);
    state.counters["p99_us"] = percentile(intervals, 0.99);
    // The packet rate, and the rate of the clock behind it (the skipped ticks counted as ticks).
    const uint64_t sent_intervals = arrivals.empty() ? 0 : arrivals.size() - 1;
    const uint64_t skipped = g_pb_ticks_skipped.load() - skipped_before;
    state.counters["rate_error_ppm"] = rate_error_ppm(arrivals, sent_intervals);
    state.counters["ticks_skipped"] = static_cast<double>(skipped);
    const double periods = arrivals.empty() ? 0.0 : static_cast<double>(arrivals.back() - stream_start) / kPeriodNs;
    state.counters["packet_error_pct"] =
        periods >= 1.0 ? (static_cast<double>(arrivals.size()) / std::floor(periods) - 1.0) * 100.0 : 0.0;
    state.counters["clock_error_ppm"] = rate_error_ppm(arrivals, sent_intervals + skipped);
    // How late the thread woke for its ticks: the scheduler's share of any skipped tick.
    state.counters["wake_p50_us"] = lateness_quantile(g_pb_wake_lateness, 0.50);
    state.counters["wake_p99_us"] = lateness_quantile(g_pb_wake_lateness, 0.99);
    state.counters["wake_p999_us"] = lateness_quantile(g_pb_wake_lateness, 0.999);
    state.counters["wake_max_us"] = lateness_quantile(g_pb_wake_lateness, 1.0);
    state.counters["wall_clock_steps"] = static_cast<double>(wall.steps);
    state.counters["realtime"] = realtime_granted() ? 1.0 : 0.0;
    state.counters["max_us"] = intervals.empty() ? 0.0 : static_cast<double>(intervals.back()) / 1000.0;

    g_media_link.socket = INVALID_SOCKET;
    g_media_link.bound = false;
    ::close(pc);
    ::close(phone);
}

BENCHMARK(BM_RenderPacing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
