// The soft-device thread: while the emulated speakerphone is plugged in, it alone reads the host's
// requests from the bus device and writes their replies, completing queued requests when the HID
// thread signals that its data is there. The render and capture threads write their own tick's
// completions to its bus while it runs, and signal it instead when it does not.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bus/bus.h"
#include "platform/sync/event.h"
#include "usbdev/usbip.h"

inline constexpr const char* PB_COMPLETE_EVENT_NAME = "Local\\KALVEX_VUSB_PB_COMPLETE";
inline constexpr const char* CP_COMPLETE_EVENT_NAME = "Local\\KALVEX_VUSB_CP_COMPLETE";
inline constexpr const char* SOFTDEV_SHUTDOWN_EVENT_NAME = "Local\\KALVEX_VUSB_SOFTDEV_SHUTDOWN";

// The loop's wait time-out; it bounds the reaction to g_device_run.signal_exit.
inline constexpr uint32_t SOFT_DEV_WAIT_MS = 100;

// Where each request is read; device-loop thread only.
extern std::array<uint8_t, USB_IO_BUF_SIZE> g_usb_read_buf;

// Replies of the request path written to the bus device.
class bus_reply_sink final : public usb_reply_sink {
public:
    explicit bus_reply_sink(platform::bus::BusDevice& dev) : dev_(dev) {}
    bool write_reply(std::span<const uint8_t> reply) override { return dev_.write_reply(reply); }
    now_result write_reply_now(std::span<const uint8_t> reply) override
    {
        switch (dev_.write_reply_now(reply)) {
        case platform::bus::BusWrite::kSent:
            return now_result::sent;
        case platform::bus::BusWrite::kFull:
            return now_result::full;
        case platform::bus::BusWrite::kFailed:
            break;
        }
        return now_result::failed;
    }

private:
    platform::bus::BusDevice& dev_;
};

// Called by the device loop when the bus channel closes or fails: the session installs what ends
// it (as a lost control link does), so that the next session opens the bus afresh.
void set_bus_lost_handler(void (*handler)());

// The GRUU's validity for the session, from what the association left in g_link_state.gruu. The session
// thread calls it before it starts the soft-device thread: it alone writes g_link_state.gruu, which a
// "Paired" status clears while the other threads run.
void decide_gruu_validity();

// Thread routine of the soft-device thread: makes the session's events, empties the rings and the
// request lists of any past session, and runs the device loop until it ends. Returns 0.
int attach_soft_device(platform::bus::BusDevice& dev);

// A request read while the plug-in waited for its answer (a driver may send the host's first ones
// before the answer arrives): the device loop serves it before anything else. Session thread, before
// it starts the device loop; forget_carried_requests drops what a failed plug-in left.
void carry_request_to_device_loop(std::span<const uint8_t> packet);
void forget_carried_requests();

// The device loop; returns when it ends (shutdown event, thread stop request, failed wait or
// g_device_run.signal_exit).
void duvo_vbus_soft_device_forward(platform::bus::BusDevice& dev);

// --- The loop's completion steps, one per signal.

// Acknowledges the oldest consumed speaker request and resets pb_complete; false (nothing written,
// nothing reset) when none waits.
bool soft_dev_pb_ack(usb_reply_sink& dev, const platform::Event& pb_complete);
// Completes the oldest open microphone request from the CP ring and resets cp_complete; false when
// none is open (the ring is not read).
bool soft_dev_cp_complete(usb_reply_sink& dev, const platform::Event& cp_complete);
// Writes every completed interrupt IN request; returns how many.
size_t soft_dev_int_complete(usb_reply_sink& dev);

// --- Completions written by the pacing threads themselves.
// While a device loop runs, the render and capture threads write their tick's completion to its
// bus in place of signalling the loop: one write instead of a signal, a wake of the loop and the
// signal's read. Each returns false when no loop runs, and the caller signals as before.
// Such a write never waits: a completion the bus cannot take at once (its driver does not read)
// is handed to the loop, which writes it in order with those handed over before it, so that the
// pacing, and the audio to the phone with it, goes on while the bus is stuck.

// As soft_dev_pb_ack, on the render thread.
bool soft_dev_pb_ack_direct();
// As soft_dev_cp_complete, on the capture thread.
bool soft_dev_cp_complete_direct();
// An unlink that finds its request gone waits here for completions in flight, so that its answer
// "already answered" never reaches the host before the answer itself.
void soft_dev_direct_settle();
// Writes the completions handed to the loop, oldest first (the loop's thread only). A write that
// fails drops the rest: the driver has not read for the whole of a write's bound.
void soft_dev_handoff_flush(usb_reply_sink& dev);
// Completions waiting in the hand-over (tests).
size_t soft_dev_handoff_pending();
