// One phone session: the session thread chooses the phone, opens the control link, runs the initial
// exchange, plugs the emulated speakerphone in, starts the session's threads, reads the phone's
// messages until the link ends, tears everything down in a fixed order and then waits as the way
// the session ended asks. The worker runs one session after another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usbdev/bus_client.h"

// The phone's control port when it is chosen by pair code or typed address (TLS only).
inline constexpr uint16_t MANUAL_CONTROL_PORT = 24804;
// A failed manual pairing tries again after this long, or at once when a new choice is made.
inline constexpr uint32_t MANUAL_PAIR_RETRY_MS = 20000;
// Time the bus driver is given to finish removing the device before its handle goes.
inline constexpr uint32_t DEVICE_DETACH_SETTLE_MS = 2000;
// How long the teardown waits for a session thread it has told to stop.
inline constexpr uint32_t SESSION_THREAD_STOP_BOUND_MS = 5000;
inline constexpr size_t CONTROL_RECEIVE_BUFFER_SIZE = 1024;

// Sessions that fail at once one after another (a phone that drops every link, a link that cannot
// be made) pause before the next one: none after the first, then 1 s doubling up to 16 s. A pause
// ends early for a new pairing choice or the exit.
inline constexpr uint32_t SESSION_BACKOFF_FIRST_MS = 1000;
inline constexpr uint32_t SESSION_BACKOFF_MAX_MS = 16000;

// The identity record the session plugs in: bus 1, device 1, full speed, the emulated device's
// vendor and product ids and release, one configuration with four interfaces.
usbip_usb_device session_plugin_device();

// The session thread's routine (the worker's session routine). One session at a time.
void discovery_server();

// Consecutive sessions that ended at once on a failure (the back-off's count); 0 after a session
// that reached the phone's service or waited for the user.
uint32_t session_failures_in_a_row();
