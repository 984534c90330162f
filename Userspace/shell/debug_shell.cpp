#include "shell/debug_shell.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/config_block.h"
#include "common/session_state.h"
#include "link/control_link.h"
#include "link/pair_code.h"
#include "link/tls_connect.h"
#include "media/media_qos.h"
#include "platform/fs/app_data.h"
#include "platform/fs/files.h"
#include "platform/log/log.h"
#include "platform/process/children.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "shell/log_open.h"
#include "usbdev/device_loop.h"
#include "usbdev/interrupt_endpoint.h"
#include "usbdev/hid_report_queue.h"
#include "usbdev/stream_state.h"

extern char** environ;

debug_shell_io g_debug_shell_io;

namespace {

constexpr uint32_t kStartDelayMs = 1000;
constexpr char kPrompt[] = "# ";
constexpr char kNotPaired[] = "Not in Paired/Duvo Mode\n";
constexpr size_t kEncryptWordMax = 19;
constexpr size_t kDecryptWordMax = 8;
constexpr size_t kPortTextMax = 15;
constexpr char kHelp[] =
    "status, pairmode       the session state and the pair mode\n"
    "debug                  set the log level: 0 to 5, or 3513 for the fullest dumps\n"
    "encryptIP [ADDRESS]    the pair code of an IPv4 address\n"
    "decrypt [CODE]         the IPv4 address of an 8-character pair code\n"
    "doSSL [HOST][:PORT]    try a TLS connection with the CA file (default 127.0.0.1:5061)\n"
    "setQoS                 set the audio socket's traffic class\n"
    "runcom                 start the sign-in check program Talkwatch from the program folder\n"
    "signin, limited, hold, resume, end, mute, unmute, dpad, stopPBAck\n"
    "                       the phone's call-control reports (paired only)\n"
    "quit                   end the shell (the program runs on)\n";

// Sign-in check programs started and not yet reaped.
platform::LeftChildren s_children;

// The console's input, read as the C library's stream functions would read it, but in a way the
// thread's stop request interrupts.
class console_input {
public:
    explicit console_input(int fd) : fd_(fd) {}

    // The next character; nothing at the end of the input or when the thread is asked to stop.
    std::optional<char> get()
    {
        if (pos_ == len_ && !fill())
            return std::nullopt;
        return buf_[pos_++];
    }
    void unget() { --pos_; }

    // Up to max characters, ending after a line end (kept); nothing when no character came.
    std::optional<std::string> line(size_t max)
    {
        std::string out;
        while (out.size() < max) {
            const auto c = get();
            if (!c)
                break;
            out.push_back(*c);
            if (*c == '\n')
                break;
        }
        if (out.empty())
            return std::nullopt;
        return out;
    }

    // Drops what is left of the current line.
    void discard_line()
    {
        while (const auto c = get())
            if (*c == '\n')
                return;
    }

    // Skips blanks and line ends; false at the end of the input.
    bool skip_space()
    {
        for (;;) {
            const auto c = get();
            if (!c)
                return false;
            if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') {
                unget();
                return true;
            }
        }
    }

    // A word of at most max characters (the rest of the line is dropped); nothing at the end.
    std::optional<std::string> word(size_t max)
    {
        if (!skip_space())
            return std::nullopt;
        std::string out;
        while (out.size() < max) {
            const auto c = get();
            if (!c)
                break;
            if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') {
                unget();
                break;
            }
            out.push_back(*c);
        }
        discard_line();
        return out;
    }

    // A decimal number (the rest of the line is dropped). Text that is no number gives a value
    // that no command accepts; nothing at the end of the input.
    std::optional<long> number()
    {
        const auto text = word(32);
        if (!text)
            return std::nullopt;
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(text->c_str(), &end, 10);
        if (end == text->c_str() || errno == ERANGE)
            return -1000000;
        return value;
    }

    bool ended() const { return ended_; }

private:
    bool fill()
    {
        if (ended_)
            return false;
        const platform::WaitItem items[] = {platform::WaitItem::readable(fd_), platform::stop_request_item()};
        for (;;) {
            if (platform::wait_any(items, platform::kInfinite) != platform::kWaitObject0) {
                ended_ = true;
                return false;
            }
            const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                ended_ = true;
                return false;
            }
            pos_ = 0;
            len_ = static_cast<size_t>(n);
            return true;
        }
    }

    int fd_;
    std::array<char, 256> buf_{};
    size_t pos_ = 0;
    size_t len_ = 0;
    bool ended_ = false;
};

struct shell_context {
    console_input& in;
    FILE* out;
    std::string answer;

    void print(std::string_view text)
    {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
    }
    void add(std::string_view text)
    {
        const size_t room = DEBUG_SHELL_ANSWER_MAX - std::min(answer.size(), DEBUG_SHELL_ANSWER_MAX);
        answer.append(text.substr(0, room));
    }
};

bool paired()
{
    const uint32_t state = soft_device_state.load();
    return state == PAIRED || state == DUVO_MODE;
}

void queue(uint16_t type, uint16_t value = 0, uint32_t flag = 0)
{
    hid_request rec;
    rec.type = type;
    rec.value = value;
    rec.flag = flag;
    queue_hid_request(rec);
}

// 0, or why the file could not be written.
int write_answer(const std::string& path, std::string_view answer)
{
    if (path.empty())
        return ENOENT;
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    size_t done = 0;
    while (done < answer.size()) {
        const ssize_t n = ::write(fd, answer.data() + done, answer.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return 0;
}

// The word typed after the command on its line ("encryptIP 10.0.0.1"), else the next word the
// user types after the prompt; more than max characters is no word the command takes: "" then.
std::optional<std::string> argument_or_word(shell_context& c, std::string_view line, size_t max)
{
    const size_t blank = line.find_first_of(" \t");
    if (blank != std::string_view::npos) {
        const std::string_view rest = line.substr(blank);
        const size_t from = rest.find_first_not_of(" \t\r\n");
        if (from != std::string_view::npos) {
            const std::string_view word = rest.substr(from, rest.find_first_of(" \t\r\n", from) - from);
            return word.size() <= max ? std::string(word) : std::string();
        }
    }
    auto word = c.in.word(max + 1);
    if (word && word->size() > max)
        word->clear();
    return word;
}

// "status": console text and answer by state.
void cmd_status(shell_context& c)
{
    const uint32_t state = soft_device_state.load();
    if (state == NOT_INITIALIZED) {
        c.print("<Status> Device state not initialized </Status>");
    } else if (state == UNPAIRED || state == WAITING_FOR_CONNECTION) {
        c.print("<Status> Not Paired </Status>");
        c.add("\n<Status> Not Paired </Status>\n");
    } else if (state == CONNECTING || state > DUVO_MODE) {
        c.print("<Status>Not Paired </Status>");
        c.add("\n<Status>Not Paired  </Status>\n");
    } else if (state == DUVO_MODE) {
        c.print("<Status> Duvo Mode </Status>");
        c.add("\n<Status> Duvo Mode </Status>\n");
    } else {
        c.print("<Status> Paired Mode </Status>");
        c.add("\n<Status> Paired Mode </Status>\n");
    }
}

void cmd_pairmode(shell_context& c)
{
    const char* text = "";
    switch (pairing_choices().mode.load()) {
    case 0: break;
    case PAIR_MODE_AUTO: text = "<PairMode> Auto Mode </pairMode>"; break;
    case PAIR_MODE_MANUAL: text = "<PairMode> Manual Mode </pairMode>"; break;
    default: text = "<PairMode> default: unknown </pairMode>"; break;
    }
    c.print(text);
    c.add(text);
    c.add("\n");
}

bool cmd_signin(shell_context& c)
{
    if (!paired()) {
        c.print(kNotPaired);
        c.add("\nNot in Paired/Duvo Mode\n");
        return true;
    }
    c.print("Sign in report\n");
    queue(HID_REQ_SIGNIN, 0, 1);
    c.add("\nSign in report\n");
    return true;
}

bool cmd_limited(shell_context& c)
{
    const char* text = paired() ? "Sign in Limited\n" : kNotPaired;
    c.print(text);
    c.add(text);
    return true;
}

bool cmd_debug(shell_context& c)
{
    c.print("0 for DUVO_DBG_ANY\n1 for DUVO_DBG_ERR\n2 for DUVO_DBG_WRN\n3 for DUVO_DBG_INFO\n4 for DUVO_DBG_DBG\n"
            "5 for DUVO_DBG_VDBG\n3513 (0xDB9) for DUVO_DBG_FULL\n\nenter debug level(0 -> 5):\nDebug# ");
    const auto level = c.in.number();
    if (!level)
        return false;
    if ((*level >= 0 && *level <= 5) || *level == DUVO_DBG_FULL)
        LOG_LEVEL = static_cast<uint32_t>(*level);
    else
        c.print("debug level not in range\n");
    return true;
}

bool cmd_dpad(shell_context& c)
{
    if (!paired()) {
        c.print(kNotPaired);
        return true;
    }
    c.print("Enter numbers from 0-9\n10 for exit\n");
    for (;;) {
        c.print("tel# ");
        const auto n = c.in.number();
        if (!n)
            return false;
        if (*n >= 0 && *n <= 9) {
            queue(HID_REQ_DTMF, static_cast<uint16_t>(*n + 1));
            continue;
        }
        c.print("Not a correct number\n");
        if (*n == 10) {
            queue(HID_REQ_DTMF, 0);
            return true;
        }
    }
}

// The paired-only commands that queue one event (or set the debug flag).
bool cmd_event(shell_context& c, const char* console_text, uint16_t type)
{
    if (!paired()) {
        c.print(kNotPaired);
        c.add(kNotPaired);
        return true;
    }
    c.print(console_text);
    if (type == 0)
        g_device_streams.suppress_pb_ack = 1;
    else
        queue(type);
    return true;
}

bool cmd_encrypt(shell_context& c, std::string_view line)
{
    c.print("Enter IP Address to encrypt..\n");
    const auto address = argument_or_word(c, line, kEncryptWordMax);
    if (!address)
        return false;
    std::array<char, 16> code{};
    // Text that is no IPv4 address would be encoded as 255.255.255.255: refused instead.
    in_addr parsed{};
    if (inet_pton(AF_INET, address->c_str(), &parsed) == 1 && IPToPasscodeEncoder(*address, code) == 1) {
        const std::string text = std::string("passcode = ") + code.data() + "\n";
        c.print(text);
        // A pair code is not kept in a file.
        c.add("passcode = ********");
    } else {
        c.print("Failed to encrypt IP Address..\n");
        c.add("Failed to encrypt IP Address..\n");
    }
    return true;
}

bool cmd_decrypt(shell_context& c, std::string_view line)
{
    c.print("Enter passcode to decrypt..\n");
    // A longer word is refused, not cut to a code that would decode to some other address.
    const auto code = argument_or_word(c, line, kDecryptWordMax);
    if (!code)
        return false;
    c.add("Enter passcode to decrypt..\n");
    uint32_t address = 0;
    if (!code->empty() && PasscodeToIPDecoder(*code, &address) == 1) {
        char text[64];
        std::snprintf(text, sizeof text, "IP Address = %d (0x%X)\n", static_cast<int>(address), address);
        c.print(text);
        c.add(text);
    } else {
        c.print("Failed to decrypt passcode..\n");
        c.add("Failed to decrypt passcode..\n");
    }
    return true;
}

bool cmd_qos(shell_context& c)
{
    c.print("Enter any of below QoS level value..\n"
            "QOSTrafficTypeBestEffort        = 0,\n"
            "QOSTrafficTypeBackground        = 1,\n"
            "QOSTrafficTypeExcellentEffort   = 2,\n"
            "QOSTrafficTypeAudioVideo        = 3,\n"
            "QOSTrafficTypeVoice             = 4,\n"
            "QOSTrafficTypeControl           = 5 \n");
    const auto n = c.in.number();
    if (!n)
        return false;
    const int value = static_cast<int>(*n);
    if (setPlaybackQoS(value) == 1)
        DUVO_LOG(DUVO_DBG_WRN, "DSCP value %d (0x%X) set is succesfull", value, static_cast<unsigned>(value));
    else
        DUVO_ERR("DSCP value %d (0x%X) set is Failed", value, static_cast<unsigned>(value));
    return true;
}

bool cmd_tls(shell_context& c, std::string_view line)
{
    const tls_test_target target = parse_tls_test_target(line);
    char text[96];
    const bool ok = initiateTLSConn(target.host, static_cast<uint32_t>(target.port), tls_setup_use::trial) == 0;
    if (ok)
        std::snprintf(text, sizeof text, "TLS: Connection successful with %s:%d\n", target.host.c_str(), target.port);
    else
        std::snprintf(text, sizeof text, "TLS: Error creating TLS connection with %s:%d\n", target.host.c_str(), target.port);
    c.print(text);
    // Also after a failure: a context left behind would make the next set-up fail.
    cleanupTLS();
    close_control_link();
    return true;
}

bool matches(std::string_view line, std::string_view command, size_t n, bool any_case = false)
{
    if (line.size() < n)
        return false;
    if (any_case)
        return strncasecmp(line.data(), command.data(), n) == 0;
    return line.substr(0, n) == command.substr(0, n);
}

// Runs one command line; false when the input ended inside it.
bool run_command(shell_context& c, const std::string& line, const std::string& out_path)
{
    if (matches(line, "runcom", 6)) {
        Check_SFB_Status(out_path.empty() ? std::string() : out_path.substr(0, out_path.rfind('/') + 1) + SIGN_IN_CHECK_OUTPUT_NAME);
        return true;
    }
    if (matches(line, "signin", 6))
        return cmd_signin(c);
    if (matches(line, "status", 5, true)) {
        cmd_status(c);
        return true;
    }
    if (matches(line, "pairmode", 5, true)) {
        cmd_pairmode(c);
        return true;
    }
    if (matches(line, "limited", 7))
        return cmd_limited(c);
    if (matches(line, "debug", 5))
        return cmd_debug(c);
    if (matches(line, "dpad", 4))
        return cmd_dpad(c);
    if (matches(line, "hold", 4))
        return cmd_event(c, "Hold request\n", HID_REQ_HOLD_CALL);
    if (matches(line, "resume", 6))
        return cmd_event(c, "Resume request\n", HID_REQ_RESUME_CALL);
    if (matches(line, "end", 3))
        return cmd_event(c, "", HID_REQ_END_CALL);
    if (matches(line, "mute", 4))
        return cmd_event(c, "", HID_REQ_MUTE);
    if (matches(line, "unmute", 6))
        return cmd_event(c, "", HID_REQ_UNMUTE);
    if (matches(line, "stopPBAck", 9))
        return cmd_event(c, "", 0);
    if (matches(line, "encryptIP", 8))
        return cmd_encrypt(c, line);
    if (matches(line, "decrypt", 7))
        return cmd_decrypt(c, line);
    if (matches(line, "setQoS", 6))
        return cmd_qos(c);
    if (matches(line, "doSSL", 5))
        return cmd_tls(c, line);
    if (matches(line, "help", 4)) {
        c.print(kHelp);
        return true;
    }
    c.print("unknown: " + line + "\n");
    c.add("unknown:" + line);
    return true;
}

// The program's folder: "Path" from the configuration, else the folder of the running program.
std::string program_folder()
{
    const machine_config& cfg = config();
    const std::string configured(cfg.app_dir, strnlen(cfg.app_dir, sizeof cfg.app_dir));
    if (!configured.empty())
        return configured;
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string self(buf, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/'));
}

}  // namespace

std::string debug_output_path()
{
    const auto app_data = platform::fs::local_app_data_folder();
    if (!app_data)
        return {};
    return log_folder_path(*app_data) + "/" + DEBUG_LOG_FILE_NAME;
}

tls_test_target parse_tls_test_target(std::string_view line)
{
    tls_test_target target{DEBUG_SHELL_TEST_HOST, DEBUG_SHELL_TEST_PORT};
    const std::string_view rest = line.size() > 5 ? line.substr(5) : std::string_view{};
    size_t sep = rest.find(':');
    if (sep == std::string_view::npos)
        sep = rest.find(' ');
    if (sep == std::string_view::npos)
        return target;
    std::string_view host = rest.substr(0, sep);
    // Blanks between the command and the host are no part of the address.
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t'))
        host.remove_prefix(1);
    if (!host.empty())
        target.host = std::string(host);
    const std::string port_text(rest.substr(sep + 1, kPortTextMax));
    target.port = std::atoi(port_text.c_str());
    return target;
}

void Check_SFB_Status(const std::string& output_path)
{
    s_children.reap_ended();
    std::string program = program_folder() + "/" + SIGN_IN_CHECK_PROGRAM;
    int fd;
    do {
        fd = output_path.empty() ? -1 : ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        DUVO_ERR("Run_Command: got Error while creating the file = %d,returning", output_path.empty() ? ENOENT : errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::array<char*, 2> argv{program.data(), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    DUVO_ERR("Run_Command: Return value of Create Process = %d and GetlastError Output =%d", err == 0 ? 1 : 0, err);
    if (err == 0)
        s_children.add(pid);
}

void soft_device_shell()
{
    const std::string out_path = debug_output_path();
    if (platform::wait_one(platform::stop_request_item(), kStartDelayMs) == platform::kWaitObject0)
        return;
    console_input in(g_debug_shell_io.in_fd);
    shell_context c{in, g_debug_shell_io.out, {}};
    // In console mode nothing else may have made the log's folder yet.
    if (!out_path.empty())
        platform::fs::create_directories(out_path.substr(0, out_path.rfind('/')));
    c.print(kPrompt);
    if (const int e = write_answer(out_path, "Output Redirected to Debug file"); e != 0) {
        const std::string where = out_path.empty() ? "Debug_Logs.txt (no LOCALAPPDATA, XDG_STATE_HOME or HOME)" : out_path;
        DUVO_TELL("The debug shell's answers are not kept: %s: %s", where.c_str(), std::strerror(e));
    }
    for (;;) {
        const auto line = in.line(DEBUG_SHELL_LINE_MAX);
        if (!line || line->starts_with("quit"))
            break;
        const bool go_on = run_command(c, *line, out_path);
        if (!go_on)
            break;
        c.print(kPrompt);
        write_answer(out_path, c.answer);
        c.answer.clear();
    }
    if (!in.ended() || !platform::stop_requested())
        c.print("Quitting Debug shell\n");
    s_children.reap_ended();
}
