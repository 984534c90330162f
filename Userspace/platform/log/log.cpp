#include "platform/log/log.h"

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <string>


std::atomic<uint32_t> LOG_LEVEL{0};
std::atomic<uint32_t> g_console_mode{0};
std::atomic<FILE*> g_log_file{stdout};
std::atomic<FILE*> g_tell_stream{stderr};

namespace {

struct Stamp {
    char date[9];  // MM/DD/YY
    char time[9];  // HH:MM:SS
};

Stamp now_stamp()
{
    Stamp s{};
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(s.date, sizeof s.date, "%m/%d/%y", &tm);
    std::strftime(s.time, sizeof s.time, "%H:%M:%S", &tm);
    return s;
}

// Formats prefix and message into one buffer and writes it with one call, so that lines of
// different threads never interleave; the stream's own lock serialises the writes.
void write_line(FILE* f, const std::string& prefix, const char* fmt, va_list ap, bool line_end)
{
    char small[1024];
    std::string line = prefix;
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        line.append(small, static_cast<size_t>(n));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, ap);
        big.resize(static_cast<size_t>(n));
        line += big;
    }
    if (line_end)
        line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

}  // namespace

void log_info_line(const char* fmt, ...)
{
    const Stamp s = now_stamp();
    std::string prefix = "[";
    prefix.append(s.date).append(" : ").append(s.time).append("]  Kalvex Virtual USB: ");
    va_list ap;
    va_start(ap, fmt);
    write_line(g_log_file.load(), prefix, fmt, ap, true);
    va_end(ap);
}

namespace {

std::string error_prefix(const char* func, int line)
{
    const Stamp s = now_stamp();
    char where[128];
    std::snprintf(where, sizeof where, "(%13s:%4d) ", func, line);
    std::string prefix = "[";
    prefix.append(s.date).append(" : ").append(s.time).append("]  Kalvex Virtual USB ERR: ");
    // A function name too long for the buffer is still written whole.
    if (std::snprintf(nullptr, 0, "(%13s:%4d) ", func, line) >= static_cast<int>(sizeof where)) {
        prefix.append("(").append(func).append(":").append(std::to_string(line)).append(") ");
    } else {
        prefix.append(where);
    }
    return prefix;
}

}  // namespace

void log_error_line(const char* func, int line, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_line(g_log_file.load(), error_prefix(func, line), fmt, ap, true);
    va_end(ap);
}

void log_tell_line(const char* func, int line, const char* fmt, ...)
{
    FILE* log = g_log_file.load();
    FILE* tell = g_tell_stream.load();
    va_list ap;
    va_start(ap, fmt);
    if (tell != log) {
        va_list copy;
        va_copy(copy, ap);
        write_line(tell, std::string(program_invocation_short_name) + ": ", fmt, copy, true);
        va_end(copy);
    }
    write_line(log, error_prefix(func, line), fmt, ap, true);
    va_end(ap);
}

void log_raw(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_line(g_log_file.load(), std::string(), fmt, ap, false);
    va_end(ap);
}

void log_flush()
{
    std::fflush(g_log_file.load());
}

namespace {
std::atomic<uint64_t> s_limit_generation{1};

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<LogClockMs> s_limit_clock{monotonic_ms};
}  // namespace

void log_limits_reset() { ++s_limit_generation; }

void log_install_clock(LogClockMs clock) { s_limit_clock = clock != nullptr ? clock : monotonic_ms; }

bool log_limit_pass(LogLimit& limit, uint32_t& left_out)
{
    const int64_t now = s_limit_clock.load()();
    const uint64_t generation = s_limit_generation.load();
    std::lock_guard lock(limit.lock);
    left_out = 0;
    if (limit.generation != generation) {
        limit.generation = generation;
        limit.window_start_ms = now;
        limit.written = 0;
        limit.left_out = 0;
    } else if (now - limit.window_start_ms >= kLogLimitMs || now < limit.window_start_ms) {
        left_out = limit.left_out;
        limit.window_start_ms = now;
        limit.written = 0;
        limit.left_out = 0;
    }
    if (limit.written < kLogLimitLines) {
        ++limit.written;
        return true;
    }
    ++limit.left_out;
    return false;
}
