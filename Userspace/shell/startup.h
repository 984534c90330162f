// The tray program's process life: the entry's switch, the main routine's start-up in its fixed
// order, the message loop, and the ordered shutdown after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/sysinfo/sysinfo.h"
#include "shell/log_open.h"
#include "shell/worker.h"

// 1 when the system reports Windows 6.1; read by the pacing threads. Never set on Linux.
extern std::atomic<uint32_t> g_is_windows7;

// The main routine's bounded waits at exit.
inline constexpr uint32_t SHUTDOWN_EVENT_WAIT_MS = 10000;  // for the worker's clean-up
inline constexpr uint32_t SWEEP_THREAD_BOUND_MS = 2000;    // for each thread left in the table
inline constexpr uint32_t SHUTDOWN_RETRY_MS = 500;         // the link is dropped again this often

// The entry's one switch: a first argument equal to "enable-console" in any letter case sets
// g_console_mode; any first argument is echoed to console as "argv[1]=%s" without a line end.
void parse_entry_args(int argc, const char* const* argv, FILE* console);

// The banner's system lines, written to the log without prefix.
void logSystemInfo(const platform::sysinfo::SystemInfo& info);
// The banner: rule, version line, system lines, rule.
void log_banner(const platform::sysinfo::SystemInfo& info);

// The exit sweep's range: 7, plus one each for the default audio mode, console mode and the
// virtual-desktop watch (library present and VDI_SESSION_CONTROL_EN set).
uint32_t compute_thread_count();

// The hidden main window, the tray icon and the session notifications. False when the window
// cannot be made.
bool InitInstance();

struct startup_options {
    worker_routines routines;
    LogTarget log;
    // Where the system information comes from.
    platform::sysinfo::SystemInfo (*system_info)() = platform::sysinfo::query_system_info;
    // Whether the power and session-lock notifications are watched (the program does).
    bool watch_session_events = true;
};

// The main routine: start-up, message loop, shutdown. 0 after a normal exit or an early end, 1
// when the single-instance guard cannot be taken (told on standard error and in the log) or the
// worker cannot be started.
int WinMain(const startup_options& options);
