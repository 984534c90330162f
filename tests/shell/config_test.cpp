#include "shell/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/config_block.h"
#include "platform/log/log.h"
#include "support/machine_config.h"

namespace {

const char kHeader[] = "Windows Registry Editor Version 5.00\n";
const char kMachineSection[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kalvex\\Pellucor]\n";
const char kUserSection[] = "[HKEY_CURRENT_USER\\SOFTWARE\\Kalvex\\Pellucor]\n";

// Both hives and the user's key folder in a temporary directory, the configuration at its defaults and
// the log captured in a temporary file.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx_config_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        machine_ = dir_ + "/machine.reg";
        user_ = dir_ + "/user.reg";
        for (const char* name : {"KALVEX_MACHINE_REGISTRY", "KALVEX_USER_REGISTRY", "XDG_CONFIG_HOME"}) {
            const char* v = std::getenv(name);
            saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("KALVEX_MACHINE_REGISTRY", machine_.c_str(), 1);
        setenv("KALVEX_USER_REGISTRY", user_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        saved_log_ = g_log_file.exchange(log_);
        saved_level_ = LOG_LEVEL.load();
        reset();
    }
    void TearDown() override
    {
        reset();
        g_log_file = saved_log_;
        LOG_LEVEL = saved_level_;
        std::fclose(log_);
        for (const auto& [name, v] : saved_env_) {
            if (v)
                setenv(name.c_str(), v->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    static void reset()
    {
        set_config_defaults();
        pairing_choices().mode = PAIR_MODE_AUTO;
        std::memset(pairing_choices().code, 0, sizeof pairing_choices().code);
    }
    // The machine hive: `values` under the main key, then the second key with `wrn` when given.
    void machine(const std::string& values, const std::string& wrn = "")
    {
        write(machine_, kHeader + std::string(kMachineSection) + values +
                            (wrn.empty() ? "" : "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kalvex\\Kalvex Virtual USB]\n" + wrn));
    }
    void user(const std::string& values) { write(user_, kHeader + std::string(kUserSection) + values); }
    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void read_config()
    {
        reset();
        DuvoReadConfig();
    }
    std::string log_text()
    {
        std::fflush(log_);
        std::rewind(log_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0)
            out.append(buf, n);
        return out;
    }
    void clear_log()
    {
        std::fflush(log_);
        ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
        std::rewind(log_);
    }
    std::vector<std::string> error_lines()
    {
        std::vector<std::string> out;
        std::istringstream in(log_text());
        for (std::string line; std::getline(in, line);) {
            if (line.find("Kalvex Virtual USB ERR:") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }
    bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

    std::string dir_, machine_, user_;
    FILE* log_ = nullptr;
    FILE* saved_log_ = nullptr;
    uint32_t saved_level_ = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(ConfigTest, ReadsEveryValueAndEchoesWithTheLevelInForce)
{
    machine("\"Path\"=\"/opt/kalvex\"\n"
            "\"ERR_MSGBOX_EN\"=dword:00000000\n"
            "\"NOTIFY_MSG_EN\"=dword:00000000\n"
            "\"SHOW_EXIT\"=dword:00000000\n"
            "\"NOTIFY_ICON_EN\"=dword:00000000\n"
            "\"LOG_LEVEL\"=dword:00000004\n"
            "\"PLAYBACK_MODE_EN\"=dword:00000000\n"
            "\"IP_PAIRING_EN\"=dword:00000000\n"
            "\"PASSCODE_CACHE_EN\"=dword:00000000\n"
            "\"VDI_SESSION_CONTROL_EN\"=dword:00000001\n"
            "\"PLAIN_TCP_EN\"=dword:00000001\n"
            "\"TLS_ADDRESS_CHECK_EN\"=dword:00000000\n",
            "\"WRN_MSGBOX_EN\"=dword:00000000\n");
    user("\"PairMode\"=\"Kiosk\"\n");
    read_config();

    EXPECT_STREQ(config().app_dir, "/opt/kalvex");
    const machine_config& cfg = config();
    for (uint32_t v : {cfg.err_msgbox_en, cfg.wrn_msgbox_en, cfg.notify_msg_en, cfg.show_exit, cfg.notify_icon_en,
                       cfg.playback_mode_en, cfg.ip_pairing_en, cfg.passcode_cache_en})
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(cfg.vdi_session_control_en, 1u);
    EXPECT_EQ(cfg.plain_tcp_en, 1u);
    EXPECT_EQ(cfg.tls_address_check_en, 0u);
    EXPECT_EQ(LOG_LEVEL.load(), 4u);
    EXPECT_EQ(pairing_choices().mode.load(), PAIR_MODE_KIOSK);
    EXPECT_TRUE(error_lines().empty()) << log_text();

    // Values read before LOG_LEVEL were filtered at the default 3; the later ones at 4.
    for (const char* echoed : {"Read from Registry: LOG_LEVEL = 4", "Read from Registry: PLAYBACK_MODE_EN = 0",
                               "Read from Registry: IP_PAIRING_EN = 0", "Read from Registry: PLAIN_TCP_EN = 1",
                               "Read from Registry: TLS_ADDRESS_CHECK_EN = 0"})
        EXPECT_TRUE(logged(echoed)) << echoed;
    for (const char* silent : {"Path", "ERR_MSGBOX_EN", "WRN_MSGBOX_EN", "NOTIFY_MSG_EN", "SHOW_EXIT",
                               "NOTIFY_ICON_EN", "Paircode cache", "VDI Session Control"})
        EXPECT_FALSE(logged(std::string("Read from Registry: ") + silent)) << silent;
}

// An absent value keeps its default, which is no fault: a file without the key says so once per value
// as information; a missing file is named once and no value is told on its own. Neither is an error.
TEST_F(ConfigTest, AbsentMachineValuesLeaveDefaultsWithoutAnError)
{
    user("\"PairMode\"=\"Auto\"\n");
    const char* const names[] = {"Path", "ERR_MSGBOX_EN", "WRN_MSGBOX_EN", "NOTIFY_MSG_EN", "SHOW_EXIT",
                                 "NOTIFY_ICON_EN", "LOG_LEVEL", "PLAYBACK_MODE_EN", "IP_PAIRING_EN",
                                 "Paircode cache", "VDI Session Control", "PLAIN_TCP_EN", "TLS_ADDRESS_CHECK_EN"};
    for (const bool file_exists : {true, false}) {
        SCOPED_TRACE(file_exists ? "a file without the key" : "no file");
        if (file_exists)
            write(machine_, std::string(kHeader) + "[SOFTWARE\\Other]\n");
        else
            std::remove(machine_.c_str());
        clear_log();
        read_config();
        EXPECT_TRUE(error_lines().empty()) << log_text();
        const std::string text = log_text();
        for (const char* name : names) {
            const std::string line = std::string("Kalvex Virtual USB: Error using RegGetValue function for ") + name + ":";
            size_t n = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                ++n;
            EXPECT_EQ(n, file_exists ? 1u : 0u) << name << "\n" << text;
        }
        EXPECT_EQ(logged("no machine settings at " + machine_ + ": every value at its default"), !file_exists);
        EXPECT_STREQ(config().app_dir, "");
        EXPECT_EQ(LOG_LEVEL.load(), 3u);
        const machine_config& cfg = config();
        EXPECT_EQ(cfg.err_msgbox_en + cfg.wrn_msgbox_en + cfg.notify_msg_en + cfg.show_exit + cfg.notify_icon_en +
                      cfg.playback_mode_en,
                  6u);
        EXPECT_EQ(cfg.ip_pairing_en + cfg.vdi_session_control_en + cfg.plain_tcp_en, 0u);
        EXPECT_EQ(cfg.passcode_cache_en, 1u);
        EXPECT_EQ(cfg.tls_address_check_en, 1u);
        EXPECT_EQ(pairing_choices().mode.load(), PAIR_MODE_AUTO);
    }
    // A value of the wrong kind is a fault of the file: an error line.
    machine("\"LOG_LEVEL\"=\"four\"\n");
    clear_log();
    read_config();
    const auto errors = error_lines();
    ASSERT_FALSE(errors.empty()) << log_text();
    EXPECT_NE(errors.back().find("Error using RegGetValue function for LOG_LEVEL: GetLastError = "), std::string::npos)
        << log_text();
}

TEST_F(ConfigTest, PathLongerThan254CharactersIsRefused)
{
    user("");
    for (size_t len : {254u, 255u}) {
        machine("\"Path\"=\"" + std::string(len, 'p') + "\"\n");
        clear_log();
        read_config();
        EXPECT_EQ(std::strlen(config().app_dir), len == 254 ? 254u : 0u);
        EXPECT_EQ(logged("Error using RegGetValue function for Path: GetLastError = 234 res=234"), len == 255);
    }
}

TEST_F(ConfigTest, PairModeFollowsIpPairingAndTheExactText)
{
    struct Case {
        const char* stored;  // the user's "PairMode" line, or null for none
        uint32_t ip_pairing;
        uint32_t mode;
        bool error;
    };
    const Case cases[] = {
        {"\"PairMode\"=\"Auto\"", 0, PAIR_MODE_AUTO, false},
        {"\"PairMode\"=\"Manual\"", 0, PAIR_MODE_MANUAL, false},
        {"\"PairMode\"=\"Kiosk\"", 0, PAIR_MODE_KIOSK, false},
        {"\"PairMode\"=\"manual\"", 0, PAIR_MODE_AUTO, false},
        {"\"PairMode\"=\"Manual \"", 0, PAIR_MODE_AUTO, false},
        {"\"PairMode\"=\"\"", 0, PAIR_MODE_AUTO, false},
        {"\"PairMode\"=\"ManualMode\"", 0, PAIR_MODE_AUTO, true},  // more than 8 characters
        {"\"PairMode\"=dword:00000002", 0, PAIR_MODE_AUTO, true},
        {nullptr, 0, PAIR_MODE_AUTO, true},
        {"\"PairMode\"=\"Auto\"", 1, PAIR_MODE_MANUAL, false},
        {nullptr, 1, PAIR_MODE_MANUAL, false},
    };
    for (const Case& c : cases) {
        machine("\"IP_PAIRING_EN\"=dword:" + std::to_string(c.ip_pairing) + "\n");
        user(c.stored ? std::string(c.stored) + "\n" : "");
        clear_log();
        read_config();
        const std::string what = c.stored ? c.stored : "(none)";
        EXPECT_EQ(pairing_choices().mode.load(), c.mode) << what << " ip=" << c.ip_pairing;
        EXPECT_EQ(logged("Error using RegGetValue function for PairMode: val_size = "), c.error) << what;
    }
}

TEST_F(ConfigTest, CachedPairCodeInEachForm)
{
    // A protected value is what setConfigPairCode stores.
    auto protected_value = [&](const char* code) {
        user("");
        std::strcpy(pairing_choices().code, code);
        setConfigPairCode();
        const std::string text = read(user_);
        return text.substr(text.find("\"Paircode\""));
    };
    struct Case {
        std::string value;  // the user's "Paircode" line(s)
        const char* code;   // what the read leaves in Paircode
    };
    const Case cases[] = {
        {"\"Paircode\"=\"AB12CD34\"\n", "AB12CD34"},
        {"\"Paircode\"=\"A\"\n", "A"},
        {"\"Paircode\"=\"AB12CD345\"\n", ""},
        {"\"Paircode\"=\"\"\n", ""},
        {protected_value("XY34ZW78"), "XY34ZW78"},
        {protected_value(""), ""},
        {"\"Paircode\"=hex:41,42,43\n", ""},  // binary but not protected
        {"\"Paircode\"=dword:00000001\n", ""},
        {"", ""},
    };
    machine("");
    for (const Case& c : cases) {
        user("\"PairMode\"=\"Manual\"\n" + c.value);
        clear_log();
        read_config();
        EXPECT_EQ(pairing_choices().mode.load(), PAIR_MODE_MANUAL);
        EXPECT_STREQ(pairing_choices().code, c.code) << c.value;
        EXPECT_EQ(logged("Error using RegGetValue function for Paircode: val_size = "), c.code[0] == '\0')
            << c.value;
    }
}

TEST_F(ConfigTest, CachedCodeIsErasedUnlessManualWithCacheAndNoIpPairing)
{
    struct Case {
        const char* mode;
        uint32_t cache, ip_pairing;
        bool kept;
    };
    const Case cases[] = {
        {"Manual", 1, 0, true},
        {"Auto", 1, 0, false},
        {"Kiosk", 1, 0, false},
        {"Manual", 0, 0, false},
        {"Auto", 1, 1, false},  // IP pairing forces the manual mode yet erases the code
    };
    for (const Case& c : cases) {
        machine("\"PASSCODE_CACHE_EN\"=dword:" + std::to_string(c.cache) + "\n\"IP_PAIRING_EN\"=dword:" +
                std::to_string(c.ip_pairing) + "\n");
        user(std::string("\"PairMode\"=\"") + c.mode + "\"\n\"Paircode\"=\"AB12CD34\"\n");
        read_config();
        EXPECT_STREQ(pairing_choices().code, c.kept ? "AB12CD34" : "") << c.mode;
        EXPECT_EQ(read(user_).find("\"Paircode\"=\"AB12CD34\"") != std::string::npos, c.kept) << c.mode;
        EXPECT_EQ(read(user_).find("\"Paircode\"=\"\"\n") != std::string::npos, !c.kept) << c.mode;
    }
}

TEST_F(ConfigTest, WritesStoreTheModeAndTheProtectedCode)
{
    machine("");
    user("; kept\n\"PairMode\"=\"Manual\"\n\"Paircode\"=\"AB12CD34\"\n");
    read_config();
    ASSERT_STREQ(pairing_choices().code, "AB12CD34");  // an older plain code is used as it stands

    // The next code is stored protected, never as text.
    std::strcpy(pairing_choices().code, "NEWCODE1");
    setConfigPairCode();
    const std::string text = read(user_);
    EXPECT_EQ(text.find("NEWCODE1"), std::string::npos);
    EXPECT_NE(text.find("\"Paircode\"=hex:01,"), std::string::npos) << text;
    EXPECT_NE(text.find("; kept\n"), std::string::npos);
    read_config();
    EXPECT_STREQ(pairing_choices().code, "NEWCODE1");

    struct ModeCase {
        uint32_t mode;
        const char* stored;
    };
    for (const ModeCase& c : {ModeCase{PAIR_MODE_MANUAL, "Manual"}, ModeCase{PAIR_MODE_AUTO, "Auto"},
                              ModeCase{PAIR_MODE_KIOSK, "Auto"}}) {
        pairing_choices().mode = c.mode;
        setConfigPairMode();
        EXPECT_NE(read(user_).find(std::string("\"PairMode\"=\"") + c.stored + "\"\n"), std::string::npos) << c.mode;
    }

    // With the cache off nothing is stored.
    const std::string before = read(user_);
    test_support::change_config([&](machine_config& m) { m.passcode_cache_en = 0; });
    std::strcpy(pairing_choices().code, "OTHER123");
    setConfigPairCode();
    EXPECT_EQ(read(user_), before);

    EXPECT_EQ(clearConfigPairCode(), 0);
    EXPECT_STREQ(pairing_choices().code, "");
    EXPECT_NE(read(user_).find("\"Paircode\"=\"\"\n"), std::string::npos);
    for (const std::string& e : error_lines())
        EXPECT_NE(e.find("RegGetValue"), std::string::npos) << e;  // only the missing machine values
}

TEST_F(ConfigTest, WritesFailWithoutTheUserKeyAndNeverCreateIt)
{
    machine("");
    for (bool file_exists : {true, false}) {
        if (file_exists)
            write(user_, std::string(kHeader) + "[HKEY_CURRENT_USER\\SOFTWARE\\Kalvex]\n");
        else
            std::remove(user_.c_str());
        const std::string before = file_exists ? read(user_) : "";
        clear_log();
        pairing_choices().mode = PAIR_MODE_MANUAL;
        setConfigPairMode();
        std::strcpy(pairing_choices().code, "AB12CD34");
        setConfigPairCode();
        EXPECT_STREQ(pairing_choices().code, "AB12CD34");
        EXPECT_EQ(clearConfigPairCode(), -1);
        EXPECT_STREQ(pairing_choices().code, "");  // emptied in memory all the same
        const auto errors = error_lines();
        ASSERT_EQ(errors.size(), 3u) << log_text();
        for (const std::string& e : errors)
            EXPECT_NE(e.find("Error using RegOpenKeyEx function for hKey: GetLastError = 2 res=2"), std::string::npos);
        struct stat st {};
        EXPECT_EQ(stat(user_.c_str(), &st) == 0, file_exists);
        if (file_exists) {
            EXPECT_EQ(read(user_), before);
        }
    }
}

TEST_F(ConfigTest, ThePairCodeNeverReachesTheLog)
{
    machine("\"LOG_LEVEL\"=dword:00000db9\n\"PASSCODE_CACHE_EN\"=dword:00000001\n");
    user("\"PairMode\"=\"Manual\"\n\"Paircode\"=\"PLAIN123\"\n");
    read_config();
    ASSERT_STREQ(pairing_choices().code, "PLAIN123");
    ASSERT_EQ(LOG_LEVEL.load(), DUVO_DBG_FULL);
    std::strcpy(pairing_choices().code, "SECRET45");
    setConfigPairCode();
    read_config();
    ASSERT_STREQ(pairing_choices().code, "SECRET45");
    log_config_summary();
    EXPECT_EQ(clearConfigPairCode(), 0);

    const std::string log = log_text();
    EXPECT_NE(log.find("Read from Registry: Paircode cache = 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalidated Paircode"), std::string::npos) << log;
    for (const char* code : {"PLAIN123", "SECRET45"})
        EXPECT_EQ(log.find(code), std::string::npos) << code;
}

TEST_F(ConfigTest, SummaryLines)
{
    struct Case {
        uint32_t playback, ip_pairing, mode, level;
        std::string expected;
    };
    const std::string rule = std::string(62, '-') + "\n";
    const Case cases[] = {
        {1, 0, PAIR_MODE_AUTO, 3,
         "Configs: Errors (1) Warnings (0) NI_Icons (1) NI_Msg (1)\n"
         "Configs: Playback (1) Log ( 3) Limit (20) IPP (0) exit (1)\n"
         "Configs: PairMode (Auto:1) Passcode cache (1) vdiSessionControlEnabled (0)\n"
         "Configs: Path () PlainTCP (0) TLSAddressCheck (1)\n" +
             rule},
        {0, 1, 7, 12,
         "Configs: Errors (1) Warnings (0) NI_Icons (1) NI_Msg (1)\n"
         "Configs: Playback (0) Log (12) Limit (20) IPP (1) exit (1)\n"
         "Configs: PairMode (Invalid:7) Passcode cache (1) vdiSessionControlEnabled (0)\n"
         "Configs: Path () PlainTCP (0) TLSAddressCheck (1)\n" +
             rule},
    };
    for (const Case& c : cases) {
        reset();
        test_support::change_config([&](machine_config& m) { m.wrn_msgbox_en = 0; });
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = c.playback; });
        test_support::change_config([&](machine_config& m) { m.ip_pairing_en = c.ip_pairing; });
        pairing_choices().mode = c.mode;
        LOG_LEVEL = c.level;
        clear_log();
        log_config_summary();
        const std::string log = log_text();
        EXPECT_EQ(log.substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(log.find("*** Audio Re-route Mode is enabled ***") != std::string::npos, c.playback == 0);
        EXPECT_EQ(log.find("*** IP Pairing Mode is enabled ***") != std::string::npos, c.ip_pairing != 0);
        EXPECT_EQ(log.find("PLAIN_TCP_EN"), std::string::npos);
        EXPECT_EQ(log.find("TLS_ADDRESS_CHECK_EN"), std::string::npos);
    }
    // A link check turned off is said at every start.
    reset();
    test_support::change_config([&](machine_config& m) { m.plain_tcp_en = 1; });
    test_support::change_config([&](machine_config& m) { m.tls_address_check_en = 0; });
    test_support::change_config([&](machine_config& m) { std::strcpy(m.app_dir, "/etc/kalvex/"); });
    clear_log();
    log_config_summary();
    EXPECT_TRUE(logged("Configs: Path (/etc/kalvex/) PlainTCP (1) TLSAddressCheck (0)\n")) << log_text();
    EXPECT_TRUE(logged("*** Plain TCP phones are linked beside the CA file (PLAIN_TCP_EN) ***")) << log_text();
    EXPECT_TRUE(logged("*** The phone's certificate is not checked for its address (TLS_ADDRESS_CHECK_EN) ***"));
    EXPECT_STREQ(pair_mode_name(PAIR_MODE_MANUAL), "Manual");
    EXPECT_STREQ(pair_mode_name(PAIR_MODE_KIOSK), "Kiosk");
}

}  // namespace
