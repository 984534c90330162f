#include "shell/ui_notice_sink.h"

#include <gtest/gtest.h>

#include "platform/ui/fake_ui.h"
#include "usbdev/ui_notices.h"

namespace ui = platform::ui;

namespace {

// Restores whatever sink and reader were installed before the test.
class UiNotices : public ::testing::Test {
protected:
    ~UiNotices() override
    {
        g_ui_notice_sink = sink_;
        g_ui_tray_reader = reader_;
    }

    ui::FakeUi ui_;

private:
    ui_notice_sink sink_ = g_ui_notice_sink.load();
    ui_tray_reader reader_ = g_ui_tray_reader.load();
};

// A lower layer run without the shell (a tool, a test of its own) goes on and shows nothing.
TEST_F(UiNotices, WithoutTheShellNothingIsShownAndNothingFails)
{
    g_ui_notice_sink = nullptr;
    g_ui_tray_reader = nullptr;

    EXPECT_FALSE(tell_ui(ui_notice::error_box, {.text = "text", .caption = "caption"}));
    EXPECT_FALSE(tell_ui(ui_notice::tray_state, {.icon = 133, .text = "tip"}));
    EXPECT_FALSE(tell_ui(ui_notice::no_speaker));
    EXPECT_TRUE(ui_.boxes().empty());
    EXPECT_TRUE(ui_.tray_events().empty());

    const tray_shown shown = shown_tray();
    EXPECT_EQ(shown.icon, 0u);
    EXPECT_EQ(shown.tip, "");
}

TEST_F(UiNotices, EachBoxNoticeShowsAnOkBoxWithItsIcon)
{
    install_ui_notices();
    const struct {
        ui_notice notice;
        ui::MbIcon icon;
    } cases[] = {
        {ui_notice::error_box, ui::MbIcon::error},
        {ui_notice::information_box, ui::MbIcon::information},
        {ui_notice::warning_box, ui::MbIcon::warning},
    };
    for (const auto& c : cases) {
        ui_.answer(ui::MbAnswer::ok);
        EXPECT_TRUE(tell_ui(c.notice, {.text = "the text", .caption = "the caption"}));
        const auto boxes = ui_.boxes();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().box.text, "the text");
        EXPECT_EQ(boxes.back().box.caption, "the caption");
        EXPECT_EQ(boxes.back().box.icon, c.icon) << ui::icon_name(c.icon);
        EXPECT_EQ(boxes.back().box.buttons, ui::MbButtons::ok);
    }
}

}  // namespace
