// The settings files the package installs: the machine's (packaging/machine.reg), from which the tray
// program reads every value at its built-in default and which holds no value the program would not
// read, and the example of a user's (packaging/user.reg), which takes the pairing choices.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include "common/config_block.h"
#include "platform/log/log.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "shell/config.h"
#include "support/log_capture.h"
#include "support/machine_config.h"

namespace reg = platform::registry;

namespace {

constexpr uint32_t kUnread = 0xA5A5A5A5u;  // what a value the file lacks would leave behind

std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::set<std::string> value_names(const reg::RegFile& f, std::string_view key)
{
    std::set<std::string> names;
    const auto it = f.keys.find(reg::fold_key(key));
    if (it != f.keys.end())
        for (const auto& [name, value] : it->second.values)
            names.insert(name);
    return names;
}

TEST(SampleMachineSettings, EveryValueIsReadAtItsDefault)
{
    setenv("KALVEX_MACHINE_REGISTRY", KX_SAMPLE_MACHINE_REG, 1);
    setenv("KALVEX_USER_REGISTRY", "/nonexistent/kalvex/user.reg", 1);
    const test_support::LogCapture log(LOG_LEVEL.load());

    set_config_defaults();
    struct Value {
        const char* name;
        uint32_t machine_config::*var;
    };
    const Value values[] = {
        {"ERR_MSGBOX_EN", &machine_config::err_msgbox_en},
        {"WRN_MSGBOX_EN", &machine_config::wrn_msgbox_en},
        {"NOTIFY_MSG_EN", &machine_config::notify_msg_en},
        {"SHOW_EXIT", &machine_config::show_exit},
        {"NOTIFY_ICON_EN", &machine_config::notify_icon_en},
        {"PLAYBACK_MODE_EN", &machine_config::playback_mode_en},
        {"IP_PAIRING_EN", &machine_config::ip_pairing_en},
        {"PASSCODE_CACHE_EN", &machine_config::passcode_cache_en},
        {"VDI_SESSION_CONTROL_EN", &machine_config::vdi_session_control_en},
        {"PLAIN_TCP_EN", &machine_config::plain_tcp_en},
        {"TLS_ADDRESS_CHECK_EN", &machine_config::tls_address_check_en},
    };
    const machine_config defaults = config();
    test_support::change_config([&](machine_config& m) {
        for (const Value& v : values)
            m.*v.var = kUnread;
    });
    const uint32_t default_level = LOG_LEVEL.load();
    const uint32_t default_limit = config().log_flush_limit_mb;
    LOG_LEVEL = kUnread;

    DuvoReadConfig();
    for (const Value& v : values)
        EXPECT_EQ(config().*v.var, defaults.*v.var) << v.name;
    EXPECT_EQ(LOG_LEVEL.load(), default_level);
    EXPECT_STREQ(config().app_dir, "/etc/kalvex/");
    // The log opening reads this one.
    uint32_t limit = kUnread;
    EXPECT_EQ(reg::get_dword(reg::Hive::machine, kConfigMachineKey, "LOG_FLUSH_LIMIT_IN_MB", &limit),
              platform::kErrSuccess);
    EXPECT_EQ(limit, default_limit);

    // Nothing else: a misspelt name would be read by nobody.
    const reg::RegFile f = reg::parse_reg(read_file(KX_SAMPLE_MACHINE_REG), reg::Hive::machine);
    EXPECT_EQ(f.bad_count, 0u) << (f.bad_lines.empty() ? "" : f.bad_lines[0].reason);
    EXPECT_EQ(value_names(f, kConfigMachineKey),
              (std::set<std::string>{"path", "err_msgbox_en", "notify_msg_en", "show_exit", "notify_icon_en",
                                     "log_level", "log_flush_limit_in_mb", "playback_mode_en", "ip_pairing_en",
                                     "passcode_cache_en", "vdi_session_control_en", "plain_tcp_en",
                                     "tls_address_check_en"}));
    EXPECT_EQ(value_names(f, kConfigMachineVusbKey), std::set<std::string>{"wrn_msgbox_en"});

    set_config_defaults();
    unsetenv("KALVEX_MACHINE_REGISTRY");
    unsetenv("KALVEX_USER_REGISTRY");
}

TEST(SampleUserSettings, TakesThePairingChoices)
{
    char dir[] = "/tmp/kx_user_reg_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/user.reg";
    std::ofstream(path, std::ios::binary) << read_file(KX_SAMPLE_USER_REG);
    setenv("KALVEX_USER_REGISTRY", path.c_str(), 1);
    setenv("KALVEX_MACHINE_REGISTRY", "/nonexistent/kalvex/machine.reg", 1);
    const test_support::LogCapture log(LOG_LEVEL.load());
    set_config_defaults();

    pairing_choices().mode = PAIR_MODE_KIOSK;
    getConfigPairMode();
    EXPECT_EQ(pairing_choices().mode.load(), static_cast<uint32_t>(PAIR_MODE_AUTO));
    pairing_choices().mode = PAIR_MODE_MANUAL;
    setConfigPairMode();
    pairing_choices().mode = PAIR_MODE_AUTO;
    getConfigPairMode();
    EXPECT_EQ(pairing_choices().mode.load(), static_cast<uint32_t>(PAIR_MODE_MANUAL));

    pairing_choices().mode = PAIR_MODE_AUTO;
    unsetenv("KALVEX_USER_REGISTRY");
    unsetenv("KALVEX_MACHINE_REGISTRY");
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
