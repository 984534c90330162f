// The two audio rings between the emulated device and the audio threads, and the HID report queue.
//
// PB ring: the host's speaker requests. The device loop stores each one in the next free slot, a render
// thread takes one slot every 10 ms, and the slot stays filled until the device loop has acknowledged
// its request, so the host's requests complete at the render thread's pace.
// CP ring: microphone units for the host. Writers overwrite; the device loop reads one unit per
// completion and an empty slot reads as silence.
//
// Each ring has its own lock; no code holds two of the locks of this file (or g_intr_in_lock) at once.
// Everything here is fixed storage: the audio paths never allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// Indices hold 0 to 16: a slot is index % 16, and after use the index is stored as slot + 1.
extern platform::CriticalSection g_pb_ring_lock;  // g_pb_ring, its indices, g_pb_consumed_list
extern std::array<pb_ring_slot, RING_SLOTS> g_pb_ring;
extern int16_t g_pb_write_idx;
extern int16_t g_pb_read_idx;
extern pb_consumed_list g_pb_consumed_list;

extern platform::CriticalSection g_cp_ring_lock;  // g_cp_ring, its indices (and the isochronous IN list)
extern std::array<cp_ring_slot, RING_SLOTS> g_cp_ring;
extern int16_t g_cp_write_idx;
extern int16_t g_cp_read_idx;

// Start of a device loop: both rings free, the PB indices and the consumed list back to the start.
// The CP indices keep their values.
void audio_rings_reset();

// --- PB ring.

enum class pb_store_result : uint8_t { stored, busy };

// Stores a speaker request (at most PB_SLOT_BYTES of data) in the next slot unless that slot is
// still in use. Takes g_pb_ring_lock.
pb_store_result pb_ring_store(const usbip_header& request, std::span<const uint8_t> data);

// The render side's read, with g_pb_ring_lock held by the caller. Mode 1 copies the slot as it is;
// any other mode writes every 16-bit sample twice (left and right). Never writes beyond dest, which may
// be empty (the slot is still taken). Returns the slot taken, or -1 when the ring is empty, in which
// case dest is zero-filled.
int pb_ring_get_packet(std::span<uint8_t> dest, int mode);

struct pb_ack {
    usbip_header request;
    bool unlinked = false;  // the host cancelled it: nothing is to be written
};

// The acknowledgement step: frees the oldest consumed slot and gives back its request.
// Takes g_pb_ring_lock; nothing when no slot waits.
std::optional<pb_ack> pb_ring_take_consumed();

// Marks the stored request with this seqnum as cancelled; true when one was waiting. Takes the lock.
bool pb_ring_unlink(uint32_t seqnum);

// Empties g_pb_consumed_list and frees the slots it named, so none stays filled for good.
// Takes g_pb_ring_lock.
void pb_consumed_clear();

// --- CP ring.

// The writers' rule: the unit (cut to CP_SLOT_BYTES) goes into the next slot, filled or not.
// Takes g_cp_ring_lock.
void cp_ring_write(std::span<const uint8_t> unit, uint16_t format);

// The reader step for one completion, with g_cp_ring_lock held by the caller. dest is sized to the
// request; what is taken never exceeds it. A filled slot gives its unit (the left channel of a stereo
// unit) and is freed; an empty slot gives dest.size() bytes of silence and the index stays.
// Returns the number of bytes placed in dest.
size_t cp_ring_read_locked(std::span<uint8_t> dest);

// --- HID report queue: phone events waiting for an interrupt IN request of the host.

enum : uint16_t {
    HID_REQ_SIGNIN = 0x02,
    HID_REQ_SIGNIN_FAILED = 0x08,
    HID_REQ_DESKPHONE_SIGNOUT = 0x10,
    HID_REQ_ANSWER_CALL = 0xF8,
    HID_REQ_MUTE = 0xF9,
    HID_REQ_DTMF = 0xFA,
    HID_REQ_END_CALL = 0xFB,
    HID_REQ_UNMUTE = 0xFC,
    HID_REQ_HOLD_CALL = 0xFD,
    HID_REQ_RESUME_CALL = 0xFE,
    HID_REQ_RAW = 0xFF,
};

inline constexpr size_t HID_REQ_DATA_BYTES = 12;

struct hid_request {
    uint16_t type = 0;   // HID_REQ_*
    uint16_t value = 0;  // HID_REQ_RAW: report length (at most 12); HID_REQ_DTMF: key + 1
    uint32_t flag = 0;
    std::array<uint8_t, HID_REQ_DATA_BYTES> data{};  // HID_REQ_RAW: the report bytes
};

extern platform::CriticalSection g_hid_report_lock;  // g_hid_report_queue and its records
extern std::deque<hid_request> g_hid_report_queue;    // oldest first
