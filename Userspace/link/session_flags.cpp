#include "link/session_flags.h"

std::atomic<uint32_t> g_terminate_connection{0};
