// The desktop session's real-time kit (org.freedesktop.RealtimeKit1 on the system bus), which gives
// a thread real-time or high priority when the process may not take it itself, as sound servers
// ask it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class KitGrant {
    kRealtime,      // SCHED_FIFO at `priority`
    kHighPriority,  // the nice level `priority`
    kRefused,
};

struct KitAnswer {
    KitGrant grant = KitGrant::kRefused;
    int priority = 0;
    std::string why;  // for a refusal: what the bus or the kit said
};

// Asks for the calling thread: real-time at `wanted` (lowered to the kit's maximum), else its
// high priority. The process's RLIMIT_RTTIME is lowered to the kit's bound first, as the kit
// demands. Blocks for at most a few seconds; once the kit is found missing it is not asked again.
KitAnswer ask_realtime_kit(int wanted);

// Test hook: forget that the kit was found missing.
void forget_realtime_kit();

}  // namespace platform
