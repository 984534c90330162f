// The controller's status files, the choice of a port, and the sysfs files written, under a
// folder that stands where sysfs is.
#include "vbusd/vhci.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using vbusd::vhci_port;

// As the kernel writes it: a header, the USB 2 hub's ports, then the super-speed hub's.
constexpr const char* kStatus =
    "hub port sta spd dev      sockfd local_busid\n"
    "hs  0000 006 002 00010001 000003 3-1\n"
    "hs  0001 004 000 00000000 000000 0-0\n"
    "ss  0002 004 000 00000000 000000 0-0\n"
    "ss  0003 006 005 00020003 000004 4-1\n";

TEST(VhciStatus, LinesBecomePorts)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<vhci_port> ports;
    };
    const Case cases[] = {
        {"a controller", kStatus, {{0, false, false}, {1, false, true}, {2, true, true}, {3, true, false}}},
        {"header only", "hub port sta spd dev      sockfd local_busid\n", {}},
        {"no final line end", "hs  0007 004 000 00000000 000000 0-0", {{7, false, true}}},
        {"not yet assigned", "hs  0004 005 000 00000000 000000 0-0\n", {{4, false, false}}},
        {"broken lines skipped", "hs  x 004\nhs\nxx 0001 004\nhs  0009 004 000 00000000 000000 0-0\n",
         {{9, false, true}}},
        {"older format, no hub column", "prt sta spd bus dev socket local_busid\n000 004 000 000 000 0 0-0\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vbusd::parse_vhci_status(c.text), c.ports);
    }
}

TEST(VhciStatus, PortOfTheDevicesSpeed)
{
    const std::vector<vhci_port> ports = vbusd::parse_vhci_status(
        "hs  0000 006 002 00010001 000003 3-1\n"
        "hs  0001 004 000 00000000 000000 0-0\n"
        "hs  0002 004 000 00000000 000000 0-0\n"
        "ss  0008 004 000 00000000 000000 0-0\n");
    struct Case {
        uint32_t speed;
        std::optional<uint32_t> preferred;
        std::optional<uint32_t> port;
    };
    const Case cases[] = {
        {2, std::nullopt, 1},  // full speed: the lowest free USB 2 port
        {2, 2, 2},             // the client's choice when it is free
        {2, 0, 1},             // and another when it is not
        {2, 8, 1},             // a super-speed port is no port for a full-speed device
        {3, std::nullopt, 1},  // high speed
        {5, std::nullopt, 8},  // super speed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed);
        EXPECT_EQ(vbusd::pick_vhci_port(ports, c.speed, c.preferred), c.port);
    }
    EXPECT_EQ(vbusd::pick_vhci_port(vbusd::parse_vhci_status("hs  0000 006 002 00010001 000003 3-1\n"), 2, {}),
              std::nullopt);
}

class SysfsVhci : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx_vhci_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root + "/devices/platform/vhci_hcd.0";
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void make_controller()
    {
        std::filesystem::create_directories(dir);
        for (const char* f : {"/attach", "/detach"})
            std::ofstream(dir + f).flush();
    }
    std::string read(const std::string& file)
    {
        std::ifstream in(dir + file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string root, dir;
};

TEST_F(SysfsVhci, AttachAndDetachWriteTheControllersFiles)
{
    make_controller();
    std::ofstream(dir + "/status") << kStatus;
    std::ofstream(dir + "/status.1") << "hs  0016 004 000 00000000 000000 0-0\n";
    const auto vhci = vbusd::make_sysfs_vhci(root);
    EXPECT_TRUE(vhci->present());
    const auto ports = vhci->ports();
    ASSERT_TRUE(ports);
    ASSERT_EQ(ports->size(), 5u) << "every instance's status file";
    EXPECT_EQ(ports->back(), (vhci_port{16, false, true}));

    ASSERT_TRUE(vhci->attach(1, 7, 0x00010001, 2));
    EXPECT_EQ(read("/attach"), "1 7 65537 2");
    ASSERT_TRUE(vhci->detach(1));
    EXPECT_EQ(read("/detach"), "1");
}

TEST_F(SysfsVhci, AMissingControllerIsAbsent)
{
    std::filesystem::create_directories(dir);
    const auto absent = vbusd::make_sysfs_vhci(root);
    EXPECT_FALSE(absent->present());
    EXPECT_FALSE(absent->ports());
    EXPECT_FALSE(absent->attach(0, 3, 1, 2));
}

}  // namespace
