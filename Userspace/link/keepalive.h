// The session's keepalive thread: a zero byte to the phone every 10 s, the phone declared
// unreachable when its own keepalive stays away, and new microphone SRTP keys requested while the
// phone's stream cannot be unprotected.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/link_state.h"  // g_link_state.no_answer_seconds

inline constexpr char KEEP_ALIVE_SHUTDOWN_EVENT_NAME[] = "Local\\KALVEX_VUSB_SHUTDOWN_KEEP_ALIVE_THREAD";

inline constexpr uint32_t KEEP_ALIVE_TICK_MS = 1000;
inline constexpr uint32_t KEEP_ALIVE_SEND_TICKS = 10;      // a keepalive every 10 ticks
inline constexpr uint32_t KEEP_ALIVE_STEP_SECONDS = 10;    // added to the silence count per keepalive
inline constexpr uint32_t KEEP_ALIVE_LIMIT_SECONDS = 40;   // silence count that ends the session
// The phone simulator's address, for which the silence rule is off.
inline constexpr char KEEP_ALIVE_SIMULATOR_IP[] = "127.0.0.1";

// The phone's one-byte keepalive arrived: the silence count starts again.
void phone_keepalive_received();

// Thread body, started by the session once the link is up and the device plugged in. Ends when
// "Local\KALVEX_VUSB_SHUTDOWN_KEEP_ALIVE_THREAD" is set or the thread is asked to stop; a session
// it ended (silent phone, failed send) leaves it ticking until then.
void keep_alive();
