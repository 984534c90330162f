// What the user is told about the bus setting: each way KALVEX_BUS can name nothing usable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/bus/bus.h"
#include "platform/bus/packet_socket.h"
#include "platform/bus/unix_bus_protocol.h"

namespace bus = platform::bus;

namespace {

class BusSetting : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx-busset-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* old = std::getenv("KALVEX_BUS");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    }
    void TearDown() override
    {
        saved_ ? setenv("KALVEX_BUS", saved_->c_str(), 1) : unsetenv("KALVEX_BUS");
        ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
    }
    std::string dir_;
    std::optional<std::string> saved_;
};

TEST_F(BusSetting, SaysWhatTheSettingIsWhatIsWrongAndWhatItShouldBe)
{
    const std::string missing = dir_ + "/missing.sock";
    const std::string file = dir_ + "/file";
    std::ofstream(file) << "x";
    const std::string stale = dir_ + "/stale.sock";
    { bus::UniqueFd gone = bus::packet_listen(stale); }  // the file stays, nobody listens
    const std::string live = dir_ + "/live.sock";
    bus::UniqueFd listening = bus::packet_listen(live);
    ASSERT_TRUE(listening.valid());

    const std::string should = "it should be unix:PATH of the bus service's socket (kalvex-vbusd; default "
                               "unix:/run/kalvex/vbus.sock)";
    struct Case {
        std::string value;
        std::string told;
    };
    const Case cases[] = {
        {"tcp:127.0.0.1:3240", "KALVEX_BUS=tcp:127.0.0.1:3240 is not a bus address; " + should},
        {"unix:", "KALVEX_BUS=unix: is not a bus address; " + should},
        {"unix:" + missing, "KALVEX_BUS=unix:" + missing + " names " + missing +
                                ", which does not exist; is the bus service kalvex-vbusd running? " + should},
        {"unix:" + file, "KALVEX_BUS=unix:" + file + " names " + file + ", which is not a socket; " + should},
        {"unix:" + stale, "KALVEX_BUS=unix:" + stale + " names " + stale +
                              ", which no bus service answers at (Connection refused); is the bus service kalvex-vbusd "
                              "running?"},
        {"unix:" + live, ""},
    };
    for (const Case& c : cases) {
        setenv("KALVEX_BUS", c.value.c_str(), 1);
        EXPECT_EQ(bus::bus_setting_problem(), c.told) << c.value;
    }

    unsetenv("KALVEX_BUS");
    struct stat st{};
    if (stat(bus::kDefaultBusSocket, &st) != 0) {
        EXPECT_EQ(bus::bus_setting_problem(),
                  "KALVEX_BUS is not set and the default socket /run/kalvex/vbus.sock does not exist; is the bus "
                  "service kalvex-vbusd running? KALVEX_BUS=unix:PATH names another socket");
    }
}

}  // namespace
