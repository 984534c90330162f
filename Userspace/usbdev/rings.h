// The two audio rings between the emulated device and the audio threads.
//
// PB ring: the host's speaker requests. The device loop puts each one in the next free slot, a render
// thread takes one slot every 10 ms, and the slot stays filled until the device loop has acknowledged
// its request, so the host's requests complete at the render thread's pace.
// CP ring: microphone units for the host. Writers overwrite; the device loop takes one unit per
// completion and an empty slot reads as silence.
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
    // Start of a device loop: every slot free. The positions keep their values.
    void reset();
    // Both positions back to the start (the slots as they are).
    void restart_positions();

    // The writers' rule: the unit (cut to CP_SLOT_BYTES) goes into the next slot, filled or not.
    void put(std::span<const uint8_t> unit, uint16_t format);

    // The reader step for one completion. dest is sized to the request; what is taken never exceeds
    // it. A filled slot gives its unit (the left channel of a stereo unit) and is freed; an empty slot
    // gives dest.size() bytes of silence and the position stays. Returns the bytes placed in dest.
    size_t take(std::span<uint8_t> dest);

    ring_fill fill() const;
    // A copy of one slot (index % RING_SLOTS), for inspection.
    cp_ring_slot peek(size_t slot) const;

private:
    mutable platform::CriticalSection lock_;
    std::array<cp_ring_slot, RING_SLOTS> slots_{};
    int16_t write_ = 0;
    int16_t read_ = 0;
};

extern pb_ring g_pb_ring;
extern cp_ring g_cp_ring;

// Start of a device loop: both rings as their reset() leaves them.
void audio_rings_reset();
