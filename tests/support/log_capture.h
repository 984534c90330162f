// The process log in a temporary file of its own while a LogCapture lives, read back by the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace test_support {

// The file is opened for appending and read back with pread: tests read it while other threads
// still log, and reading through the shared stream would move the position those threads write at.
class LogCapture {
public:
    explicit LogCapture(uint32_t level)
    {
        char path[] = "/tmp/log_captureXXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            unlink(path);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
            file_ = fdopen(fd, "a+");
            if (file_ == nullptr)
                close(fd);
        }
        EXPECT_NE(file_, nullptr) << "no temporary file for the log";
        // Without a file the log stays where it was rather than going nowhere.
        saved_file_ = file_ != nullptr ? g_log_file.exchange(file_) : g_log_file.load();
        saved_level_ = LOG_LEVEL.exchange(level);
        log_limits_reset();
    }
    ~LogCapture()
    {
        g_log_file = saved_file_;
        LOG_LEVEL = saved_level_;
        if (file_ != nullptr)
            std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written since the capture began (or since the last clear()).
    std::string text() const
    {
        std::string out;
        if (file_ == nullptr)
            return out;
        std::fflush(file_);
        const int fd = fileno(file_);
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fd, buf, sizeof buf, at);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }
    // Occurrences of needle in the text, overlapping ones included.
    size_t count(std::string_view needle) const
    {
        const std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            ++n;
        return n;
    }
    bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }
    // Forgets what was captured so far; appending writers carry on at the new, empty end.
    void clear()
    {
        if (file_ == nullptr)
            return;
        std::fflush(file_);
        EXPECT_EQ(ftruncate(fileno(file_), 0), 0);
    }

private:
    FILE* file_ = nullptr;
    FILE* saved_file_ = nullptr;
    uint32_t saved_level_ = 0;
};

// What the program tells its user on standard error, in a temporary file of its own while a
// TellCapture lives.
class TellCapture {
public:
    TellCapture()
    {
        file_ = std::tmpfile();
        EXPECT_NE(file_, nullptr) << "no temporary file for standard error";
        saved_ = file_ != nullptr ? g_tell_stream.exchange(file_) : g_tell_stream.load();
    }
    ~TellCapture()
    {
        g_tell_stream = saved_;
        if (file_ != nullptr)
            std::fclose(file_);
    }
    TellCapture(const TellCapture&) = delete;
    TellCapture& operator=(const TellCapture&) = delete;

    std::string text() const
    {
        std::string out;
        if (file_ == nullptr)
            return out;
        std::fflush(file_);
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fileno(file_), buf, sizeof buf, at);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }
    bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }

private:
    FILE* file_ = nullptr;
    FILE* saved_ = nullptr;
};

}  // namespace test_support
