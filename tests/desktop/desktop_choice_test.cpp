// The lines about which desktop the program runs on: made before the log is opened, they reach it
// once it is (and a display that cannot be reached is also said on standard error).
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/ui/desktop.h"
#include "support/log_capture.h"

namespace {

// Sets or unsets a variable for the scope and puts it back afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DesktopChoice, LinesMadeBeforeTheLogReachItAndLaterOnesGoStraightIn)
{
    test_support::LogCapture log(DUVO_DBG_WRN);
    // The desktop was chosen and started before any test ran, with no log open.
    platform::ui::log_desktop_choice();
    EXPECT_EQ(log.count("Desktop: " + QGuiApplication::platformName().toStdString()), 1u) << log.text();

    log.clear();
    {
        const ScopedVariable wayland("WAYLAND_DISPLAY", nullptr);
        const ScopedVariable display("DISPLAY", ":97");  // no such server here
        const ScopedVariable ui("KALVEX_UI", nullptr);
        EXPECT_FALSE(platform::ui::desktop_wanted());
    }
    EXPECT_TRUE(log.has("DISPLAY=:97 cannot be reached: running without the desktop")) << log.text();
}

}  // namespace
