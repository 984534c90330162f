// The phone session's link state: what the initial exchange learns and the flags that end a
// session. Written by the link and the session, read down to the emulated device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr size_t kGruuSize = 1024;

struct link_state_record {
    // 1 makes the session leave its read loop and tear down; set from any thread, tested by the
    // session thread.
    std::atomic<uint32_t> terminate_connection{0};
    // The phone's GRUU, zero-terminated; zeroed when a GRUU is requested and at session start.
    char gruu[kGruuSize] = {};
    // 1 once a GRUU (or a mode other than "Normal") has arrived.
    std::atomic<uint32_t> gruu_valid{0};
    // Seconds since the phone's last keepalive byte, in steps of 10.
    std::atomic<uint32_t> no_answer_seconds{0};
};
extern link_state_record g_link_state;

// Back to the state before any session: no flag set, no GRUU, no silence counted.
void link_state_reset();
