// The 10 ms pacing of the audio threads: a one-shot timer re-armed every tick, with a due time of
// 10.006 ms that is shortened while the ticks run late, so the average pace holds at 10 ms.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync/timer.h"

// Due times count 100-ns units; negative values are relative to now, as the pacing rule computes them.
inline constexpr int64_t PACING_BASE_DUE = -100060;  // 10.006 ms
inline constexpr int64_t PACING_TICK_US = 10000;
inline constexpr int64_t PACING_DRIFT_STEP_US = 500;
inline constexpr int64_t PACING_DUE_STEP = 5003;  // 0.5003 ms per step of drift

// The next due time after a tick that took elapsed_us (from just before the wait to the end of the
// tick's work). A late tick adds its lateness to drift and shortens the next wait by one step per
// whole 500 us of drift; an early tick only pays drift back. The drift is one atomic total, so a
// restart to 0 by another thread is never lost.
int64_t pacing_next_due(int64_t elapsed_us, std::atomic<int64_t>& drift_us);

// Arms the one-shot timer for a due time of the rule: negative is relative, 0 or more is already past
// and fires at once.
bool pacing_arm(const platform::WaitableTimer& timer, int64_t due);
