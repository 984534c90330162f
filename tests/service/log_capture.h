// The log of a test, written to a temporary file at the service's level 4.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/log.h"

class LogCapture {
public:
    LogCapture() : file_(std::tmpfile()), prev_file_(g_log_file.exchange(file_)), prev_level_(LOG_LEVEL.exchange(DUVO_DBG_DBG)) {}
    ~LogCapture()
    {
        g_log_file = prev_file_;
        LOG_LEVEL = prev_level_;
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const
    {
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }
    size_t count(std::string_view needle) const
    {
        const std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }
    bool has(std::string_view needle) const { return count(needle) > 0; }
    void clear()
    {
        std::fflush(file_);
        if (std::freopen(nullptr, "w+", file_) == nullptr) return;
    }

private:
    FILE* file_;
    FILE* prev_file_;
    uint32_t prev_level_;
};
