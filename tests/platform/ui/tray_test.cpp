/*
 * Checks the tray icon's record and how changes to it reach the shell. tray_apply edits one record
 * shared by the whole process, cuts texts that are too long and passes the result on with an add,
 * modify or remove, and its return value says whether the shell accepted that. The fake shell
 * keeps track of whether the icon is present and logs each request with its record. Without a
 * fake, balloon text goes to standard error. The record outlives a single test, so the tests start
 * by resetting it.
 */
#include "platform/ui/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/fake_ui.h"
#include "platform/ui/message_queue.h"

using namespace platform::ui;

namespace {

class Tray : public ::testing::Test {
protected:
    void SetUp() override
    {
        tray_edit([](TrayRecord& r) { r = TrayRecord{}; });
    }
    FakeUi ui;
};

// Writer n's state: every field names n, so a mixed record shows.
void set_state(TrayRecord& r, uint32_t n)
{
    r.icon = n;
    r.tip = "tip " + std::to_string(n);
    r.balloon_text = "balloon " + std::to_string(n);
    r.balloon_title = "title " + std::to_string(n);
}

bool consistent(const TrayRecord& r)
{
    // The expected texts are rebuilt from the icon number, so a record with icon 2 and "tip 5" is
    // found to mix two writers.
    const std::string n = std::to_string(r.icon);
    return r.tip == "tip " + n && r.balloon_text == "balloon " + n && r.balloon_title == "title " + n;
}

TEST_F(Tray, WritersOnSeveralThreadsNeverTearTheRecord)
{
    // The add does two jobs: the later modifies are accepted only once the icon is present, and
    // the reader starts from a matching state 0. A blank record would count as torn, since icon 0
    // needs "tip 0".
    ASSERT_TRUE(tray_apply(TrayOp::add, [](TrayRecord& r) { set_state(r, 0); }));
    constexpr uint32_t kWriters = 6;
    constexpr int kEach = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> torn_reads{0};
    std::thread reader([&] {
        // The reader copies the record as often as it can while the writers run, so an edit
        // visible halfway would be counted.
        while (!stop)
            if (!consistent(tray_record()))
                ++torn_reads;
    });
    std::vector<std::thread> writers;
    for (uint32_t w = 1; w <= kWriters; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < kEach; ++i)
                tray_apply(TrayOp::modify, [&](TrayRecord& r) { set_state(r, w); });
        });
    for (auto& t : writers)
        t.join();
    stop = true;
    reader.join();

    EXPECT_EQ(torn_reads, 0);
    const auto events = ui.tray_events();
    // One add plus 6 writers with 300 changes each make 1801 events, so no change was lost or
    // merged with another.
    ASSERT_EQ(events.size(), 1 + kWriters * kEach);
    for (const auto& e : events) {
        EXPECT_TRUE(e.accepted);
        // The shell's copy is checked as well: an edit and the notification it causes must not be
        // split by another writer.
        EXPECT_TRUE(consistent(e.record)) << e.record.tip << " / " << e.record.balloon_text;
    }
    EXPECT_TRUE(consistent(tray_record()));
}

TEST_F(Tray, ShellAcceptsOnlyChangesThatFitTheIconsPresence)
{
    struct Step {
        TrayOp op;
        bool accepted;
    };
    // The steps build on each other, because the shell remembers from one to the next whether the
    // icon is there. A refused step leaves that state alone: the second add fails, yet the modify
    // after it is accepted.
    const Step steps[] = {
        {TrayOp::modify, false},  // nothing to change yet
        {TrayOp::remove, false},
        {TrayOp::add, true},
        {TrayOp::add, false},     // already there (a settings change re-adds it this way)
        {TrayOp::modify, true},
        {TrayOp::remove, true},
        {TrayOp::modify, false},
    };
    for (const Step& s : steps)
        EXPECT_EQ(tray_apply(s.op), s.accepted) << static_cast<int>(s.op);
}

Window g_tray_window;
uint32_t g_taskbar_msg = 0;

intptr_t readd_proc(Window, uint32_t msg, uintptr_t, intptr_t)
{
    // The id is handed out at run time by register_message, so it is compared with a variable and
    // cannot be a switch constant. Clearing the balloon text brings the icon back without showing
    // the old balloon again; the tip stays, because the edit starts from the current record.
    if (msg == g_taskbar_msg)
        tray_apply(TrayOp::add, [](TrayRecord& r) { r.balloon_text.clear(); });
    return 0;
}

TEST_F(Tray, RestartedTaskbarAnnouncesItselfAndTheIconComesBack)
{
    g_taskbar_msg = register_message("TaskbarCreated");
    g_tray_window = create_window(readd_proc, "main");
    tray_apply(TrayOp::add, [](TrayRecord& r) {
        r.window = g_tray_window;
        r.tip = "Paired";
        r.balloon_text = "Paired";
    });
    // The restart drops the icon and queues the registered message for the window in the record.
    // Nothing comes back until that message is dispatched.
    ui.restart_taskbar();
    EXPECT_FALSE(ui.tray_shown());
    Message m;
    ASSERT_TRUE(peek_message(m));
    EXPECT_EQ(m.id, g_taskbar_msg);
    dispatch_message(m);
    EXPECT_TRUE(ui.tray_shown());
    const auto last = ui.tray_events().back();
    EXPECT_EQ(last.op, TrayOp::add);
    EXPECT_EQ(last.record.tip, "Paired");
    EXPECT_EQ(last.record.balloon_text, "");
    destroy_window(g_tray_window);
}

TEST_F(Tray, LongTextsAreCutToTheShellsLimitsAtACharacterBoundary)
{
    tray_apply(TrayOp::add, [](TrayRecord& r) {
        // The character fills bytes 127 and 128, so a cut at 127 would leave half of it. The cut
        // moves back to 126 bytes, and the tail is dropped too.
        r.tip = std::string(126, 'a') + "\xC3\xA9" + "tail";  // a two-byte character across the limit
        r.balloon_text = std::string(300, 'b');
        r.balloon_title = std::string(100, 'c');
    });
    const TrayRecord r = tray_record();
    EXPECT_EQ(r.tip, std::string(126, 'a'));
    EXPECT_EQ(r.balloon_text.size(), kTrayBalloonTextMax);
    EXPECT_EQ(r.balloon_title.size(), kTrayBalloonTitleMax);
    EXPECT_EQ(ui.tray_events().back().record.tip, r.tip) << "the shell got the cut text too";
    EXPECT_EQ(cut_utf8("short", 127), "short");
}

}  // namespace

namespace {

TEST(HeadlessTray, BalloonGoesToStandardError)
{
    tray_edit([](TrayRecord& r) { r = TrayRecord{}; });
    ::testing::internal::CaptureStderr();
    const bool added = tray_apply(TrayOp::add, [](TrayRecord& r) {
        r.tip = "Kalvex Virtual USB - Not Paired";
        r.balloon_title = "Kalvex Virtual USB";
    });
    const bool modified = tray_apply(TrayOp::modify, [](TrayRecord& r) { r.balloon_text = "Paired"; });
    const bool removed = tray_apply(TrayOp::remove);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(added);
    EXPECT_TRUE(modified);
    EXPECT_TRUE(removed);
    // The add carries a title and a tip but no balloon text, and the remove prints nothing either,
    // so one line from the modify is the entire output.
    EXPECT_EQ(err, "Kalvex Virtual USB: Paired\n") << "only a change with balloon text shows one";
}

}  // namespace
