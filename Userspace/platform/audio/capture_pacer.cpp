#include "platform/audio/capture_pacer.h"

#include <algorithm>

namespace platform::audio {

void CapturePacer::reset()
{
    running_ = false;
    drained_ = true;
}

size_t CapturePacer::release(uint64_t now_us, size_t held)
{
    if (held == 0)
        return 0;
    if (!running_) {
        next_us_ = now_us;
        window_start_us_ = now_us;
        window_least_ = held;
        running_ = true;
    } else if (drained_ && now_us >= next_us_) {
        // After a pause the packet takes up the time it came at; one that comes before the next
        // slot waits for it, so that packets never follow each other closer than a period.
        next_us_ = now_us;
    }
    size_t due = 0;
    while (due < held && next_us_ <= now_us) {
        ++due;
        next_us_ += period_us_;
    }
    window_least_ = std::min(window_least_, held - due);
    if (now_us - window_start_us_ >= window_us_) {
        // Never without a packet waiting for a whole window: the source runs ahead of the period.
        if (window_least_ > 1)
            due += window_least_ - 1;
        window_start_us_ = now_us;
        window_least_ = held - due;
    }
    drained_ = due == held;
    return due;
}

}  // namespace platform::audio
