#include "platform/session/session_events.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/sync/clock.h"

namespace {

namespace ps = platform::session;
using ps::SessionEvent;

constexpr char kOwn[] = "/org/freedesktop/login1/session/_32";

TEST(SessionEvents, ObjectPathsOfSessionIds)
{
    EXPECT_EQ(ps::session_object_path("2"), kOwn);
    EXPECT_EQ(ps::session_object_path("c1"), "/org/freedesktop/login1/session/c1");
    EXPECT_EQ(ps::session_object_path("a-b"), "/org/freedesktop/login1/session/a_2db");
    EXPECT_EQ(ps::session_object_path(""), "");
}

TEST(SessionEvents, MonitorLines)
{
    struct Case {
        const char* line;
        std::optional<SessionEvent> event;
    };
    const Case cases[] = {
        {"/org/freedesktop/login1: org.freedesktop.login1.Manager.PrepareForSleep (true,)", SessionEvent::kSuspend},
        {"/org/freedesktop/login1: org.freedesktop.login1.Manager.PrepareForSleep (false,)", SessionEvent::kResume},
        {"/org/freedesktop/login1/session/_32: org.freedesktop.login1.Session.Lock ()", SessionEvent::kLock},
        {"/org/freedesktop/login1/session/_32: org.freedesktop.login1.Session.Unlock ()", SessionEvent::kUnlock},
        // Another user's session, another object, other members and noise.
        {"/org/freedesktop/login1/session/_33: org.freedesktop.login1.Session.Lock ()", std::nullopt},
        {"/org/freedesktop/login1/seat/seat0: org.freedesktop.login1.Manager.PrepareForSleep (true,)", std::nullopt},
        {"/org/freedesktop/login1: org.freedesktop.login1.Manager.PrepareForShutdown (true,)", std::nullopt},
        {"/org/freedesktop/login1: org.freedesktop.login1.Manager.PrepareForSleep", std::nullopt},
        {"Monitoring signals from all objects owned by org.freedesktop.login1", std::nullopt},
        {"The name org.freedesktop.login1 is owned by :1.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ps::parse_monitor_line(c.line, kOwn), c.event) << c.line;
    // Without a known session of its own no lock change is taken.
    EXPECT_EQ(ps::parse_monitor_line("/org/freedesktop/login1/session/_32: org.freedesktop.login1.Session.Lock ()", ""),
              std::nullopt);
}

class Recorder {
public:
    void operator()(SessionEvent e)
    {
        std::lock_guard g(lock_);
        events_.push_back(e);
    }
    std::vector<SessionEvent> events()
    {
        std::lock_guard g(lock_);
        return events_;
    }

private:
    std::mutex lock_;
    std::vector<SessionEvent> events_;
};

TEST(SessionEvents, AWatchHandsOnTheChildsLinesAndEndsWithIt)
{
    Recorder rec;
    ps::SessionWatch watch;
    // A real child that prints as the monitor does, a line longer than any notification among them.
    const std::string script =
        "printf '%s\\n' 'The name org.freedesktop.login1 is owned by :1.3' "
        "'/org/freedesktop/login1/session/_32: org.freedesktop.login1.Session.Lock ()' "
        "\"$(head -c 5000 /dev/zero | tr '\\0' x)\" "
        "'/org/freedesktop/login1: org.freedesktop.login1.Manager.PrepareForSleep (true,)'; "
        "printf '/org/freedesktop/login1/session/_32: org.freedesktop.login1.Session.Unl'; "
        "printf 'ock ()\\n'";
    ASSERT_TRUE(watch.start([&rec](SessionEvent e) { rec(e); }, {"sh", "-c", script}, kOwn));
    for (int i = 0; i < 500 && !watch.ended(); ++i)
        usleep(10000);
    EXPECT_TRUE(watch.ended());
    EXPECT_EQ(rec.events(), (std::vector<SessionEvent>{SessionEvent::kLock, SessionEvent::kSuspend, SessionEvent::kUnlock}));
    watch.stop();
}

TEST(SessionEvents, AMissingMonitorOrAChildThatRunsOnAreHandled)
{
    ps::SessionWatch missing;
    EXPECT_FALSE(missing.start([](SessionEvent) {}, {"/nonexistent/monitor"}, kOwn));

    // A monitor that keeps running is ended by stop.
    ps::SessionWatch running;
    ASSERT_TRUE(running.start([](SessionEvent) {}, {"sleep", "600"}, kOwn));
    EXPECT_FALSE(running.ended());
    running.stop();
    EXPECT_TRUE(running.ended());
}

}  // namespace
