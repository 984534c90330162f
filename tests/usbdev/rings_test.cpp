#include "usbdev/rings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

namespace {

usbip_header speaker_request(uint32_t seqnum, uint32_t length = 960)
{
    usbip_header h;
    h.command = CMD_SUBMIT;
    h.seqnum = seqnum;
    h.ep = 1;
    h.transfer_buffer_length = length;
    h.number_of_packets = 10;
    return h;
}

// 16-bit samples 1, 2, 3, ... little-endian.
std::vector<uint8_t> ramp(size_t bytes, uint16_t first = 1)
{
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const uint16_t s = static_cast<uint16_t>(first + i / 2);
        v[i] = static_cast<uint8_t>(s);
        v[i + 1] = static_cast<uint8_t>(s >> 8);
    }
    return v;
}

uint16_t sample_at(const std::vector<uint8_t>& v, size_t index)
{
    return static_cast<uint16_t>(v[index * 2] | v[index * 2 + 1] << 8);
}

int take(std::span<uint8_t> dest = {}, int mode = 1)
{
    return g_pb_ring.take(dest, mode);
}

class Rings : public ::testing::Test {
protected:
    void SetUp() override
    {
        audio_rings_reset();
        g_cp_ring.restart_positions();
    }
};

TEST_F(Rings, PbRingFillsAtSixteenAndReusesOnlyAcknowledgedSlots)
{
    const auto data = ramp(960);
    for (uint32_t i = 0; i < 16; ++i)
        ASSERT_EQ(pb_store_result::stored, g_pb_ring.put(speaker_request(100 + i), data));
    EXPECT_EQ(16, g_pb_ring.fill().write) << "an index holds 0 to 16";
    EXPECT_EQ(pb_store_result::busy, g_pb_ring.put(speaker_request(116), data));

    // Taken but not yet acknowledged: still busy for the writer.
    EXPECT_EQ(0, take());
    EXPECT_EQ(pb_store_result::busy, g_pb_ring.put(speaker_request(116), data));

    const auto ack = g_pb_ring.take_consumed();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(100u, ack->request.seqnum);
    EXPECT_FALSE(ack->unlinked);
    EXPECT_FALSE(g_pb_ring.take_consumed().has_value()) << "one acknowledgement per taken slot";

    ASSERT_EQ(pb_store_result::stored, g_pb_ring.put(speaker_request(117), data));
    EXPECT_EQ(117u, g_pb_ring.peek(0).request.seqnum) << "the write index wraps to slot 0";
    EXPECT_EQ(1, g_pb_ring.fill().write);
}

TEST_F(Rings, PbReaderNeverTakesASlotTwice)
{
    // All sixteen stored and taken while the acknowledgements lag: the reader is back at slot 0,
    // which still waits for its acknowledgement and holds nothing new.
    const auto data = ramp(960);
    for (uint32_t i = 0; i < 16; ++i) {
        ASSERT_EQ(pb_store_result::stored, g_pb_ring.put(speaker_request(i + 1), data));
        ASSERT_EQ(static_cast<int>(i), take());
    }
    std::vector<uint8_t> dest(960, 0xAA);
    EXPECT_EQ(-1, take(dest));
    EXPECT_EQ(std::vector<uint8_t>(960, 0), dest);
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(i + 1, g_pb_ring.take_consumed().value().request.seqnum);
    EXPECT_FALSE(g_pb_ring.take_consumed().has_value());
}

TEST_F(Rings, PbGetPacketCopiesAndDuplicates)
{
    const auto mono = ramp(960);  // 480 samples
    struct Case {
        int mode;
        size_t size;
        size_t written;  // bytes the copy fills
    };
    const Case cases[] = {
        {2, 1920, 1920},  // every sample twice
        {2, 960, 960},    // the first 240 samples twice, the slot is still taken whole
        {1, 960, 960},
        {1, 500, 500},    // never beyond the caller's buffer
        {1, 2000, 960},   // a shorter slot leaves the rest as it was
    };
    for (const Case& c : cases) {
        audio_rings_reset();
        ASSERT_EQ(pb_store_result::stored, g_pb_ring.put(speaker_request(1), mono));
        std::vector<uint8_t> dest(c.size + 8, 0xAA);
        EXPECT_EQ(0, take(std::span<uint8_t>(dest).first(c.size), c.mode));
        for (size_t i = 0; i < c.written / 2; ++i) {
            const size_t src = c.mode == 1 ? i : i / 2;
            ASSERT_EQ(sample_at(mono, src), sample_at(dest, i)) << "mode " << c.mode << " size " << c.size;
        }
        for (size_t i = c.written; i < dest.size(); ++i)
            ASSERT_EQ(0xAA, dest[i]) << "byte " << i << " mode " << c.mode << " size " << c.size;
        EXPECT_EQ(1, g_pb_ring.fill().read);
        EXPECT_EQ(-1, take()) << "the slot was taken";
    }
}

TEST_F(Rings, PbEmptyRingGivesSilenceAndKeepsIndex)
{
    std::vector<uint8_t> dest(960, 0xAA);
    EXPECT_EQ(-1, take(dest, 2));
    EXPECT_EQ(std::vector<uint8_t>(960, 0), dest);
    EXPECT_EQ(0, g_pb_ring.fill().read);
    EXPECT_TRUE((g_pb_ring.fill().waiting == 0));
}

TEST_F(Rings, PbOversizedRequestKeepsItsOwnLength)
{
    const auto big = ramp(5000);
    ASSERT_EQ(pb_store_result::stored, g_pb_ring.put(speaker_request(4, 5000), big));
    EXPECT_EQ(4000, g_pb_ring.peek(0).length);
    EXPECT_EQ(0, take());
    EXPECT_EQ(5000u, g_pb_ring.take_consumed().value().request.transfer_buffer_length);
}

TEST_F(Rings, PbUnlinkAndConsumedClear)
{
    const auto data = ramp(960);
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(pb_store_result::stored, g_pb_ring.put(speaker_request(10 + i), data));
    EXPECT_TRUE(g_pb_ring.unlink(10));
    EXPECT_FALSE(g_pb_ring.unlink(10)) << "already cancelled";
    EXPECT_FALSE(g_pb_ring.unlink(99));

    // The cancelled request's audio still plays; its acknowledgement says not to write it.
    EXPECT_EQ(0, take());
    const auto ack = g_pb_ring.take_consumed();
    ASSERT_TRUE(ack.has_value());
    EXPECT_TRUE(ack->unlinked);
    EXPECT_EQ(0, g_pb_ring.peek(0).filled);

    // Slots whose nodes are dropped are freed with them, so the ring can never jam.
    EXPECT_EQ(1, take());
    EXPECT_EQ(2, take());
    g_pb_ring.clear_consumed();
    EXPECT_FALSE(g_pb_ring.take_consumed().has_value());
    EXPECT_EQ(0, g_pb_ring.peek(1).filled);
    EXPECT_EQ(0, g_pb_ring.peek(2).filled);
}

// Every session starts both rings afresh: a microphone position kept from the last session would
// leave the reader where the new writer starts only by chance.
TEST_F(Rings, ResetFreesBothRingsAndRestartsBothPositions)
{
    const auto data = ramp(320);
    ASSERT_EQ(pb_store_result::stored, g_pb_ring.put(speaker_request(1), data));
    ASSERT_EQ(0, take());
    g_cp_ring.put(data, CP_FORMAT_MONO);
    g_cp_ring.put(data, CP_FORMAT_MONO);
    audio_rings_reset();
    EXPECT_EQ(0, g_pb_ring.fill().write);
    EXPECT_EQ(0, g_pb_ring.fill().read);
    EXPECT_FALSE(g_pb_ring.take_consumed().has_value()) << "nothing of the past session is acknowledged";
    EXPECT_EQ(0, g_cp_ring.fill().write);
    EXPECT_EQ(0, g_cp_ring.fill().read);
    for (size_t i = 0; i < RING_SLOTS; ++i) {
        EXPECT_EQ(0, g_pb_ring.peek(i).filled);
        EXPECT_EQ(0, g_cp_ring.peek(i).filled);
    }
}

size_t cp_read(std::span<uint8_t> dest)
{
    return g_cp_ring.take(dest);
}

TEST_F(Rings, CpReaderByFormat)
{
    struct Case {
        uint16_t format;
        size_t unit;
        size_t request;
        size_t taken;
    };
    const Case cases[] = {
        {CP_FORMAT_STEREO, 1920, 1920, 960},  // the left samples
        {CP_FORMAT_MONO, 320, 960, 320},
        {CP_FORMAT_NONE, 320, 960, 0},       // freed all the same
        {CP_FORMAT_MONO, 960, 320, 320},     // never more than the request
        {CP_FORMAT_STEREO, 1920, 100, 100},
    };
    for (const Case& c : cases) {
        const auto unit = ramp(c.unit);
        g_cp_ring.put(unit, c.format);
        const int16_t slot = static_cast<int16_t>((g_cp_ring.fill().read % 16));
        std::vector<uint8_t> dest(c.request, 0xAA);
        EXPECT_EQ(c.taken, cp_read(dest));
        for (size_t i = 0; i < c.taken / 2; ++i)
            ASSERT_EQ(sample_at(unit, c.format == CP_FORMAT_STEREO ? 2 * i : i), sample_at(dest, i));
        EXPECT_EQ(0, g_cp_ring.peek(slot).filled);
        EXPECT_EQ(CP_FORMAT_NONE, g_cp_ring.peek(slot).format);
        EXPECT_EQ(slot + 1, g_cp_ring.fill().read);
    }
}

TEST_F(Rings, CpEmptyRingIsSilenceOfTheRequest)
{
    std::vector<uint8_t> dest(960, 0xAA);
    EXPECT_EQ(960u, cp_read(dest));
    EXPECT_EQ(std::vector<uint8_t>(960, 0), dest);
    EXPECT_EQ(0, g_cp_ring.fill().read);
}

TEST_F(Rings, CpWriterOverwritesAndWrapsModuloSixteen)
{
    // Seventeen units: the writer laps the reader and the newer unit replaces the unread one; the
    // reader, far behind, moves to just behind the writer and reads the two newest in order.
    std::vector<uint8_t> dest(4);
    g_cp_ring.take(dest, 1'000'000'000);  // the reader's last tick, before the writer's burst
    for (uint16_t i = 0; i < 17; ++i)
        g_cp_ring.put(ramp(4, static_cast<uint16_t>(i * 100)), CP_FORMAT_MONO);
    EXPECT_EQ(1, g_cp_ring.fill().write);
    const cp_ring_slot first = g_cp_ring.peek(0);  // a copy: one range of one copy
    EXPECT_EQ(1600, sample_at(std::vector<uint8_t>(first.data.begin(), first.data.begin() + 4), 0));
    ASSERT_EQ(4u, g_cp_ring.take(dest, 1'010'000'000));
    EXPECT_EQ(1500, sample_at(dest, 0));
    ASSERT_EQ(4u, g_cp_ring.take(dest, 1'020'000'000));
    EXPECT_EQ(1600, sample_at(dest, 0));

    // A unit longer than a slot is cut to the slot.
    g_cp_ring.put(ramp(3000), CP_FORMAT_MONO);
    EXPECT_EQ(static_cast<int16_t>(CP_SLOT_BYTES), g_cp_ring.peek(1).length);
}

// Units 0, 100, 200, ... written to a reader on its 10 ms cadence, then read until the ring is empty,
// the first take first_gap after the last one and the others spacing apart: the first sample of
// each unit read, in order.
std::vector<uint16_t> write_then_drain(uint16_t units, int64_t first_gap, int64_t spacing)
{
    int64_t t = 1'000'000'000;
    std::vector<uint8_t> dest(4);
    g_cp_ring.take(dest, t);  // the reader's last tick, on an empty ring
    for (uint16_t i = 0; i < units; ++i)
        g_cp_ring.put(ramp(4, static_cast<uint16_t>(i * 100)), CP_FORMAT_MONO);
    std::vector<uint16_t> read;
    for (t += first_gap; g_cp_ring.fill().filled > 0; t += spacing) {
        g_cp_ring.take(dest, t);
        read.push_back(sample_at(dest, 0));
    }
    return read;
}

// More than a few units unread while the reader keeps its cadence (a burst of the writer) would only
// be delay: the reader moves to just behind the writer and reads on from there, counting what it
// dropped. A reader that was held up and makes its missed ticks up reads its backlog whole.
TEST_F(Rings, CpReaderMovesJustBehindTheWriterWhenTooMuchIsUnread)
{
    constexpr int64_t kTick = 10'000'000;
    struct Case {
        const char* what;
        uint16_t written;
        int64_t first_gap;
        int64_t spacing;
        std::vector<uint16_t> read;
        uint64_t dropped;
    };
    const Case cases[] = {
        {"at the limit", CP_FILL_MAX, kTick, kTick, {0, 100, 200, 300}, 0},
        {"one over", CP_FILL_MAX + 1, kTick, kTick, {300, 400}, 3},
        {"a long burst", 12, kTick, kTick, {1000, 1100}, 10},
        {"a whole lap", 16, kTick, kTick, {1400, 1500}, 14},
        {"lapped twice: 14 slots held units", 40, kTick, kTick, {3800, 3900}, 14},
        {"made-up ticks after a stall", 7, 6 * kTick, 100'000, {0, 100, 200, 300, 400, 500, 600}, 0},
        {"a stall longer than the pacing makes up", 12, 6 * kTick, kTick, {0, 1000, 1100}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        audio_rings_reset();
        const cp_fill_counts before = g_cp_ring.counts();
        EXPECT_EQ(write_then_drain(c.written, c.first_gap, c.spacing), c.read);
        const cp_fill_counts after = g_cp_ring.counts();
        EXPECT_EQ(after.dropped - before.dropped, c.dropped);
        EXPECT_EQ(after.jumps - before.jumps, c.dropped > 0 ? 1u : 0u);
    }
}

// A writer and a reader on one clock: unit k goes in at writes[k] and the reader takes at each of
// takes (a write and a take at the same time: the write first). Gives the unread before each take,
// and whether the units read came out in the order they were written.
struct cp_run {
    std::vector<size_t> fill;
    bool in_order = true;
};

cp_run run_cp(const std::vector<int64_t>& writes, const std::vector<int64_t>& takes)
{
    std::vector<std::pair<int64_t, uint16_t>> order;
    for (size_t k = 0; k < writes.size(); ++k)
        order.emplace_back(writes[k], static_cast<uint16_t>(k));
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    cp_run run;
    size_t w = 0;
    int last = -1;
    std::vector<uint8_t> dest(4);
    for (const int64_t t : takes) {
        for (; w < order.size() && order[w].first <= t; ++w)
            g_cp_ring.put(ramp(4, order[w].second), CP_FORMAT_MONO);
        run.fill.push_back(g_cp_ring.fill().filled);
        const uint64_t empty = g_cp_ring.counts().empty_takes;
        g_cp_ring.take(dest, t);
        if (g_cp_ring.counts().empty_takes != empty)
            continue;
        run.in_order = run.in_order && sample_at(dest, 0) > last;
        last = sample_at(dest, 0);
    }
    return run;
}

// Whatever raised the fill (a late unit, a reader held up, the host's requests missing, a burst of
// the writer after a stall), the reader is back at the smallest fill that keeps its replies full
// within two seconds, stays there, and keeps the units in order. A writer whose arrivals jitter
// across the reader's tick now and then needs one unit more: the reader learns it from the units its
// trims made late, and does not trim into that jitter again and again.
TEST_F(Rings, CpFillReturnsToItsTargetAndStays)
{
    constexpr int64_t kMs = 1'000'000;
    constexpr int64_t kTick = 10 * kMs;
    constexpr int64_t kStart = 1'000'000'000;
    constexpr size_t kTakes = 3000;    // 30 s
    constexpr size_t kEvent = 500;     // 5 s in
    constexpr size_t kSettle = 2 * CP_FILL_WINDOW;  // 2 s
    // Unit k arrives at k ticks + phase; the reader takes at k ticks + 10 ms.
    auto writes_at = [&](int64_t phase) {
        std::vector<int64_t> v;
        for (size_t k = 0; k < kTakes + 20; ++k)
            v.push_back(kStart + static_cast<int64_t>(k) * kTick + phase);
        return v;
    };
    auto ticks = [&] {
        std::vector<int64_t> v;
        for (size_t n = 0; n < kTakes; ++n)
            v.push_back(kStart + static_cast<int64_t>(n) * kTick + kTick);
        return v;
    };
    auto drop_ticks = [](std::vector<int64_t> v, size_t first, size_t count) {
        v.erase(v.begin() + static_cast<ptrdiff_t>(first), v.begin() + static_cast<ptrdiff_t>(first + count));
        return v;
    };
    auto held_up = [&](std::vector<int64_t> v, size_t first, size_t count, int64_t late) {
        // The pacing makes the ticks up one after another once the reader runs again.
        for (size_t i = 0; i < count; ++i)
            v[first + i] = v[first] + late + static_cast<int64_t>(i) * 100'000;
        return v;
    };
    auto late_units = [](std::vector<int64_t> v, size_t first, size_t count, int64_t at) {
        for (size_t i = 0; i < count; ++i)
            v[first + i] = at;
        return v;
    };
    auto stalls = [&](std::vector<int64_t> v, std::initializer_list<size_t> firsts, size_t count) {
        for (const size_t first : firsts)
            v = late_units(v, first, count, v[first + count]);
        return v;
    };
    // Arrivals at 9.5 ms that cross the tick (1 ms late) every so many units from first on.
    auto crossing = [&](std::vector<int64_t> v, size_t first, size_t every) {
        for (size_t k = first + every; k < v.size(); k += every)
            v[k] += kMs;
        return v;
    };
    const std::vector<int64_t> close_to_tick = writes_at(9 * kMs + kMs / 2);

    struct Case {
        const char* what;
        std::vector<int64_t> writes;
        std::vector<int64_t> takes;
        size_t target;       // the fill the reader should hold
        size_t settled_by;   // the take from which it holds it
        uint64_t empty;      // replies that go empty, at most
    };
    const std::vector<int64_t> on_time = writes_at(3 * kMs);
    const Case cases[] = {
        {"one late unit, one empty take", late_units(on_time, kEvent, 1, on_time[kEvent] + 8 * kMs), ticks(), 1,
         kEvent + kSettle, 1},
        {"a reader held up 35 ms, its ticks made up", on_time, held_up(ticks(), kEvent, 4, 35 * kMs), 1,
         kEvent + kSettle, 0},
        {"the host's requests missing for 30 ms", on_time, drop_ticks(ticks(), kEvent, 3), 1, kEvent + kSettle, 0},
        {"a reader held up 100 ms that resyncs", on_time, drop_ticks(ticks(), kEvent, 10), 1, kEvent + kSettle, 0},
        {"a writer burst after a 30 ms stall", late_units(on_time, kEvent, 3, on_time[kEvent + 3]), ticks(), 1,
         kEvent + kSettle, 3},
        {"a writer burst after a 150 ms stall", late_units(on_time, kEvent, 15, on_time[kEvent + 15]), ticks(), 1,
         kEvent + kSettle, 15},
        {"a writer that stalls 100 ms three times in 6 s is no jitter to keep a margin for",
         stalls(on_time, {kEvent, kEvent + 300, kEvent + 600}, 10), ticks(), 1, kEvent + 600 + kSettle, 30},
        {"arrivals that cross the tick every 2.5 s", crossing(close_to_tick, 0, 250), ticks(), 2,
         10 * CP_FILL_WINDOW, 3},
        {"the margin learnt, dips in nearly every window, then the host's requests missing for 20 ms",
         crossing(crossing(close_to_tick, 0, 250), 3 * kEvent, 90), drop_ticks(ticks(), 4 * kEvent, 2), 2,
         4 * kEvent + kSettle, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        audio_rings_reset();
        const cp_fill_counts before = g_cp_ring.counts();
        const cp_run run = run_cp(c.writes, c.takes);
        EXPECT_TRUE(run.in_order) << "a trim drops units, it never reorders them";
        EXPECT_LE(g_cp_ring.counts().empty_takes - before.empty_takes, c.empty);
        ASSERT_GT(run.fill.size(), c.settled_by);
        size_t off = 0;  // takes from settled_by on whose fill is not the target (or less, for jitter)
        for (size_t i = c.settled_by; i < run.fill.size(); ++i)
            off += run.fill[i] > c.target || run.fill[i] == 0 ? 1 : 0;
        EXPECT_EQ(0u, off);
        EXPECT_EQ(c.target, run.fill.back());
    }
}

// A stream's start drops what an earlier stream left, and its first reply waits for the pre-fill,
// but never longer than CP_PREFILL_WAIT_NS.
TEST_F(Rings, CpStreamStartsEmptyAndWaitsForItsPrefill)
{
    constexpr int64_t t0 = 5'000'000'000;
    const auto unit = ramp(4);
    for (int i = 0; i < 5; ++i)
        g_cp_ring.put(unit, CP_FORMAT_MONO);

    g_cp_ring.start_stream(2);
    EXPECT_EQ(0u, g_cp_ring.fill().filled);
    EXPECT_EQ(0, g_cp_ring.fill().write);
    EXPECT_EQ(0, g_cp_ring.fill().read);
    EXPECT_FALSE(g_cp_ring.ready(t0));
    g_cp_ring.put(unit, CP_FORMAT_MONO);
    EXPECT_FALSE(g_cp_ring.ready(t0 + 10'000'000));
    g_cp_ring.put(unit, CP_FORMAT_MONO);
    EXPECT_TRUE(g_cp_ring.ready(t0 + 20'000'000));
    std::vector<uint8_t> dest(4);
    cp_read(dest);
    cp_read(dest);
    EXPECT_TRUE(g_cp_ring.ready(t0 + 30'000'000)) << "only the first reply waits";

    const uint64_t timeouts = g_cp_ring.counts().prefill_timeouts;
    g_cp_ring.start_stream(2);
    EXPECT_FALSE(g_cp_ring.ready(t0));
    EXPECT_FALSE(g_cp_ring.ready(t0 + CP_PREFILL_WAIT_NS - 1));
    EXPECT_TRUE(g_cp_ring.ready(t0 + CP_PREFILL_WAIT_NS)) << "a phone that sends nothing";
    EXPECT_EQ(timeouts + 1, g_cp_ring.counts().prefill_timeouts);

    g_cp_ring.start_stream(0);
    EXPECT_TRUE(g_cp_ring.ready(t0));
}

// The device loop stores and acknowledges while a render thread takes: every request is taken once
// and acknowledged once, in order, with its own audio.
TEST_F(Rings, PbRingBetweenTwoThreads)
{
    constexpr uint32_t kRequests = 3000;
    std::atomic<bool> done{false};
    std::vector<uint32_t> taken_first_sample;
    std::thread render([&] {
        std::vector<uint8_t> dest(8);
        while (!done.load()) {
            if (take(dest) >= 0)
                taken_first_sample.push_back(sample_at(dest, 0));
            else
                std::this_thread::yield();
        }
        while (take(dest) >= 0)
            taken_first_sample.push_back(sample_at(dest, 0));
    });
    std::vector<uint32_t> acked;
    for (uint32_t seq = 1; seq <= kRequests;) {
        if (g_pb_ring.put(speaker_request(seq), ramp(8, static_cast<uint16_t>(seq))) == pb_store_result::stored)
            ++seq;
        while (auto ack = g_pb_ring.take_consumed())
            acked.push_back(ack->request.seqnum);
    }
    done = true;
    render.join();
    while (auto ack = g_pb_ring.take_consumed())
        acked.push_back(ack->request.seqnum);
    ASSERT_EQ(kRequests, acked.size());
    for (uint32_t i = 0; i < kRequests; ++i)
        ASSERT_EQ(i + 1, acked[i]);
    ASSERT_EQ(kRequests, taken_first_sample.size());
    for (uint32_t i = 0; i < kRequests; ++i)
        ASSERT_EQ(static_cast<uint16_t>(i + 1), taken_first_sample[i]);
}

}  // namespace
