// The one text log of the tray program: one line per event, filtered by one process-wide level.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

enum : uint32_t {
    DUVO_DBG_ANY = 0,
    DUVO_DBG_ERR = 1,
    DUVO_DBG_WRN = 2,
    DUVO_DBG_INFO = 3,
    DUVO_DBG_DBG = 4,
    DUVO_DBG_VDBG = 5,
    DUVO_DBG_DUMP = 6,  // USB/IP headers and payloads, RTP and SRTP details
    DUVO_DBG_FULL = 0xDB9,
};

// 0 until the start-up sets the defaults; read by every thread without a lock.
extern std::atomic<uint32_t> LOG_LEVEL;
// 1 when started with "enable-console".
extern std::atomic<uint32_t> g_console_mode;
// Where lines go: standard output until the log is opened, then the log file (or the console).
extern std::atomic<FILE*> g_log_file;
// Where a person's mistakes are told besides the log: standard error (tests point it elsewhere).
extern std::atomic<FILE*> g_tell_stream;

void log_info_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error_line(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Text written as it is, without prefix or level filter (banner, configuration summary).
void log_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_flush();
// A line for the person who runs the program, naming what is wrong and where: an error line in the
// log whatever the level, and "<program>: <text>" on g_tell_stream (once, when both are the same).
void log_tell_line(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The level test comes first, so nothing is formatted for a line that is not written.
#define DUVO_LOG(level, ...)                                                             \
    do {                                                                                 \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= static_cast<uint32_t>(level)) \
            log_info_line(__VA_ARGS__);                                                  \
    } while (0)

// An information line written whatever the level.
#define DUVO_LOG_ALWAYS(...) log_info_line(__VA_ARGS__)

#define DUVO_ERR(...)                                                          \
    do {                                                                       \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR)       \
            log_error_line(__func__, __LINE__, __VA_ARGS__);                   \
    } while (0)

#define DUVO_TELL(...) log_tell_line(__func__, __LINE__, __VA_ARGS__)

// Lines that outside input can repeat at will (a flood of messages from the phone, of requests
// from the host): each place that writes one keeps to kLogLimitLines lines per kLogLimitMs, and
// the first line it writes after a window with lines left out is preceded by their count.
inline constexpr uint32_t kLogLimitLines = 10;
inline constexpr int64_t kLogLimitMs = 10000;

struct LogLimit {
    std::mutex lock;
    uint64_t generation = 0;  // 0: no window yet
    int64_t window_start_ms = 0;
    uint32_t written = 0;
    uint32_t left_out = 0;
};

// True when the line may be written now; left_out then holds the count to report first (0: none).
bool log_limit_pass(LogLimit& limit, uint32_t& left_out);
// Starts every place's window afresh, with nothing left out (a new log, a test's own capture).
void log_limits_reset();
// The clock the windows are measured on, in milliseconds: the monotonic clock unless another is
// installed (a test's virtual clock installs its own while it runs); nullptr restores the default.
using LogClockMs = int64_t (*)();
void log_install_clock(LogClockMs clock);

#define DUVO_LIMITED_LINE_BY_(limit, write_count, write_line)                        \
    do {                                                                               \
        uint32_t duvo_left_out_ = 0;                                                   \
        if (log_limit_pass(limit, duvo_left_out_)) {                                   \
            if (duvo_left_out_ != 0)                                                   \
                write_count;                                                           \
            write_line;                                                                \
        }                                                                              \
    } while (0)

#define DUVO_LIMITED_LINE_(write_count, write_line)                                  \
    do {                                                                               \
        static LogLimit duvo_limit_;                                                   \
        DUVO_LIMITED_LINE_BY_(duvo_limit_, write_count, write_line);                  \
    } while (0)

// DUVO_LOG and DUVO_ERR for lines that outside input can repeat (each place's limit is
// constant-initialised: no guard on the way).
#define DUVO_LOG_LIMITED(level, ...)                                 \
    do {                                                             \
        static LogLimit duvo_limit_;                                 \
        DUVO_LOG_LIMITED_BY(duvo_limit_, level, __VA_ARGS__);        \
    } while (0)

// DUVO_LOG_LIMITED for one place that writes the lines of many table rows: each row keeps its own
// limit, as if it were a place of its own.
#define DUVO_LOG_LIMITED_BY(limit, level, ...)                                                    \
    do {                                                                                          \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= static_cast<uint32_t>(level))           \
            DUVO_LIMITED_LINE_BY_(limit,                                                          \
                                  log_info_line("%u more lines like the next one were left out", \
                                                static_cast<unsigned>(duvo_left_out_)),         \
                                  log_info_line(__VA_ARGS__));                                  \
    } while (0)

#define DUVO_ERR_LIMITED(...)                                                                    \
    do {                                                                                         \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR)                         \
            DUVO_LIMITED_LINE_(log_error_line(__func__, __LINE__,                               \
                                              "%u more lines like the next one were left out",  \
                                              static_cast<unsigned>(duvo_left_out_)),           \
                               log_error_line(__func__, __LINE__, __VA_ARGS__));               \
    } while (0)
