// Flags that end the running phone session; set from any thread, tested by the session thread.
#pragma once

#include <atomic>
#include <cstdint>

// 1 makes the session leave its read loop and tear down.
extern std::atomic<uint32_t> g_terminate_connection;
