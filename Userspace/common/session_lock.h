// Whether the user's desktop session is locked: written by the main window, sent to the phone.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while the session is locked, else 0.
extern std::atomic<uint32_t> g_session_locked;
