#include "platform/session/session_events.h"

#include <gtest/gtest.h>

namespace {

namespace ps = platform::session;

TEST(SessionEvents, ObjectPathsOfSessionIds)
{
    EXPECT_EQ(ps::session_object_path("2"), "/org/freedesktop/login1/session/_32");
    EXPECT_EQ(ps::session_object_path("c1"), "/org/freedesktop/login1/session/c1");
    EXPECT_EQ(ps::session_object_path("a-b"), "/org/freedesktop/login1/session/a_2db");
    EXPECT_EQ(ps::session_object_path(""), "");
}

}  // namespace
