#include "common/session_state.h"

std::atomic<uint32_t> soft_device_state{NOT_INITIALIZED};
