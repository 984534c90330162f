// The session loop's run flag, and the status the program ends with.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while the application runs; cleared by the exit paths and by failures that end the program.
// The worker starts no further session once it reads 0.
extern std::atomic<uint16_t> g_app_running;

// The program's exit status: 0, or kAppFailedStatus once a failure has ended it.
inline constexpr int kAppFailedStatus = 1;
extern std::atomic<int> g_app_exit_status;

// A failure the program cannot go on from: no further session, and a failing exit status.
void end_app_on_failure();
