/*
 * Checks how a message box gets its answer when no person is there to click. With a FakeUi alive
 * the answer comes from a script that is used up in order, and an empty script dismisses the box.
 * Without one, the answer comes from an environment variable, and the box is written to standard
 * error and the log. In both cases the answer is one that the box's own buttons offer, a rule that
 * fitting_answer is also tested for directly.
 */
#include "platform/ui/message_box.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/log/log.h"
#include "platform/ui/fake_ui.h"
#include "platform/ui/headless_backend.h"
#include "platform/ui/message_queue.h"

using namespace platform::ui;

namespace {

MessageBoxSpec confirm_box()
{
    return MessageBoxSpec{"Do you want to really exit?", "Kalvex Virtual USB", MbIcon::warning,
                          MbButtons::yes_no, true};
}

TEST(MessageBoxFake, AnswersFromTheScriptThenDismisses)
{
    FakeUi ui;
    ui.answer(MbAnswer::yes);
    ui.answer(MbAnswer::no);
    EXPECT_EQ(message_box(confirm_box()), MbAnswer::yes);
    EXPECT_EQ(message_box(confirm_box()), MbAnswer::no);
    EXPECT_EQ(message_box(confirm_box()), MbAnswer::no) << "empty script: the box is dismissed";
    // A spec with only text and caption relies on the defaults: the record checked below shows the
    // information icon and no topmost flag, and dismissing the box gives ok.
    EXPECT_EQ(message_box({"Gone", "Pellucor"}), MbAnswer::ok);

    const auto boxes = ui.boxes();
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].box.text, "Do you want to really exit?");
    EXPECT_EQ(boxes[0].box.caption, "Kalvex Virtual USB");
    EXPECT_EQ(boxes[0].box.icon, MbIcon::warning);
    EXPECT_EQ(boxes[0].box.buttons, MbButtons::yes_no);
    EXPECT_TRUE(boxes[0].box.topmost);
    EXPECT_EQ(boxes[0].answer, MbAnswer::yes);
    EXPECT_EQ(boxes[3].box.icon, MbIcon::information);
    EXPECT_FALSE(boxes[3].box.topmost);
    EXPECT_TRUE(ui.refused().empty());
}

TEST(MessageBoxFake, AnswerTheBoxDoesNotOfferIsRefused)
{
    FakeUi ui;
    ui.answer(MbAnswer::retry);
    // Retry is not a button of an OK/Cancel box, so the scripted answer is not handed out: the
    // caller gets cancel, as for a dismissed box, and the refusal is noted with the name of the
    // answer.
    EXPECT_EQ(message_box({"Note", "Pellucor", MbIcon::information, MbButtons::ok_cancel}), MbAnswer::cancel);
    ASSERT_EQ(ui.refused().size(), 1u);
    EXPECT_NE(ui.refused()[0].find("Retry"), std::string::npos);
}

int g_box_prompts = 0;

// While the first box is open, a second request arrives and asks again.
intptr_t prompting_proc(Window, uint32_t msg, uintptr_t, intptr_t)
{
    if (msg == kMsgApp) {
        ++g_box_prompts;
        message_box(confirm_box());
    }
    return 0;
}

TEST(MessageBoxFake, OpenBoxKeepsTheThreadsWindowsServed)
{
    FakeUi ui;
    g_box_prompts = 0;
    const Window w = create_window(prompting_proc, "main");
    // The message is only queued here. prompting_proc runs later, from inside the message_box call
    // below, because the open box serves the thread's queue.
    post_message(w, kMsgApp, 0, 0);
    ui.answer(MbAnswer::yes, true);
    EXPECT_EQ(message_box(confirm_box()), MbAnswer::yes);
    // The handler ran once, before the outer call returned. Its own box found the script already
    // empty and so got no, while the outer box kept its yes.
    EXPECT_EQ(g_box_prompts, 1);
    const auto boxes = ui.boxes();
    ASSERT_EQ(boxes.size(), 2u) << "the inner box was shown while the outer one was open";
    EXPECT_EQ(boxes[0].answer, MbAnswer::yes);
    EXPECT_EQ(boxes[1].answer, MbAnswer::no);
    destroy_window(w);
}

// An answer the box lacks is turned into the button of the same sense: yes on a Retry/Cancel box
// becomes retry, and no becomes cancel. Retry counts as agreement, so an OK/Cancel box turns it
// into ok. A box with a single button answers ok even to no.
TEST(MessageBoxAnswers, FittingAnswerTakesTheBoxsOwnTerms)
{
    struct Case {
        MbButtons buttons;
        MbAnswer wanted;
        MbAnswer got;
    };
    const Case cases[] = {
        {MbButtons::ok, MbAnswer::yes, MbAnswer::ok},
        {MbButtons::ok, MbAnswer::no, MbAnswer::ok},
        {MbButtons::ok_cancel, MbAnswer::no, MbAnswer::cancel},
        {MbButtons::ok_cancel, MbAnswer::retry, MbAnswer::ok},
        {MbButtons::yes_no, MbAnswer::ok, MbAnswer::yes},
        {MbButtons::yes_no, MbAnswer::cancel, MbAnswer::no},
        {MbButtons::retry_cancel, MbAnswer::yes, MbAnswer::retry},
        {MbButtons::retry_cancel, MbAnswer::no, MbAnswer::cancel},
        {MbButtons::retry_cancel, MbAnswer::retry, MbAnswer::retry},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fitting_answer(c.buttons, c.wanted), c.got)
            << static_cast<int>(c.buttons) << " " << answer_name(c.wanted);
}

// Restores the environment variable and the log after a test.
class HeadlessBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* v = std::getenv(kDefaultAnswerVariable))
            saved_ = v;
        log_ = std::tmpfile();
        // The assertion leaves SetUp before the log is redirected, so the logger is never given a
        // null file here.
        ASSERT_NE(log_, nullptr);
        // exchange swaps in the temporary file and returns the old one in a single step, so the
        // previous target is kept for TearDown.
        saved_log_ = g_log_file.exchange(log_);
        saved_level_ = LOG_LEVEL.exchange(DUVO_DBG_ERR);
    }
    void TearDown() override
    {
        // An empty saved_ means the variable was not set before the test, which differs from being
        // set to an empty text, so it is removed again in that case.
        if (saved_)
            setenv(kDefaultAnswerVariable, saved_->c_str(), 1);
        else
            unsetenv(kDefaultAnswerVariable);
        // The logger is pointed back to its old file before the temporary one is closed, otherwise
        // a later log line would go to a closed FILE.
        g_log_file = saved_log_;
        LOG_LEVEL = saved_level_;
        std::fclose(log_);
    }
    std::string log_text()
    {
        // Reading a stream right after writing to it needs a flush or a repositioning in between.
        // The rewind also makes the text start at the first line logged in the test.
        std::fflush(log_);
        std::rewind(log_);
        std::string out;
        char buf[1024];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0)
            out.append(buf, n);
        return out;
    }
    std::optional<std::string> saved_;
    FILE* log_ = nullptr;
    FILE* saved_log_ = nullptr;
    uint32_t saved_level_ = 0;
};

TEST_F(HeadlessBox, WritesTheBoxToStandardErrorAndTheLogWithTheConfiguredAnswer)
{
    struct Case {
        const char* configured;  // nullptr: unset
        MbButtons buttons;
        MbAnswer answer;
    };
    // Letter case in the variable does not matter. A word that names no answer, such as "maybe",
    // gives the same result as an unset variable: cancel for OK/Cancel. A known word is still
    // fitted to the buttons, so "yes" gives ok there and "cancel" gives no on a Yes/No box.
    const Case cases[] = {
        {nullptr, MbButtons::yes_no, MbAnswer::no},
        {nullptr, MbButtons::ok, MbAnswer::ok},
        {"YES", MbButtons::yes_no, MbAnswer::yes},
        {"yes", MbButtons::ok_cancel, MbAnswer::ok},
        {"retry", MbButtons::retry_cancel, MbAnswer::retry},
        {"cancel", MbButtons::yes_no, MbAnswer::no},
        {"maybe", MbButtons::ok_cancel, MbAnswer::cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured ? c.configured : "(unset)");
        if (c.configured)
            setenv(kDefaultAnswerVariable, c.configured, 1);
        else
            unsetenv(kDefaultAnswerVariable);
        ::testing::internal::CaptureStderr();
        const MbAnswer got = message_box({"Configured Mic device is not available,\nPlease restart",
                                          "Pellucor", MbIcon::warning, c.buttons});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.answer);
        // Standard error keeps the line break inside the text, while the log line checked after
        // the loop has a space there, so that one box stays one log line.
        EXPECT_NE(err.find("Pellucor [warning]: Configured Mic device is not available,\nPlease restart"),
                  std::string::npos) << err;
        EXPECT_NE(err.find(std::string("-> ") + answer_name(c.answer) + "\n"), std::string::npos) << err;
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("Message box \"Pellucor\": Configured Mic device is not available, Please restart (Yes/No) -> No\n"),
              std::string::npos) << log;
}

}  // namespace
