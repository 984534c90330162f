#include "common/session_lock.h"

std::atomic<uint32_t> g_session_locked{0};
