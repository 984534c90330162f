#include "media/pacing.h"

int64_t pacing_next_due(int64_t elapsed_us, std::atomic<int64_t>& drift_us)
{
    if (elapsed_us == PACING_TICK_US)
        return PACING_BASE_DUE;
    const int64_t late = elapsed_us - PACING_TICK_US;
    const int64_t drift = drift_us.fetch_add(late) + late;
    if (late > 0 && drift >= PACING_DRIFT_STEP_US)
        return (drift / PACING_DRIFT_STEP_US - 20) * PACING_DUE_STEP;
    return PACING_BASE_DUE;
}

bool pacing_arm(const platform::WaitableTimer& timer, int64_t due)
{
    return timer.set_relative(due < 0 ? static_cast<uint64_t>(-due) : 0);
}
