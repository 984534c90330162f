#include "platform/fs/app_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets the three variables the lookup reads for one case and puts the old values back afterwards.
class EnvGuard {
public:
    EnvGuard()
    {
        for (int i = 0; i < 3; ++i) {
            const char* v = std::getenv(kNames[i]);
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    ~EnvGuard()
    {
        for (int i = 0; i < 3; ++i)
            set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    static void set(const char* name, const char* value)
    {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    static constexpr const char* kNames[3] = {"LOCALAPPDATA", "XDG_STATE_HOME", "HOME"};

private:
    std::optional<std::string> saved_[3];
};

TEST(LocalAppDataFolder, ChoosesTheFirstUsableVariable)
{
    struct Case {
        const char* local;
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/data/app", "/state", "/home/u", "/data/app"},
        {nullptr, "/state", "/home/u", "/state"},
        {"", "/state", "/home/u", "/state"},          // empty counts as unset
        {nullptr, nullptr, "/home/u", "/home/u/.local/state"},
        {nullptr, "", "/home/u", "/home/u/.local/state"},
        {nullptr, "rel/state", "/home/u", "/home/u/.local/state"},  // a relative state folder is invalid
        {nullptr, nullptr, nullptr, std::nullopt},
        {nullptr, "rel", "", std::nullopt},
    };
    EnvGuard guard;
    for (const Case& c : cases) {
        EnvGuard::set("LOCALAPPDATA", c.local);
        EnvGuard::set("XDG_STATE_HOME", c.xdg);
        EnvGuard::set("HOME", c.home);
        EXPECT_EQ(platform::fs::local_app_data_folder(), c.expected)
            << "LOCALAPPDATA=" << (c.local ? c.local : "(unset)") << " XDG_STATE_HOME=" << (c.xdg ? c.xdg : "(unset)")
            << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
