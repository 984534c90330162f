// Opening of the log at start-up: standard output is re-opened on the log file, which is rotated
// first when it has grown to the configured limit.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// The log's folder under the local application-data folder, also home of the debug shell's answer
// file: "<folder>/kalvex/Pellucor". Always spelled in these letters (the file system tells cases apart).
std::string log_folder_path(std::string_view app_data_folder);
// "<folder>/kalvex/Pellucor/kalvex_VUSB_log.txt"
std::string log_file_path(std::string_view app_data_folder);

// Re-opens `stream` on `path` in `mode`, as freopen does; the result is the stream or null.
using ReopenStreamFn = FILE* (*)(const char* path, const char* mode, FILE* stream);
FILE* reopen_stream(const char* path, const char* mode, FILE* stream);

// The stream that becomes the log: standard output in the program.
struct LogTarget {
    FILE* stream = stdout;
    ReopenStreamFn reopen = reopen_stream;
    // A full log is moved aside first; never by a second instance, whose log may be the running one's.
    bool rotate = true;
};

// Opens the log once, after the configuration defaults are set and before anything else is logged.
// In console mode the target stream becomes g_log_file as it is. Otherwise the stream is re-opened on
// the log file (appended to, or first moved to "<log>.bak" and started anew when it has reached
// LOG_FLUSH_LIMIT_IN_MB MiB) and becomes g_log_file. Returns false when the start-up must end.
bool open_log(const LogTarget& target = {});
