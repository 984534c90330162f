#include "common/app_running.h"

std::atomic<uint16_t> g_app_running{1};
std::atomic<int> g_app_exit_status{0};

void end_app_on_failure()
{
    g_app_exit_status = kAppFailedStatus;
    g_app_running = 0;
}
