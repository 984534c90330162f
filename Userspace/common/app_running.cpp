#include "common/app_running.h"

std::atomic<uint16_t> g_app_running{1};
