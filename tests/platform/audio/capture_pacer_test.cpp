// The capture pacer as the stream's main loop drives it: called when packets arrive and when its
// timer for the next due packet fires, on a virtual clock.
#include "platform/audio/capture_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace {

using platform::audio::CapturePacer;

constexpr uint64_t kPeriod = 10'000;
constexpr uint64_t kWindow = 3'000'000;
constexpr uint64_t kMs = 1000;

struct Paced {
    std::vector<uint64_t> released_at;  // one entry per packet, in release order
    size_t most_waiting = 0;
};

// Arrivals are (time, packets); the pacer is asked at each arrival and at its next due time.
Paced drive(CapturePacer& pacer, std::vector<std::pair<uint64_t, size_t>> arrivals)
{
    Paced run;
    size_t held = 0;
    size_t next = 0;
    bool timer = false;
    for (;;) {
        const uint64_t arrival = next < arrivals.size() ? arrivals[next].first : std::numeric_limits<uint64_t>::max();
        if (next == arrivals.size() && !timer)
            break;
        const uint64_t now = timer ? std::min(arrival, pacer.next_due_us()) : arrival;
        while (next < arrivals.size() && arrivals[next].first == now)
            held += arrivals[next++].second;
        run.most_waiting = std::max(run.most_waiting, held);
        const size_t due = pacer.release(now, held);
        EXPECT_LE(due, held);
        held -= due;
        run.released_at.insert(run.released_at.end(), due, now);
        timer = held > 0;
    }
    EXPECT_EQ(held, 0u);
    return run;
}

TEST(CapturePacer, PacketsAtThePeriodsPaceOrSlowerPassAtOnce)
{
    CapturePacer pacer(kPeriod, kWindow);
    const std::vector<uint64_t> times = {0, 10'400, 20'500, 31'000, 45'000, 500'000, 510'000};
    std::vector<std::pair<uint64_t, size_t>> arrivals;
    for (uint64_t t : times) arrivals.emplace_back(t, 1);
    EXPECT_EQ(drive(pacer, arrivals).released_at, times);
}

TEST(CapturePacer, APacketSoonerThanAPeriodAfterTheLastWaitsForItsSlot)
{
    CapturePacer pacer(kPeriod, kWindow);
    const Paced run = drive(pacer, {{0, 1}, {4 * kMs, 1}, {13 * kMs, 1}});
    EXPECT_EQ(run.released_at, (std::vector<uint64_t>{0, 10 * kMs, 20 * kMs}));
}

TEST(CapturePacer, BurstsAreSpreadOnePerPeriod)
{
    // A source with a fixed latency of a second hands over a second of packets at a time.
    CapturePacer pacer(kPeriod, kWindow);
    std::vector<std::pair<uint64_t, size_t>> arrivals;
    for (uint64_t s = 0; s < 5; ++s) arrivals.emplace_back(s * 1000 * kMs, 100);
    const Paced run = drive(pacer, arrivals);
    ASSERT_EQ(run.released_at.size(), 500u);
    for (size_t i = 0; i < run.released_at.size(); ++i)
        EXPECT_EQ(run.released_at[i], i * kPeriod) << i;
}

TEST(CapturePacer, ALateCallerGetsEveryPacketWhoseTimeHasPassed)
{
    CapturePacer pacer(kPeriod, kWindow);
    EXPECT_EQ(pacer.release(0, 10), 1u);
    EXPECT_EQ(pacer.next_due_us(), 10 * kMs);
    EXPECT_EQ(pacer.release(35 * kMs, 9), 3u);
    EXPECT_EQ(pacer.next_due_us(), 40 * kMs);
    EXPECT_EQ(pacer.release(39 * kMs, 6), 0u);
    EXPECT_EQ(pacer.release(0, 0), 0u);
}

TEST(CapturePacer, AStartForgetsTheOldSchedule)
{
    CapturePacer pacer(kPeriod, kWindow);
    EXPECT_EQ(pacer.release(0, 3), 1u);
    pacer.reset();
    EXPECT_EQ(pacer.release(1 * kMs, 2), 1u);
    EXPECT_EQ(pacer.next_due_us(), 11 * kMs);
}

TEST(CapturePacer, ASourceAheadOfThePeriodDoesNotPileUp)
{
    // A source whose clock runs 1 % fast, for a minute: nothing is lost and the wait stays within
    // the surplus of two windows (three packets each), where it would grow to sixty unchecked.
    CapturePacer pacer(kPeriod, kWindow);
    std::vector<std::pair<uint64_t, size_t>> arrivals;
    for (uint64_t t = 0; t < 60'000 * kMs; t += 9'900) arrivals.emplace_back(t, 1);
    const Paced run = drive(pacer, arrivals);
    EXPECT_EQ(run.released_at.size(), arrivals.size());
    EXPECT_LE(run.most_waiting, 8u);
    EXPECT_TRUE(std::is_sorted(run.released_at.begin(), run.released_at.end()));
}

}  // namespace
