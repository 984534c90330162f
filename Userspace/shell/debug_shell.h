// The console debug shell (console mode only): commands that show the session state, inject the
// phone's call-control events, change the log level, try the pair-code codec, set the media QoS,
// test a TLS connection and start the sign-in check program. Each command's short answer also
// goes to "Debug_Logs.txt" beside the log, which holds the last command's answer only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

inline constexpr char DEBUG_LOG_FILE_NAME[] = "Debug_Logs.txt";
inline constexpr char SIGN_IN_CHECK_PROGRAM[] = "Talkwatch";
// Where the sign-in check program's output goes, beside Debug_Logs.txt.
inline constexpr char SIGN_IN_CHECK_OUTPUT_NAME[] = "Talkwatch_Output.txt";
// The TLS test's target when the command names none.
inline constexpr char DEBUG_SHELL_TEST_HOST[] = "127.0.0.1";
inline constexpr int DEBUG_SHELL_TEST_PORT = 5061;

inline constexpr size_t DEBUG_SHELL_LINE_MAX = 63;
inline constexpr size_t DEBUG_SHELL_ANSWER_MAX = 127;

// The shell's console: input descriptor and output stream (standard input and output in the
// program).
struct debug_shell_io {
    int in_fd = 0;
    FILE* out = stdout;
};
extern debug_shell_io g_debug_shell_io;

// "<log folder>/Debug_Logs.txt"; empty when there is no application-data folder.
std::string debug_output_path();

// The host and port a "doSSL" line names (the line as read, its line end included).
struct tls_test_target {
    std::string host;
    int port = DEBUG_SHELL_TEST_PORT;
};
tls_test_target parse_tls_test_target(std::string_view line);

// Starts the sign-in check program from the program's folder, its output appended to
// output_path; neither waited for nor read.
void Check_SFB_Status(const std::string& output_path);

// The shell thread's routine; ends on "quit", at the end of the input, or when its thread is asked
// to stop.
void soft_device_shell();
