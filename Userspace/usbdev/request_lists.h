// The host's open requests: microphone requests waiting for audio, and interrupt IN requests before
// and after they receive a HID report. (The PB slots waiting for their acknowledgement are the PB
// ring's own list, usbdev/rings.h.) All lists are first in, first out.
//
// Locks: the microphone list has a lock of its own, and a completion holds it while the CP ring (which
// takes its own lock) gives the unit: always the list's lock first, never the other way round. The two
// interrupt lists and the report fields of their records are guarded by g_intr_in_lock. No other
// operation here holds two locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>

#include "platform/sync/lock.h"
#include "usbdev/usbip.h"

// Microphone requests the device keeps open at most; beyond it a request is answered at once.
inline constexpr size_t ISOCH_IN_LIST_MAX = 64;
inline constexpr size_t INTR_IN_REPORT_BYTES = 34;

struct intr_in_req {
    usbip_header request;  // host order
    std::array<uint8_t, INTR_IN_REPORT_BYTES> report{};
    uint16_t report_length = 0;  // 0: the host gets an all-zero report
};

extern platform::CriticalSection g_intr_in_lock;
extern std::list<intr_in_req> g_intr_in_pending;  // waiting for a HID report
extern std::list<intr_in_req> g_intr_in_done;     // report filled in, waiting to be written

// Start of a device loop: drops every open request and consumed slot of a past session.
void reset_request_lists();

// --- Microphone requests.

// False when the list is full (the request was not queued).
bool isoch_in_append(const usbip_header& request);
bool isoch_in_list_empty();
size_t isoch_in_list_size();

// One microphone completion: takes the oldest request and a unit of the CP ring for it into audio (cut
// to the request's transfer_buffer_length and to audio's size), in one hold of the list's lock. While a
// new stream waits for its pre-fill (cp_ring::ready) the request stays open and nothing is returned.
// Returns the request and the number of audio bytes, or nothing when no request is open.
struct isoch_in_unit {
    usbip_header request;
    size_t audio_len = 0;
};
std::optional<isoch_in_unit> isoch_in_complete_oldest(std::span<uint8_t> audio);

// Removes the open request with this seqnum; true when it was open.
bool isoch_in_unlink(uint32_t seqnum);

// --- Interrupt IN requests (under g_intr_in_lock).

// Appends a zero-report record; returns how many were pending before.
size_t intr_in_append(const usbip_header& request);
bool intr_in_pending_empty();

// Puts the report (cut to INTR_IN_REPORT_BYTES) into the oldest pending request and moves it to the
// done list in one step; false when none is pending.
bool intr_in_fill_oldest(std::span<const uint8_t> report);

// Hands every done record to write, oldest first, with g_intr_in_lock held, and removes it.
// Returns the number of records handed over.
template <class Write>
size_t intr_in_drain_done(Write&& write)
{
    platform::CsGuard lock(g_intr_in_lock);
    size_t n = 0;
    while (!g_intr_in_done.empty()) {
        write(static_cast<const intr_in_req&>(g_intr_in_done.front()));
        g_intr_in_done.pop_front();
        ++n;
    }
    return n;
}

// Removes the request with this seqnum from either list; true when it was there.
bool intr_in_unlink(uint32_t seqnum);
