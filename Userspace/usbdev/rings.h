// The two audio rings between the emulated device and the audio threads.
//
// PB ring: the host's speaker requests. The device loop puts each one in the next free slot, a render
// thread takes one slot every 10 ms, and the slot stays filled until the device loop has acknowledged
// its request, so the host's requests complete at the render thread's pace.
// CP ring: microphone units for the host. Writers overwrite; the device loop takes one unit per
// completion and an empty slot reads as silence. The reader holds the ring at the smallest fill that
// keeps its replies full, so the microphone's delay stays short and steady whatever the network
// brings: more than CP_FILL_MAX units unread while the reader keeps its 10 ms cadence and it moves
// to just behind the writer; at the end of every window of takes, the fill most takes saw is cut to
// CP_FILL_TARGET above the window's deepest dip or the margin, whichever is deeper (a stall or an
// empty take starts a new window). Units that come a tick late soon after such trims, again and
// again, show jitter the target does not cover: the margin grows by one unit, and is given back
// after a long run of windows whose dips stayed short of it. A reader that was held up reads its
// backlog as its pacing makes the missed ticks up, and drops nothing for it. A stream's first reply
// waits for CP_PREFILL_UNITS (at most CP_PREFILL_WAIT_NS) rather than start on an empty ring.
//
// Each ring owns its lock and its positions; every operation takes the lock itself, and no operation
// takes a second lock while it holds one. Everything here is fixed storage: the audio paths never
// allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/sync/lock.h"
#include "usbdev/usbip.h"

inline constexpr size_t RING_SLOTS = 16;
inline constexpr size_t PB_SLOT_BYTES = 4000;
inline constexpr size_t CP_SLOT_BYTES = 1968;

struct pb_ring_slot {
    uint8_t filled = 0;  // from storing until the request has been acknowledged
    int16_t length = 0;  // bytes in data
    std::array<uint8_t, PB_SLOT_BYTES> data{};  // 16-bit little-endian mono PCM as the host sent it
    usbip_header request;  // host order, kept for the acknowledgement
    uint8_t consumed = 0;  // taken by the render side, waiting for its acknowledgement
    uint8_t unlinked = 0;  // the host cancelled the request: free the slot without acknowledging it
};

enum : uint16_t {
    CP_FORMAT_NONE = 0,  // slot has been read
    CP_FORMAT_MONO = 1,
    CP_FORMAT_STEREO = 2,  // interleaved, two 16-bit samples per frame
};

struct cp_ring_slot {
    uint8_t filled = 0;  // holds a unit not yet sent to the host
    int16_t length = 0;  // bytes in data
    std::array<uint8_t, CP_SLOT_BYTES> data{};  // 16-bit little-endian PCM
    uint16_t format = CP_FORMAT_NONE;
};

// The PB slots taken by the render side and waiting for their acknowledgement, oldest first.
// A slot is in it at most once (it stays filled until acknowledged), so 16 places suffice.
class pb_consumed_list {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    void push(uint8_t slot);
    uint8_t pop();
    void clear() { head_ = count_ = 0; }

private:
    std::array<uint8_t, RING_SLOTS> slots_{};
    uint8_t head_ = 0;
    uint8_t count_ = 0;
};

// A ring's positions as one snapshot, for logs and for whoever measures the ring. Positions hold
// 0 to 16: a slot is position % 16, and after use the position is stored as slot + 1.
struct ring_fill {
    int16_t write = 0;
    int16_t read = 0;
    size_t filled = 0;  // slots holding data (PB: also those taken and not yet acknowledged)
    size_t waiting = 0;  // PB: slots taken and waiting for their acknowledgement
};

// The CP reader's fill rule, in 10 ms units.
inline constexpr size_t CP_FILL_MAX = 4;         // more unread than this: move to just behind the writer
inline constexpr size_t CP_FILL_AFTER_JUMP = 2;  // unread right after such a move, the one read included
inline constexpr size_t CP_FILL_TARGET = 1;      // unread at a take that gives a full reply
inline constexpr uint32_t CP_FILL_WINDOW = 100;  // takes (1 s) whose fills decide a trim
inline constexpr size_t CP_FILL_MARGIN_MAX = 1;  // units the jitter margin grows to at most
// A late unit (one empty take, the unit there at the next) within this many takes of a trim is
// blamed on the trim (10 s); a second one blamed within CP_BLAME_REPEAT_TAKES of the first (30 s)
// raises the margin. One late unit is not yet a pattern, and a writer that stalls for several ticks
// is no jitter a margin would cover.
inline constexpr uint64_t CP_TRIM_BLAME_TAKES = 1000;
inline constexpr uint64_t CP_BLAME_REPEAT_TAKES = 3000;
// Windows in a row whose dips stayed short of the margin before it shrinks by one unit (a minute).
inline constexpr uint32_t CP_MARGIN_IDLE_WINDOWS = 60;
// A take this long after the last one is on the reader's cadence; a shorter gap is a made-up tick, a
// longer one the first tick after a stall.
inline constexpr int64_t CP_CADENCE_MIN_NS = 5'000'000;
inline constexpr int64_t CP_CADENCE_MAX_NS = 20'000'000;
inline constexpr size_t CP_PREFILL_UNITS = 2;
inline constexpr int64_t CP_PREFILL_WAIT_NS = 60'000'000;

// What the CP reader did to hold its fill, since the program started.
struct cp_fill_counts {
    uint64_t jumps = 0;          // moves to just behind the writer
    uint64_t trims = 0;          // window ends that dropped units the window's fills had spare
    uint64_t blamed = 0;         // units a tick late soon after a trim
    uint64_t margin_raises = 0;  // times that happened again and the margin grew
    uint64_t dropped = 0;        // units dropped by jumps and trims
    uint64_t empty_takes = 0;    // takes that found the ring empty and gave silence
    uint64_t prefill_timeouts = 0;  // streams whose first reply went out without its pre-fill
};

enum class pb_store_result : uint8_t { stored, busy };

struct pb_ack {
    usbip_header request;
    bool unlinked = false;  // the host cancelled it: nothing is to be written
};

class pb_ring {
public:
    // Start of a device loop: every slot free, both positions and the consumed list back to the start.
    void reset();

    // The device loop's write: a speaker request (at most PB_SLOT_BYTES of data) goes into the next
    // slot unless that slot is still in use.
    pb_store_result put(const usbip_header& request, std::span<const uint8_t> data);

    // The render side's read. Mode 1 copies the slot as it is; any other mode writes every 16-bit
    // sample twice (left and right). Never writes beyond dest, which may be empty (the slot is still
    // taken). Returns the slot taken, or -1 when the ring is empty, in which case dest is zero-filled.
    int take(std::span<uint8_t> dest, int mode);

    // The acknowledgement step: frees the oldest taken slot and gives back its request; nothing when
    // no slot waits.
    std::optional<pb_ack> take_consumed();

    // Marks the stored request with this seqnum as cancelled; true when one was waiting.
    bool unlink(uint32_t seqnum);

    // Empties the consumed list and frees the slots it named, so none stays filled for good.
    void clear_consumed();

    ring_fill fill() const;
    // A copy of one slot (index % RING_SLOTS), for inspection.
    pb_ring_slot peek(size_t slot) const;

private:
    mutable platform::CriticalSection lock_;
    std::array<pb_ring_slot, RING_SLOTS> slots_{};
    int16_t write_ = 0;
    int16_t read_ = 0;
    pb_consumed_list consumed_;
};

class cp_ring {
public:
    // Start of a device loop: every slot free, both positions back to the start.
    void reset();
    // Both positions back to the start (the slots as they are).
    void restart_positions();
    // The host starts its microphone stream: what is unread belongs to an earlier stream and goes, and
    // the first reply waits for prefill units (0: no wait).
    void start_stream(size_t prefill);
    // Whether a reply may be taken now: false only while a new stream waits for its pre-fill (and its
    // wait has not run out). now_ns on the monotonic clock.
    bool ready(int64_t now_ns);

    // The writers' rule: the unit (cut to CP_SLOT_BYTES) goes into the next slot, filled or not.
    void put(std::span<const uint8_t> unit, uint16_t format);

    // The reader step for one completion. dest is sized to the request; what is taken never exceeds
    // it. A filled slot gives its unit (the left channel of a stereo unit) and is freed; an empty slot
    // gives dest.size() bytes of silence and the position stays. Before it reads, the reader holds the
    // fill (above). Returns the bytes placed in dest. now_ns on the monotonic clock (take(dest) reads it).
    size_t take(std::span<uint8_t> dest);
    size_t take(std::span<uint8_t> dest, int64_t now_ns);

    ring_fill fill() const;
    cp_fill_counts counts() const;
    // A copy of one slot (index % RING_SLOTS), for inspection.
    cp_ring_slot peek(size_t slot) const;

private:
    size_t unread_locked() const;
    size_t take_locked(std::span<uint8_t> dest);
    void skip_locked(size_t units);
    void jump_locked(size_t keep);
    void start_window_locked();
    void hold_fill_locked(size_t unread);
    bool blame_trim_locked(size_t unread, bool empty);

    mutable platform::CriticalSection lock_;
    std::array<cp_ring_slot, RING_SLOTS> slots_{};
    int16_t write_ = 0;
    int16_t read_ = 0;
    size_t prefill_ = 0;        // units the stream's first reply waits for; 0 once it may go
    int64_t prefill_until_ = 0;  // when that wait runs out (0: not started)
    int64_t last_take_ns_ = 0;        // 0: none yet in this stream
    size_t window_low_ = RING_SLOTS;  // the least unread seen in the current window
    uint32_t window_takes_ = 0;
    std::array<uint16_t, RING_SLOTS + 1> window_fills_{};  // takes of the window by their unread
    size_t margin_ = 0;          // units kept beyond CP_FILL_TARGET for the jitter
    uint32_t margin_idle_ = 0;   // windows in a row whose dips stayed short of it
    uint64_t takes_ = 0;         // takes in this stream
    uint64_t last_trim_ = 0;     // takes_ at the last trim not yet blamed; 0: none
    uint64_t last_blame_ = 0;    // takes_ at the last late unit blamed on a trim; 0: none
    size_t empty_run_ = 0;       // empty takes in a row just before this one
    cp_fill_counts counts_;
};

extern pb_ring g_pb_ring;
extern cp_ring g_cp_ring;

// Start of a device loop: both rings as their reset() leaves them.
void audio_rings_reset();
