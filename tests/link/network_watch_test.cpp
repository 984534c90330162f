#include "link/network_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link_test_support.h"
#include "platform/last_error.h"
#include "platform/net/fake_network.h"
#include "platform/net/netns.h"

namespace {

using link_test::LinkStateGuard;
using link_test::LogCapture;
using link_test::PlainPhone;
using platform::net::Adapter;
using platform::net::NetworkEvent;
using Kind = NetworkEvent::Kind;

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

Adapter adapter(const char* name, bool running, bool with_ipv4 = true)
{
    Adapter a;
    a.index = 2;
    a.name = name;
    a.up = true;
    a.running = running;
    if (with_ipv4)
        a.ipv4.push_back(htonl(0x0A000005));
    return a;
}

class NetworkWatch : public ::testing::Test {
protected:
    ~NetworkWatch() override { setConnectedInterface(nullptr); }

    LinkStateGuard guard_;
    platform::net::FakeNetwork net_;
};

TEST_F(NetworkWatch, ChecksTheLinkAdapterOnLossAndPropertyChanges)
{
    struct Case {
        const char* what;
        const char* link_adapter;  // nullptr: no link up
        std::vector<Adapter> adapters;
        bool listing_fails;
        NetworkEvent event;
        bool checked;
        bool dropped;
        const char* line;
    };
    const NetworkEvent lost{Kind::connectivity, "{eth1}", 0};
    const NetworkEvent renamed{Kind::property, "{eth0}", platform::net::kPropName};
    const std::vector<Case> cases = {
        {"loss before pairing", nullptr, {adapter("eth0", false)}, false, lost, false, false, "adap_id is Null : Not yet paired..\n"},
        {"property before pairing", nullptr, {adapter("eth0", false)}, false, renamed, false, false, "adap_id is Null : Not yet paired...\n"},
        {"connectivity gained", "eth0", {adapter("eth0", false)}, false, {Kind::connectivity, "{eth0}", 0x40}, false, false,
         "Network connectivity changed : {eth0} to 00000040 (IPv4 internet connectivity)\r\n\n"},
        {"another network lost", "eth0", {adapter("eth1", false), adapter("eth0", true)}, false, lost, true, false,
         "Found Adapter: Connected to Network"},
        {"cable pulled", "eth0", {adapter("eth0", false)}, false, lost, true, true, "Found Adapter: Not Connected to Network"},
        {"adapter gone", "eth0", {adapter("eth1", true)}, false, lost, true, true, "Adapter Not Found"},
        {"adapters unreadable", "eth0", {}, true, lost, true, true, "GetNetworks failed"},
        {"names compared exactly", "eth0", {adapter("ETH0", true)}, false, lost, true, true, "Adapter Not Found"},
        {"property, adapter fine", "eth0", {adapter("eth0", true)}, false, renamed, true, false, "Found Adapter: Connected to Network"},
        {"property, address lost", "eth0", {adapter("eth0", true, false)}, false, renamed, true, true,
         "Found Adapter: Not Connected to Network"},
        {"added and deleted only logged", "eth0", {}, false, {Kind::deleted, "{eth0}", 0}, false, false,
         "EVENT: (INetworkEvents) Network deleted : {eth0}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(DUVO_DBG_WRN);
        PlainPhone phone;
        setConnectedInterface(c.link_adapter);
        net_.set_adapters(c.adapters);
        net_.fail_listing(c.listing_fails ? uint32_t{platform::kErrAccessDenied} : 0u);
        const size_t listings = net_.listings();

        CEventSink sink;
        sink.RegisterNetworkEventsHandler();
        ASSERT_TRUE(net_.notify(c.event));
        sink.UnRegisterNetworkEventsHandler();

        EXPECT_EQ(net_.listings() - listings, c.checked ? 1u : 0u);
        EXPECT_EQ(g_server_socket.load() == INVALID_SOCKET, c.dropped);
        if (c.dropped) {
            EXPECT_TRUE(phone.read_exactly(1).empty());  // the phone sees the end
        }
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        close_control_link();
    }
}

TEST_F(NetworkWatch, StatusOfTheRecordedAdapter)
{
    LogCapture log(DUVO_DBG_WRN);
    net_.set_adapters({adapter("eth1", true), adapter("eth0", true)});
    EXPECT_EQ(checkNetworkStatus(), NW_STATUS_NO_ADAPTER_ID);
    EXPECT_NE(log.text().find("adap_id is Null\n"), std::string::npos);

    setConnectedInterface("eth0");
    EXPECT_EQ(checkNetworkStatus(), NW_STATUS_CONNECTED);
    // Each adapter looked at is logged, up to the one found.
    EXPECT_EQ(occurrences(log.text(), "Adapter Id\t: eth"), 2u + 2u);
    net_.set_adapters({adapter("eth0", false)});
    EXPECT_EQ(checkNetworkStatus(), NW_STATUS_NOT_CONNECTED);
    net_.set_adapters({});
    EXPECT_EQ(checkNetworkStatus(), NW_STATUS_NOT_FOUND);
    // The lines keep their own line ends before the log's.
    const std::string text = log.text();
    for (const char* line : {"Adapter Id\t: eth0 \n\n", "Found the Adapter\n\n", "Connected to Network\n\n",
                             "No networks found\n\n", "Not Connected to Network, Terminate the connection (soft_device_state"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(occurrences(text, ")\n\n"), occurrences(text, "(soft_device_state "));  // every "Not Connected" line
}

TEST_F(NetworkWatch, RecordedAdapterIsCutToItsField)
{
    LogCapture log(DUVO_DBG_WRN);
    const std::string long_id(400, 'x');
    setConnectedInterface(long_id.c_str());
    EXPECT_EQ(connected_interface(), std::string(ADAP_ID_SIZE - 1, 'x'));
    setConnectedInterface(nullptr);
    EXPECT_EQ(connected_interface(), "");
    EXPECT_NE(log.text().find("setConnectedInterface NULL"), std::string::npos);
}

TEST_F(NetworkWatch, NotificationTexts)
{
    struct Case {
        uint32_t connectivity;
        const char* text;
    };
    const Case connectivity[] = {
        {0, "network disconnected"},
        {0x21, "network no traffic | IPv4 local connectivity"},
        {0x2, ""},
        {0x112, ""},
        {0x660, "IPv4 local connectivity | IPv4 internet connectivity | IPv6 local connectivity | IPv6 internet connectivity"},
    };
    for (const Case& c : connectivity)
        EXPECT_EQ(connectivity_to_bstr(c.connectivity), c.text) << c.connectivity;

    const Case property[] = {
        {1, "NLM_NETWORK_PROPERTY_CHANGE_CONNECTION"}, {2, "NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION"},
        {4, "NLM_NETWORK_PROPERTY_CHANGE_NAME"},       {16, "NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE"},
        {8, ""},                                       {3, ""},
    };
    for (const Case& c : property)
        EXPECT_EQ(property_change_to_bstr(c.connectivity), c.text) << c.connectivity;

    EXPECT_EQ(guid_to_bstr("{eth0}"), "{eth0}");
    EXPECT_EQ(guid_to_bstr(""), "{failed}");
}

TEST_F(NetworkWatch, RegistrationFailureLeavesNoWatch)
{
    LogCapture log(DUVO_DBG_FULL);
    net_.fail_watch_start(platform::kErrAccessDenied);
    CEventSink sink;
    sink.RegisterNetworkEventsHandler();
    EXPECT_FALSE(net_.watching());
    EXPECT_NE(log.text().find("(NW)Failed to Register for NW events"), std::string::npos);
    sink.UnRegisterNetworkEventsHandler();  // harmless without a watch
    EXPECT_EQ(log.text().find("UnRegisterNetworkEventsHandler"), std::string::npos);

    sink.RegisterNetworkEventsHandler();
    EXPECT_TRUE(net_.watching());
    EXPECT_NE(log.text().find("Registered network events handler successfully"), std::string::npos);
}

// The whole chain on the system's own watch: the link's interface goes down, the kernel says so,
// and the link is dropped.
TEST(NetworkWatchOnTheSystem, LinkDroppedWhenItsInterfaceGoesDown)
{
    RUN_IN_NETNS([] {
        LinkStateGuard guard;
        LogCapture log(DUVO_DBG_WRN);
        PlainPhone phone;
        const SOCKET link = g_server_socket.load();
        setConnectedInterface("lo");
        {
            CEventSink sink;
            sink.RegisterNetworkEventsHandler();
            ASSERT_TRUE(nettest::set_link_up("lo", false));
            // A safety net only: the kernel's notice arrives at once.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (g_server_socket.load() == link && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sink.UnRegisterNetworkEventsHandler();
        }
        EXPECT_EQ(g_server_socket.load(), INVALID_SOCKET);
        EXPECT_NE(log.text().find("Network connectivity changed : {lo} to 00000000 (network disconnected)"), std::string::npos);
        EXPECT_NE(log.text().find("Found Adapter: Not Connected to Network"), std::string::npos);
        setConnectedInterface(nullptr);
    });
}

}  // namespace
