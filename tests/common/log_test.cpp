/*
 * Checks the log macros by capturing what they write: the prefixes, the filtering by level, the
 * copy of a told line on standard error, and that lines from several threads stay whole. The
 * fixture gives each test its own capture, and the test sets LOG_LEVEL before it logs. The last
 * test turns to the capture helper itself, reading it while other threads write.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

// One capture per test; each test sets the level it is about.
class LogCapture : public ::testing::Test {
protected:
    // The qualified name is needed: inside this class a plain LogCapture means the fixture itself.
    test_support::LogCapture log_{DUVO_DBG_ANY};
};

// The two names test the padding of the function field. short_fn has 8 characters and gets 5
// spaces in front, 13 in all; the 27 characters of the other name are written uncut.
void short_fn() { DUVO_ERR("bad %d", 7); }
void a_function_with_a_long_name() { DUVO_ERR("worse"); }

TEST_F(LogCapture, PrefixesOfInformationAndErrorLines)
{
    LOG_LEVEL = 3;
    DUVO_LOG(DUVO_DBG_INFO, "hello %s", "world");
    short_fn();
    a_function_with_a_long_name();
    const std::string t = log_.text();
    const std::regex info(R"(\[\d\d/\d\d/\d\d : \d\d:\d\d:\d\d\]  Kalvex Virtual USB: hello world\n)");
    const std::regex err_short(R"(Kalvex Virtual USB ERR: \(     short_fn:\s*\d+\) bad 7\n)");
    const std::regex err_long(R"(Kalvex Virtual USB ERR: \(a_function_with_a_long_name:\s*\d+\) worse\n)");
    EXPECT_TRUE(std::regex_search(t, info)) << t;
    EXPECT_TRUE(std::regex_search(t, err_short)) << t;
    EXPECT_TRUE(std::regex_search(t, err_long)) << t;
}

TEST_F(LogCapture, AToldLineReachesStandardErrorAndTheLogWhateverTheLevel)
{
    LOG_LEVEL = 0;
    {
        // The block ends this capture before g_tell_stream is swapped further down.
        test_support::TellCapture tell;
        DUVO_TELL("settings file %s is missing", "/etc/x.reg");
        EXPECT_EQ(tell.text(), std::string(program_invocation_short_name) + ": settings file /etc/x.reg is missing\n");
    }
    EXPECT_NE(log_.text().find("Kalvex Virtual USB ERR: "), std::string::npos) << log_.text();
    EXPECT_NE(log_.text().find(") settings file /etc/x.reg is missing\n"), std::string::npos) << log_.text();

    // Where the log is standard error itself, the line is written once.
    log_.clear();
    FILE* const log_file = g_log_file.load();
    // With both destinations on one file, a line written to each would be counted twice.
    FILE* const saved = g_tell_stream.exchange(log_file);
    DUVO_TELL("once");
    g_tell_stream = saved;
    EXPECT_EQ(log_.count("once"), 1u);
}

TEST_F(LogCapture, LevelFiltersLines)
{
    struct Case {
        uint32_t level;
        bool err, wrn, info, full;
    };
    const Case cases[] = {
        {0, false, false, false, false},
        {1, true, false, false, false},
        {3, true, true, true, false},
        {3513, true, true, true, true},
    };
    for (const Case& c : cases) {
        // Without this, lines from the previous level would satisfy the searches.
        log_.clear();
        LOG_LEVEL = c.level;
        DUVO_ERR("E");
        DUVO_LOG(DUVO_DBG_WRN, "W");
        DUVO_LOG(DUVO_DBG_INFO, "I");
        DUVO_LOG(DUVO_DBG_FULL, "F");
        DUVO_LOG_ALWAYS("A");
        const std::string t = log_.text();
        // Each search includes the end of the prefix, as in ") E" or ": W", so that a letter
        // inside the prefix itself cannot match.
        EXPECT_EQ(t.find(") E\n") != std::string::npos, c.err) << c.level;
        EXPECT_EQ(t.find(": W\n") != std::string::npos, c.wrn) << c.level;
        EXPECT_EQ(t.find(": I\n") != std::string::npos, c.info) << c.level;
        EXPECT_EQ(t.find(": F\n") != std::string::npos, c.full) << c.level;
        EXPECT_NE(t.find(": A\n"), std::string::npos) << c.level;
    }
}

TEST_F(LogCapture, LinesOfManyThreadsNeverInterleave)
{
    LOG_LEVEL = 3;
    const std::string payload(3000, 'x');  // longer than the formatting buffer on the stack
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                DUVO_LOG(DUVO_DBG_INFO, "T%d %s end", t, payload.c_str());
        });
    for (auto& th : threads)
        th.join();
    // Read after the joins, so the text holds all 8 x 200 = 1600 lines.
    const std::string t = log_.text();
    const std::regex line(R"(^\[\d\d/\d\d/\d\d : \d\d:\d\d:\d\d\]  Kalvex Virtual USB: T\d x{3000} end$)");
    size_t count = 0, pos = 0;
    while (pos < t.size()) {
        const size_t nl = t.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        // regex_match has to cover the whole line, so a fragment of another thread's line anywhere
        // in it fails. The check above also requires the last line to end in a newline.
        ASSERT_TRUE(std::regex_match(t.substr(pos, nl - pos), line)) << t.substr(pos, 120);
        ++count;
        pos = nl + 1;
    }
    EXPECT_EQ(count, 1600u);
}

// Reading the capture while other threads log must neither lose nor garble their lines.
TEST(LogCaptureHelper, ReadingWhileThreadsLogKeepsEveryLine)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                DUVO_LOG(DUVO_DBG_INFO, "W%d line %d", t, i);
        });
    std::thread reader([&] {
        while (!done.load())
            (void)log.text();
    });
    for (auto& th : threads)
        th.join();
    // Set only after the writers have finished, so that the reader keeps reading for as long as
    // lines arrive.
    done = true;
    reader.join();
    // 4 threads x 500 lines. The loop below then looks for each thread's last line, intact and
    // present once.
    EXPECT_EQ(log.count("Kalvex Virtual USB: W"), 2000u);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(log.count(std::string("W").append(std::to_string(t)).append(" line 499\n")), 1u) << t;
}

}  // namespace
