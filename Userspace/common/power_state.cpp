#include "common/power_state.h"

std::atomic<uint32_t> suspend_state{0};
