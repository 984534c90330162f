#include "usbdev/rings.h"

#include <algorithm>
#include <cstring>

#include "platform/log/log.h"
#include "platform/sync/clock.h"

pb_ring g_pb_ring;
cp_ring g_cp_ring;

namespace {

size_t slot_of(int16_t index)
{
    return static_cast<uint16_t>(index) % RING_SLOTS;
}

int16_t next_index(size_t slot)
{
    return static_cast<int16_t>(slot + 1);
}

}  // namespace

void pb_consumed_list::push(uint8_t slot)
{
    if (count_ == slots_.size())
        return;  // cannot happen: a slot is consumed at most once before it is acknowledged
    slots_[(head_ + count_) % slots_.size()] = slot;
    ++count_;
}

uint8_t pb_consumed_list::pop()
{
    const uint8_t slot = slots_[head_];
    head_ = static_cast<uint8_t>((head_ + 1) % slots_.size());
    --count_;
    return slot;
}

void audio_rings_reset()
{
    g_pb_ring.reset();
    g_cp_ring.reset();
}

// --- PB ring.

void pb_ring::reset()
{
    platform::CsGuard lock(lock_);
    write_ = 0;
    read_ = 0;
    for (pb_ring_slot& s : slots_)
        s = pb_ring_slot{};
    // The nodes name slots of the old ring; acknowledging them would answer requests of the past.
    consumed_.clear();
}

pb_store_result pb_ring::put(const usbip_header& request, std::span<const uint8_t> data)
{
    platform::CsGuard lock(lock_);
    const size_t slot = slot_of(write_);
    pb_ring_slot& s = slots_[slot];
    if (s.filled != 0)
        return pb_store_result::busy;
    const size_t n = std::min(data.size(), PB_SLOT_BYTES);
    if (n > 0)
        std::memcpy(s.data.data(), data.data(), n);
    s.length = static_cast<int16_t>(n);
    s.request = request;
    s.unlinked = 0;
    s.consumed = 0;
    s.filled = 1;
    write_ = next_index(slot);
    return pb_store_result::stored;
}

int pb_ring::take(std::span<uint8_t> dest, int mode)
{
    platform::CsGuard lock(lock_);
    const size_t slot = slot_of(read_);
    pb_ring_slot& s = slots_[slot];
    // A slot already taken and still waiting for its acknowledgement holds no new audio: taking it
    // again would play it twice and acknowledge its request twice.
    if (s.filled == 0 || s.consumed != 0) {
        std::fill(dest.begin(), dest.end(), uint8_t{0});
        return -1;
    }
    const size_t length = static_cast<size_t>(std::max<int16_t>(s.length, 0));
    if (mode == 1) {
        const size_t n = std::min(length, dest.size());
        if (n > 0)
            std::memcpy(dest.data(), s.data.data(), n);
    } else {
        size_t out = 0;
        for (size_t in = 0; in + 1 < length && out < dest.size(); in += 2) {
            for (int copy = 0; copy < 2 && out < dest.size(); ++copy) {
                const size_t n = std::min<size_t>(2, dest.size() - out);
                std::memcpy(dest.data() + out, s.data.data() + in, n);
                out += n;
            }
        }
    }
    s.consumed = 1;
    read_ = next_index(slot);
    consumed_.push(static_cast<uint8_t>(slot));
    return static_cast<int>(slot);
}

std::optional<pb_ack> pb_ring::take_consumed()
{
    platform::CsGuard lock(lock_);
    if (consumed_.empty())
        return std::nullopt;
    pb_ring_slot& s = slots_[consumed_.pop()];
    s.filled = 0;
    s.consumed = 0;
    pb_ack ack{s.request, s.unlinked != 0};
    s.unlinked = 0;
    return ack;
}

bool pb_ring::unlink(uint32_t seqnum)
{
    platform::CsGuard lock(lock_);
    for (pb_ring_slot& s : slots_) {
        if (s.filled != 0 && s.unlinked == 0 && s.request.seqnum == seqnum) {
            s.unlinked = 1;
            return true;
        }
    }
    return false;
}

void pb_ring::clear_consumed()
{
    platform::CsGuard lock(lock_);
    while (!consumed_.empty()) {
        pb_ring_slot& s = slots_[consumed_.pop()];
        s.filled = 0;
        s.consumed = 0;
        s.unlinked = 0;
    }
}

ring_fill pb_ring::fill() const
{
    platform::CsGuard lock(lock_);
    ring_fill f{write_, read_, 0, consumed_.size()};
    f.filled = static_cast<size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const pb_ring_slot& s) { return s.filled != 0; }));
    return f;
}

pb_ring_slot pb_ring::peek(size_t slot) const
{
    platform::CsGuard lock(lock_);
    return slots_[slot % RING_SLOTS];
}

// --- CP ring.

void cp_ring::reset()
{
    start_stream(0);
}

void cp_ring::start_stream(size_t prefill)
{
    platform::CsGuard lock(lock_);
    for (cp_ring_slot& s : slots_)
        s = cp_ring_slot{};
    write_ = 0;
    read_ = 0;
    prefill_ = prefill;
    prefill_until_ = 0;
    last_take_ns_ = 0;
    start_window_locked();
    margin_ = 0;
    margin_idle_ = 0;
    takes_ = 0;
    last_trim_ = 0;
    last_blame_ = 0;
    empty_run_ = 0;
}

bool cp_ring::ready(int64_t now_ns)
{
    bool timed_out = false;
    {
        platform::CsGuard lock(lock_);
        if (prefill_ == 0)
            return true;
        if (unread_locked() < prefill_) {
            if (prefill_until_ == 0)
                prefill_until_ = now_ns + CP_PREFILL_WAIT_NS;
            if (now_ns < prefill_until_)
                return false;
            timed_out = true;
            ++counts_.prefill_timeouts;
        }
        prefill_ = 0;
    }
    if (timed_out)
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "CP ring: no microphone audio within %d ms of the stream's start, the host gets silence",
                         static_cast<int>(CP_PREFILL_WAIT_NS / 1'000'000));
    return true;
}

size_t cp_ring::unread_locked() const
{
    // The writer fills the slot at its position and moves on, the reader frees the slot at its own: the
    // filled slots are the ones from the reader's position up to the writer's (all of them once the
    // writer has lapped the reader).
    return static_cast<size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const cp_ring_slot& s) { return s.filled != 0; }));
}

void cp_ring::jump_locked(size_t keep)
{
    // The kept units are the newest: the slots just behind the writer. Every other slot is freed,
    // also when the writer has lapped the reader.
    const size_t writer = slot_of(write_);
    const size_t from = (writer + RING_SLOTS - keep) % RING_SLOTS;
    for (size_t i = 0; i < RING_SLOTS - keep; ++i) {
        cp_ring_slot& s = slots_[(writer + i) % RING_SLOTS];
        if (s.filled != 0)
            ++counts_.dropped;
        s.filled = 0;
        s.format = CP_FORMAT_NONE;
    }
    read_ = static_cast<int16_t>(from);
}

void cp_ring::skip_locked(size_t units)
{
    for (size_t i = 0; i < units; ++i) {
        const size_t slot = slot_of(read_);
        slots_[slot].filled = 0;
        slots_[slot].format = CP_FORMAT_NONE;
        read_ = next_index(slot);
    }
    counts_.dropped += units;
}

void cp_ring::restart_positions()
{
    platform::CsGuard lock(lock_);
    write_ = 0;
    read_ = 0;
}

void cp_ring::put(std::span<const uint8_t> unit, uint16_t format)
{
    platform::CsGuard lock(lock_);
    const size_t slot = slot_of(write_);
    cp_ring_slot& s = slots_[slot];
    const size_t n = std::min(unit.size(), CP_SLOT_BYTES);
    if (n > 0)
        std::memcpy(s.data.data(), unit.data(), n);
    s.length = static_cast<int16_t>(n);
    s.format = format;
    s.filled = 1;
    write_ = next_index(slot);
}

size_t cp_ring::take(std::span<uint8_t> dest)
{
    return take(dest, platform::now_ns());
}

void cp_ring::start_window_locked()
{
    window_low_ = RING_SLOTS;
    window_takes_ = 0;
    window_fills_.fill(0);
}

void cp_ring::hold_fill_locked(size_t unread)
{
    window_low_ = std::min(window_low_, unread);
    ++window_fills_[std::min(unread, RING_SLOTS)];
    if (++window_takes_ < CP_FILL_WINDOW)
        return;
    // The fill most takes of the window saw, and how far the jitter took it down from there. The
    // fill keeps one unit at the deepest of those dips, or the margin's depth where that is deeper;
    // the rest goes at once, so one empty take, a resync or a stall costs its delay for a window.
    const size_t usual = static_cast<size_t>(
        std::max_element(window_fills_.begin(), window_fills_.end()) - window_fills_.begin());
    const size_t dip = usual - std::min(usual, window_low_);
    if (margin_ > 0 && dip < margin_) {
        if (++margin_idle_ == CP_MARGIN_IDLE_WINDOWS) {
            --margin_;
            margin_idle_ = 0;
        }
    } else {
        margin_idle_ = 0;
    }
    const size_t spare = usual - std::min(usual, CP_FILL_TARGET + std::max(margin_, dip));
    if (spare > 0) {
        skip_locked(spare);
        ++counts_.trims;
        last_trim_ = takes_;
    }
    start_window_locked();
}

bool cp_ring::blame_trim_locked(size_t unread, bool empty)
{
    if (empty) {
        ++empty_run_;
        return false;
    }
    // One empty take and then two units: the unit came a tick late, and the unit a trim took would
    // have covered it.
    const bool late_unit = empty_run_ == 1 && unread >= 2;
    empty_run_ = 0;
    if (!late_unit || last_trim_ == 0 || takes_ - last_trim_ > CP_TRIM_BLAME_TAKES)
        return false;
    last_trim_ = 0;
    ++counts_.blamed;
    const bool again = last_blame_ != 0 && takes_ - last_blame_ <= CP_BLAME_REPEAT_TAKES;
    last_blame_ = again ? 0 : takes_;
    if (!again || margin_ == CP_FILL_MARGIN_MAX)
        return false;
    ++margin_;
    margin_idle_ = 0;
    ++counts_.margin_raises;
    return true;
}

size_t cp_ring::take(std::span<uint8_t> dest, int64_t now_ns)
{
    size_t jumped_from = 0;
    uint64_t jumps = 0;
    size_t raised_to = 0;
    const size_t n = [&] {
        platform::CsGuard lock(lock_);
        const size_t unread = unread_locked();
        ++takes_;
        const int64_t gap = now_ns - last_take_ns_;
        const bool on_cadence = last_take_ns_ != 0 && gap >= CP_CADENCE_MIN_NS && gap <= CP_CADENCE_MAX_NS;
        // What a stall or an empty take leaves standing is measured from the next take on, so it goes a
        // window later.
        if (last_take_ns_ != 0 && gap > CP_CADENCE_MAX_NS)
            start_window_locked();
        last_take_ns_ = now_ns;
        if (unread > CP_FILL_MAX && !on_cadence) {
            // The reader was held up and its pacing makes the missed ticks up: the backlog is what
            // they are for.
        } else if (unread > CP_FILL_MAX) {
            // A burst of the writer: what is older than the last few units would only add delay.
            jump_locked(CP_FILL_AFTER_JUMP);
            jumped_from = unread;
            jumps = ++counts_.jumps;
            start_window_locked();
        } else {
            hold_fill_locked(unread);
        }
        const bool empty = slots_[slot_of(read_)].filled == 0;
        if (empty)
            start_window_locked();
        if (blame_trim_locked(unread, empty))
            raised_to = margin_;
        return take_locked(dest);
    }();
    if (jumped_from > 0)
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "CP ring: %d units unread, the reader moved to just behind the writer (%llu times)",
                         static_cast<int>(jumped_from), static_cast<unsigned long long>(jumps));
    if (raised_to > 0)
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "CP ring: units came a tick late after trims again, the reader keeps %d units of margin",
                         static_cast<int>(raised_to));
    return n;
}

size_t cp_ring::take_locked(std::span<uint8_t> dest)
{
    const size_t slot = slot_of(read_);
    cp_ring_slot& s = slots_[slot];
    if (s.filled == 0) {
        ++counts_.empty_takes;
        std::fill(dest.begin(), dest.end(), uint8_t{0});
        return dest.size();
    }
    const size_t length = std::min(static_cast<size_t>(std::max<int16_t>(s.length, 0)), CP_SLOT_BYTES);
    size_t n = 0;
    if (s.format == CP_FORMAT_STEREO) {
        // The left sample of every whole frame.
        for (size_t in = 0; in + 4 <= length && n + 2 <= dest.size(); in += 4, n += 2)
            std::memcpy(dest.data() + n, s.data.data() + in, 2);
    } else if (s.format == CP_FORMAT_MONO) {
        n = std::min(length, dest.size());
        if (n > 0)
            std::memcpy(dest.data(), s.data.data(), n);
    }
    s.format = CP_FORMAT_NONE;
    s.filled = 0;
    read_ = next_index(slot);
    return n;
}

ring_fill cp_ring::fill() const
{
    platform::CsGuard lock(lock_);
    ring_fill f{write_, read_, 0, 0};
    f.filled = static_cast<size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const cp_ring_slot& s) { return s.filled != 0; }));
    return f;
}

cp_fill_counts cp_ring::counts() const
{
    platform::CsGuard lock(lock_);
    return counts_;
}

cp_ring_slot cp_ring::peek(size_t slot) const
{
    platform::CsGuard lock(lock_);
    return slots_[slot % RING_SLOTS];
}
