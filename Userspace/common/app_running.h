// The session loop's run flag.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while the application runs; cleared by the exit paths and by failures that end the program.
// The worker starts no further session once it reads 0.
extern std::atomic<uint16_t> g_app_running;
