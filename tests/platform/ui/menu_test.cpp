/*
 * Pops up a sample menu through a scripted fake and checks what reaches the owner window. A
 * choosable item makes track_popup_menu return true and puts a kMsgCommand message on the test
 * thread's queue, with the command id packed in wparam. A grayed item, a label, a submenu title or
 * an unknown text posts nothing and is noted as refused. posted_command takes at most one message
 * off the queue after each popup, so a command from one case does not leak into the next. With no
 * fake in place the popup chooses nothing.
 */
#include "platform/ui/menu.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"

using namespace platform::ui;

namespace {

intptr_t quiet_proc(Window, uint32_t, uintptr_t, intptr_t) { return 0; }

Menu sample_menu()
{
    Menu status;
    status.add_label("Paired").add_separator().add_label("10.0.0.5", true);
    Menu advanced;
    advanced.add_command(0x8100, "Deep");
    Menu m;
    m.add_command(0x8001, "About")
        .add_label("Pairing...")
        .add_command(0x8004, "Web UI", true)
        .add_submenu("Connection Status", std::move(status))
        .add_submenu("Advanced", std::move(advanced))
        .add_separator()
        .add_command(0x8002, "Exit");
    return m;
}

// The command the owner received, if any.
std::optional<uint16_t> posted_command()
{
    Message m;
    if (!peek_message(m) || m.id != kMsgCommand)
        return std::nullopt;
    return command_id(m.wparam);
}

TEST(PopupMenu, ChosenItemReachesTheOwnerAsACommand)
{
    FakeUi ui;
    const Window owner = create_window(quiet_proc, "owner");
    struct Case {
        const char* pick;
        std::optional<uint16_t> command;
        bool refused;
    };
    const Case cases[] = {
        {"Exit", 0x8002, false},
        {"Deep", 0x8100, false},              // inside a submenu
        {"Web UI", std::nullopt, true},       // grayed
        {"Pairing...", std::nullopt, true},   // a label has no command
        {"Connection Status", std::nullopt, true},
        {"10.0.0.5", std::nullopt, true},
        {"Nowhere", std::nullopt, true},
        {"", std::nullopt, false},            // dismissed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pick);
        // The refused list keeps growing during the test, so each case compares with the count
        // before it: "Web UI" takes it from 0 to 1, while "Exit" leaves it as it was.
        const size_t refused_before = ui.refused().size();
        ui.choose_menu(c.pick);
        EXPECT_EQ(track_popup_menu(sample_menu(), owner), c.command.has_value());
        EXPECT_EQ(posted_command(), c.command);
        EXPECT_EQ(ui.refused().size(), refused_before + (c.refused ? 1 : 0));
    }
    EXPECT_FALSE(track_popup_menu(sample_menu(), owner)) << "no choice scripted";
    const auto menus = ui.menus();
    // The eight cases and the unscripted popup make nine, so a menu is recorded even when nothing
    // was chosen from it.
    ASSERT_EQ(menus.size(), std::size(cases) + 1);
    EXPECT_EQ(menus[0].owner, owner);
    EXPECT_EQ(menus[0].menu.items.size(), 7u);
    destroy_window(owner);
}

TEST(PopupMenu, ChoiceOfAGrayedSubmenusItemIsDropped)
{
    Menu sub;
    sub.add_command(0x8200, "Inner");
    Menu m;
    m.add_submenu("Closed", std::move(sub));
    // The inner command is itself enabled, so can_choose(0x8200) can only be false because the
    // search stops at the grayed parent.
    m.items.back().grayed = true;
    EXPECT_FALSE(m.can_choose(0x8200));
    EXPECT_TRUE(sample_menu().can_choose(0x8100));
    EXPECT_FALSE(sample_menu().can_choose(0x8004));
}

TEST(PopupMenu, HeadlessChoosesNothing)
{
    const Window owner = create_window(quiet_proc, "owner");
    EXPECT_FALSE(track_popup_menu(sample_menu(), owner));
    EXPECT_EQ(posted_command(), std::nullopt);
    destroy_window(owner);
}

}  // namespace
