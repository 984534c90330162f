#include "shell/debug_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/app_running.h"
#include "common/config_block.h"
#include "common/session_state.h"
#include "link/link_test_support.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "platform/ui/fake_ui.h"
#include "usbdev/device_loop.h"
#include "usbdev/hid_report_queue.h"
#include "usbdev/stream_state.h"
#include "support/machine_config.h"

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Queued {
    uint16_t type;
    uint16_t value;
    uint32_t flag;
    friend bool operator==(const Queued&, const Queued&) = default;
};

std::vector<Queued> take_queue()
{
    platform::CsGuard guard(g_hid_report_lock);
    std::vector<Queued> out;
    for (const hid_request& r : g_hid_report_queue)
        out.push_back({r.type, r.value, r.flag});
    g_hid_report_queue.clear();
    return out;
}

// Runs the shell over a script typed on its console; the console's output and the answer file
// are kept. The application-data folder is a fresh temporary one.
class DebugShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx-shell-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        saved_app_data_ = getenv("LOCALAPPDATA") ? getenv("LOCALAPPDATA") : "";
        setenv("LOCALAPPDATA", dir_.c_str(), 1);
        ASSERT_EQ(system(("mkdir -p " + dir_ + "/kalvex/Pellucor").c_str()), 0);
        set_config_defaults();
        take_queue();
        reset_device_streams();
    }
    void TearDown() override
    {
        if (saved_app_data_.empty())
            unsetenv("LOCALAPPDATA");
        else
            setenv("LOCALAPPDATA", saved_app_data_.c_str(), 1);
        soft_device_state = NOT_INITIALIZED;
        pairing_choices().mode = PAIR_MODE_AUTO;
        reset_device_streams();
        take_queue();
        LOG_LEVEL = DUVO_DBG_INFO;
        ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }

    // Types script and lets the shell run until the script is consumed and ends (end of input).
    std::string run(const std::string& script)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
        close(fds[1]);
        FILE* out = std::tmpfile();
        g_debug_shell_io = debug_shell_io{fds[0], out};
        {
            platform::VirtualClock clock;
            clock.set_auto_advance(1);
            platform::Thread t = platform::start_thread(soft_device_shell, "shell");
            EXPECT_EQ(t.wait(platform::kInfinite), platform::kWaitObject0);
        }
        g_debug_shell_io = debug_shell_io{};
        close(fds[0]);
        std::rewind(out);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
            text.append(buf, n);
        std::fclose(out);
        return text;
    }
    std::string answer() { return read_file(dir_ + "/kalvex/Pellucor/Debug_Logs.txt"); }

    std::string dir_;
    std::string saved_app_data_;
    link_test::LogCapture log_{DUVO_DBG_WRN};
};

TEST_F(DebugShell, StartsWithThePromptAndTheRedirectNoteAndQuits)
{
    const std::string console = run("quit\nstatus\n");
    EXPECT_EQ(console, "# Quitting Debug shell\n");
    EXPECT_EQ(answer(), "Output Redirected to Debug file");
}

TEST_F(DebugShell, StatusAndPairModeByStateInAnyLetterCase)
{
    struct Case {
        const char* line;
        uint32_t state;
        uint32_t mode;
        const char* console;
        const char* file;
    };
    const Case cases[] = {
        {"status\n", NOT_INITIALIZED, 1, "<Status> Device state not initialized </Status>", ""},
        {"STATUS\n", WAITING_FOR_CONNECTION, 1, "<Status> Not Paired </Status>", "\n<Status> Not Paired </Status>\n"},
        {"Status\n", CONNECTING, 1, "<Status>Not Paired </Status>", "\n<Status>Not Paired  </Status>\n"},
        {"status\n", ENUMERATING, 1, "<Status> Paired Mode </Status>", "\n<Status> Paired Mode </Status>\n"},
        {"status\n", PAIRED, 1, "<Status> Paired Mode </Status>", "\n<Status> Paired Mode </Status>\n"},
        {"status\n", DUVO_MODE, 1, "<Status> Duvo Mode </Status>", "\n<Status> Duvo Mode </Status>\n"},
        {"status\n", 12, 1, "<Status>Not Paired </Status>", "\n<Status>Not Paired  </Status>\n"},
        {"PAIRMODE\n", 0, PAIR_MODE_AUTO, "<PairMode> Auto Mode </pairMode>", "<PairMode> Auto Mode </pairMode>\n"},
        {"pairMode\n", 0, PAIR_MODE_MANUAL, "<PairMode> Manual Mode </pairMode>", "<PairMode> Manual Mode </pairMode>\n"},
        {"pairmode\n", 0, PAIR_MODE_KIOSK, "<PairMode> default: unknown </pairMode>",
         "<PairMode> default: unknown </pairMode>\n"},
        {"pairmode\n", 0, 0, "", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        soft_device_state = c.state;
        pairing_choices().mode = c.mode;
        const std::string console = run(c.line);
        EXPECT_EQ(console, std::string("# ") + c.console + "# Quitting Debug shell\n");
        EXPECT_EQ(answer(), c.file);
    }
}

TEST_F(DebugShell, CallControlCommandsQueueEventsOnlyWhilePaired)
{
    struct Case {
        const char* line;
        const char* console;
        const char* file;
        std::vector<Queued> queued;
    };
    soft_device_state = PAIRED;
    const Case paired[] = {
        {"signin\n", "Sign in report\n", "\nSign in report\n", {{HID_REQ_SIGNIN, 0, 1}}},
        {"limited\n", "Sign in Limited\n", "Sign in Limited\n", {}},
        {"hold\n", "Hold request\n", "", {{HID_REQ_HOLD_CALL, 0, 0}}},
        {"resume\n", "Resume request\n", "", {{HID_REQ_RESUME_CALL, 0, 0}}},
        {"endcall\n", "", "", {{HID_REQ_END_CALL, 0, 0}}},
        {"mute\n", "", "", {{HID_REQ_MUTE, 0, 0}}},
        {"unmute\n", "", "", {{HID_REQ_UNMUTE, 0, 0}}},
        {"dpad\n3\n4 9\n10\n", "Enter numbers from 0-9\n10 for exit\ntel# tel# tel# Not a correct number\n", "",
         {{HID_REQ_DTMF, 4, 0}, {HID_REQ_DTMF, 5, 0}, {HID_REQ_DTMF, 0, 0}}},
    };
    for (const Case& c : paired) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), std::string("# ") + c.console + "# Quitting Debug shell\n");
        EXPECT_EQ(answer(), c.file);
        EXPECT_EQ(take_queue(), c.queued);
    }
    soft_device_state = ENUMERATING_COMPLETED;
    const Case refused[] = {
        {"signin\n", "Not in Paired/Duvo Mode\n", "\nNot in Paired/Duvo Mode\n", {}},
        {"limited\n", "Not in Paired/Duvo Mode\n", "Not in Paired/Duvo Mode\n", {}},
        {"hold\n", "Not in Paired/Duvo Mode\n", "Not in Paired/Duvo Mode\n", {}},
        {"stopPBAck\n", "Not in Paired/Duvo Mode\n", "Not in Paired/Duvo Mode\n", {}},
        {"dpad\n", "Not in Paired/Duvo Mode\n", "", {}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), std::string("# ") + c.console + "# Quitting Debug shell\n");
        EXPECT_EQ(answer(), c.file);
        EXPECT_EQ(take_queue(), c.queued);
    }
    EXPECT_EQ(g_device_streams.suppress_pb_ack.load(), 0u);
    soft_device_state = DUVO_MODE;
    run("stopPBAck\n");
    EXPECT_EQ(g_device_streams.suppress_pb_ack.load(), 1u);
}

TEST_F(DebugShell, DebugLevelAcceptsZeroToFiveAndFull)
{
    const std::string menu =
        "0 for DUVO_DBG_ANY\n1 for DUVO_DBG_ERR\n2 for DUVO_DBG_WRN\n3 for DUVO_DBG_INFO\n4 for DUVO_DBG_DBG\n"
        "5 for DUVO_DBG_VDBG\n3513 (0xDB9) for DUVO_DBG_FULL\n\nenter debug level(0 -> 5):\nDebug# ";
    struct Case {
        const char* number;
        uint32_t level;
        bool refused;
    };
    for (const Case c : {Case{"3513", DUVO_DBG_FULL, false}, Case{"0", 0, false}, Case{"5", 5, false},
                         Case{"6", 5, true}, Case{"-1", 5, true}, Case{"x", 5, true}}) {
        SCOPED_TRACE(c.number);
        const std::string console = run(std::string("debug\n") + c.number + " trailing words\n");
        EXPECT_EQ(console, "# " + menu + (c.refused ? "debug level not in range\n" : "") + "# Quitting Debug shell\n");
        EXPECT_EQ(LOG_LEVEL.load(), c.level);
        EXPECT_EQ(answer(), "");
        LOG_LEVEL = 5;
    }
}

TEST_F(DebugShell, PairCodeCommandsRoundTripAndKeepNoCodeInTheFile)
{
    const std::string console = run("encryptIP\n192.168.10.20\n");
    const std::string prefix = "# Enter IP Address to encrypt..\npasscode = ";
    ASSERT_EQ(console.rfind(prefix, 0), 0u) << console;
    const std::string code = console.substr(prefix.size(), 8);
    EXPECT_EQ(answer(), "passcode = ********");

    // 192.168.10.20 in network byte order, read as a little-endian word.
    const std::string decoded = run("decrypt\n" + code + "\n");
    const char* expected = "IP Address = 336242880 (0x140AA8C0)\n";
    EXPECT_EQ(decoded, std::string("# Enter passcode to decrypt..\n") + expected + "# Quitting Debug shell\n");
    EXPECT_EQ(answer(), std::string("Enter passcode to decrypt..\n") + expected);

    // The word may follow the command on its line.
    EXPECT_EQ(run("decrypt " + code + "\n"), std::string("# Enter passcode to decrypt..\n") + expected + "# Quitting Debug shell\n");
    const std::string again = run("encryptIP  192.168.10.20 \ndecrypt\n");
    ASSERT_EQ(again.rfind(prefix, 0), 0u) << again;

    // Words that are no code or no address are refused, also when a code's eight characters
    // begin them.
    const std::string refused = "Failed to decrypt passcode..\n";
    for (const std::string& script : {"decrypt\n" + code + "Z\n", "decrypt " + code + "Z\n", std::string("decrypt\n!!!!!!!!\n")}) {
        SCOPED_TRACE(script);
        EXPECT_EQ(run(script), "# Enter passcode to decrypt..\n" + refused + "# Quitting Debug shell\n");
        EXPECT_EQ(answer(), "Enter passcode to decrypt..\n" + refused);
    }
    for (const char* script : {"encryptIP\nphone.local\n", "encryptIP 192.168.10.256\n", "encryptIP 1.2.3.4.5.6.7.8.9.10\n"}) {
        SCOPED_TRACE(script);
        EXPECT_EQ(run(script), "# Enter IP Address to encrypt..\nFailed to encrypt IP Address..\n# Quitting Debug shell\n");
        EXPECT_EQ(answer(), "Failed to encrypt IP Address..\n");
    }
}

TEST_F(DebugShell, MakesTheLogFolderForItsAnswersAndSaysWhenItCannotWrite)
{
    ASSERT_EQ(system(("rm -rf " + dir_ + "/kalvex").c_str()), 0);
    run("pairmode\n");
    EXPECT_EQ(answer(), "<PairMode> Auto Mode </pairMode>\n");

    // A file where the folder should be: the shell runs on and says where its answers would go.
    ASSERT_EQ(system(("rm -rf " + dir_ + "/kalvex && touch " + dir_ + "/kalvex").c_str()), 0);
    EXPECT_EQ(run("pairmode\n"), "# <PairMode> Auto Mode </pairMode># Quitting Debug shell\n");
    EXPECT_NE(log_.text().find("The debug shell's answers are not kept: " + dir_ + "/kalvex/Pellucor/Debug_Logs.txt"),
              std::string::npos)
        << log_.text();
}

TEST_F(DebugShell, UnknownLinesAreEchoedAndWrittenUnchanged)
{
    EXPECT_EQ(run("Signin 100% %s %n\n"), "# unknown: Signin 100% %s %n\n\n# Quitting Debug shell\n");
    EXPECT_EQ(answer(), "unknown:Signin 100% %s %n\n");
}

TEST_F(DebugShell, HelpListsEveryCommand)
{
    const std::string console = run("help\n");
    for (const char* command : {"status", "pairmode", "debug", "encryptIP", "decrypt", "doSSL", "setQoS", "runcom",
                                "signin", "limited", "hold", "resume", "end", "mute", "unmute", "dpad", "stopPBAck",
                                "quit"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(console.find(command), std::string::npos);
    }
    EXPECT_EQ(console.find("unknown"), std::string::npos);
}

TEST_F(DebugShell, ALongLineIsReadInPiecesOfSixtyThreeCharacters)
{
    const std::string long_word(70, 'x');
    const std::string console = run(long_word + "\n");
    EXPECT_EQ(console, "# unknown: " + std::string(63, 'x') + "\n# unknown: xxxxxxx\n\n# Quitting Debug shell\n");
}

TEST_F(DebugShell, QosAndTlsFailuresOutsideASession)
{
    const std::string console = run("setQoS\n4\ndoSSL 127.0.0.1:1\n");
    EXPECT_NE(console.find("QOSTrafficTypeControl           = 5 \n"), std::string::npos);
    EXPECT_NE(console.find("TLS: Error creating TLS connection with 127.0.0.1:1\n"), std::string::npos);
    EXPECT_NE(log_.text().find("DSCP value 4 (0x4) set is Failed"), std::string::npos);
}

// Without the CA file a trial connection fails and says why; the program and the shell go on.
TEST_F(DebugShell, ATlsTrialWithoutTheCaFileLeavesTheProgramRunning)
{
    platform::ui::FakeUi ui;
    test_support::change_config(
        [&](machine_config& m) { std::snprintf(m.app_dir, sizeof m.app_dir, "%s/", dir_.c_str()); });
    g_app_running = 1;
    const std::string console = run("doSSL 127.0.0.1:1\nstatus\n");
    EXPECT_NE(console.find("TLS: Error creating TLS connection with 127.0.0.1:1\n"), std::string::npos);
    EXPECT_NE(console.find("<Status> Device state not initialized </Status>"), std::string::npos) << console;
    EXPECT_NE(log_.text().find("The CA file " + dir_ + "/caCerts/LumbrikCaCerts.pem is missing or unreadable"),
              std::string::npos)
        << log_.text();
    EXPECT_TRUE(ui.boxes().empty());
    EXPECT_EQ(g_app_running.load(), 1u);
    EXPECT_EQ(g_app_exit_status.load(), 0);
}

TEST(DebugShellTarget, TlsTestTargetParsing)
{
    struct Case {
        const char* line;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"doSSL\n", DEBUG_SHELL_TEST_HOST, 5061},
        {"doSSL 10.0.0.7:443\n", "10.0.0.7", 443},
        {"doSSL:8443\n", DEBUG_SHELL_TEST_HOST, 8443},
        {"doSSLphone.local:99999999999999999999\n", "phone.local", std::atoi("999999999999999")},
        {"doSSL x\n", DEBUG_SHELL_TEST_HOST, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const tls_test_target t = parse_tls_test_target(c.line);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
    }
}

TEST_F(DebugShell, RuncomStartsTheSiblingProgramWithItsOutputInTheFile)
{
    // The program's folder holds a stand-in for the sign-in check program.
    const std::string program = dir_ + "/Talkwatch";
    {
        std::ofstream out(program);
        out << "#!/bin/sh\necho checked \"$#\"\necho oops >&2\n";
    }
    chmod(program.c_str(), 0755);
    test_support::change_config(
        [&](machine_config& m) { std::snprintf(m.app_dir, sizeof m.app_dir, "%s", dir_.c_str()); });

    EXPECT_EQ(run("runcom\n"), "# # Quitting Debug shell\n");
    EXPECT_EQ(answer(), "");
    const std::string output = dir_ + "/kalvex/Pellucor/" + SIGN_IN_CHECK_OUTPUT_NAME;
    for (int i = 0; i < 500 && read_file(output).size() < 15; ++i)
        usleep(10000);
    EXPECT_EQ(read_file(output), "checked 0\noops\n");
    // The shell never waits for the program; the test collects it so no other test meets it.
    int status = 0;
    while (waitpid(-1, &status, 0) > 0) {
    }
    EXPECT_NE(log_.text().find("Run_Command: Return value of Create Process = 1 and GetlastError Output =0"),
              std::string::npos);
}

}  // namespace
