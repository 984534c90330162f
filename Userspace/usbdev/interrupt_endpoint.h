// The HID interface's interrupt IN endpoint: phone events queued on g_hid_report_queue are paired,
// oldest with oldest, with the interrupt IN requests the host keeps open, and the device loop is
// told to write the completions. One thread per session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/sync/event.h"
#include "usbdev/request_lists.h"
#include "usbdev/hid_report_queue.h"

inline constexpr const char* EP_INTR_SHUTDOWN_EVENT_NAME = "Local\\KALVEX_VUSB_EP_INTR_SHUTDOWN";
inline constexpr const char* INT_COMPLETE_EVENT_NAME = "Local\\KALVEX_VUSB_INT_COMPLETE";

// Without a wake-up the thread still tries a pairing this often.
inline constexpr uint32_t INTR_EP_POLL_MS = 500;
// Phone events kept at most while the host reads none; beyond it new ones are dropped.
inline constexpr size_t HID_REPORT_QUEUE_MAX = 256;
// What the host receives for every event that carries no report bytes of its own.
inline constexpr size_t HID_ZERO_REPORT_LEN = 33;

// Appends a phone event at the tail of the queue; a raw command also wakes the thread (any other
// kind waits for the next interrupt IN request or poll). False, logged, when the queue is full.
bool queue_hid_request(const hid_request& rec);

// One pairing attempt: the oldest queued event goes into the oldest open interrupt IN request, which
// moves to g_intr_in_done; int_complete is then set and the event freed. False when either side was
// missing (both are left as they were).
bool interrupt_ep_pair_once(const platform::Event& int_complete);

// The report bytes a completed request carries: its own, or 33 zero bytes when it has none. The
// device loop still cuts them to the request's transfer_buffer_length.
std::span<const uint8_t> intr_in_report_of(const intr_in_req& rec);

// Thread body, started by the session once the device loop runs. Ends when
// "Local\KALVEX_VUSB_EP_INTR_SHUTDOWN" is set or the thread is asked to stop.
void interrupt_ep_thread();
