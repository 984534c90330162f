#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/clock.h"
#include "support/log_capture.h"

namespace {

// One capture per test; each test sets the level it is about.
class LogCapture : public ::testing::Test {
protected:
    test_support::LogCapture log_{DUVO_DBG_ANY};
};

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
        test_support::TellCapture tell;
        DUVO_TELL("settings file %s is missing", "/etc/x.reg");
        EXPECT_EQ(tell.text(), std::string(program_invocation_short_name) + ": settings file /etc/x.reg is missing\n");
    }
    EXPECT_NE(log_.text().find("Kalvex Virtual USB ERR: "), std::string::npos) << log_.text();
    EXPECT_NE(log_.text().find(") settings file /etc/x.reg is missing\n"), std::string::npos) << log_.text();

    // Where the log is standard error itself, the line is written once.
    log_.clear();
    FILE* const log_file = g_log_file.load();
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
        log_.clear();
        LOG_LEVEL = c.level;
        DUVO_ERR("E");
        DUVO_LOG(DUVO_DBG_WRN, "W");
        DUVO_LOG(DUVO_DBG_INFO, "I");
        DUVO_LOG(DUVO_DBG_FULL, "F");
        DUVO_LOG_ALWAYS("A");
        const std::string t = log_.text();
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
    const std::string t = log_.text();
    const std::regex line(R"(^\[\d\d/\d\d/\d\d : \d\d:\d\d:\d\d\]  Kalvex Virtual USB: T\d x{3000} end$)");
    size_t count = 0, pos = 0;
    while (pos < t.size()) {
        const size_t nl = t.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        ASSERT_TRUE(std::regex_match(t.substr(pos, nl - pos), line)) << t.substr(pos, 120);
        ++count;
        pos = nl + 1;
    }
    EXPECT_EQ(count, 1600u);
}

// Reading the capture while other threads log must neither lose nor garble their lines.
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

void flooded_line(int i) { DUVO_ERR_LIMITED("PB RB FULL %d", i); }
void other_flooded_line() { DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Found multiple requests %d", 1); }

// A flood writes the first lines of each window, then the count of those left out before the
// next line; every place that writes such a line has its own window.
TEST_F(LogCapture, FloodedLinesAreLimitedPerPlaceAndWindow)
{
    LOG_LEVEL = 3;
    platform::VirtualClock clock;
    log_limits_reset();
    for (int i = 0; i < 100000; ++i) {
        flooded_line(i);
        other_flooded_line();
    }
    std::string t = log_.text();
    EXPECT_EQ(count_of(t, "PB RB FULL"), kLogLimitLines);
    EXPECT_EQ(count_of(t, "Found multiple requests 1"), kLogLimitLines);
    EXPECT_EQ(count_of(t, "left out"), 0u);

    clock.advance(kLogLimitMs - 1);
    flooded_line(-1);
    EXPECT_EQ(count_of(log_.text(), "PB RB FULL"), kLogLimitLines);
    clock.advance(1);
    flooded_line(-2);
    other_flooded_line();
    t = log_.text();
    const std::regex count_line(R"(ERR: \(\s*flooded_line:\s*\d+\) 99991 more lines like the next one were left out\n.*PB RB FULL -2\n)");
    EXPECT_TRUE(std::regex_search(t, count_line)) << t.substr(t.size() > 2000 ? t.size() - 2000 : 0);
    EXPECT_EQ(count_of(t, "99990 more lines like the next one were left out"), 1u);
    EXPECT_EQ(count_of(t, "Found multiple requests 1"), kLogLimitLines + 1);
}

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
    done = true;
    reader.join();
    EXPECT_EQ(log.count("Kalvex Virtual USB: W"), 2000u);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(log.count(std::string("W").append(std::to_string(t)).append(" line 499\n")), 1u) << t;
}

}  // namespace
