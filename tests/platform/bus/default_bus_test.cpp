// Which bus the program uses by its setting: KALVEX_BUS, or the bus service's socket when unset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/bus/bus.h"

namespace {

class DefaultBus : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char* v = std::getenv("KALVEX_BUS"))
            saved_ = v;
    }
    void TearDown() override
    {
        if (saved_)
            ::setenv("KALVEX_BUS", saved_->c_str(), 1);
        else
            ::unsetenv("KALVEX_BUS");
    }
    std::optional<std::string> saved_;
};

TEST_F(DefaultBus, UnsetMeansTheBusService)
{
    struct Case {
        const char* value;  // nullptr: unset
        bool backend;
    };
    const Case cases[] = {{nullptr, true}, {"unix:/tmp/kx-some-bus.sock", true}, {"tcp:127.0.0.1:1", false}, {"unix:", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value != nullptr)
            ::setenv("KALVEX_BUS", c.value, 1);
        else
            ::unsetenv("KALVEX_BUS");
        EXPECT_EQ(platform::bus::bus_backend() != nullptr, c.backend);
    }
    // The service's socket is where an unset setting looks: with no service there, no device.
    ::unsetenv("KALVEX_BUS");
    if (::access("/run/kalvex/vbus.sock", F_OK) != 0) {
        const auto devices = platform::bus::list_bus_devices("{D35F7840-6A0C-11D2-B841-00C04FAD5171}");
        ASSERT_TRUE(devices);
        EXPECT_TRUE(devices->empty());
    }
}

}  // namespace
