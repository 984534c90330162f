#include "link/tls_tcp_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "link/link_test_support.h"

namespace {

using link_test::LogCapture;

constexpr char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A row as the kernel writes it: the address as the hex of its 32-bit value in memory, the port
// and the state in hex.
std::string row(int slot, const char* remote, uint16_t port, unsigned state)
{
    char line[200];
    std::snprintf(line, sizeof line,
                  "%4d: 0200000A:C350 %08X:%04X %02X 00000000:00000000 00:00000000 00000000     0        0 1234 1 "
                  "0000000000000000 20 4 30 10 -1\n",
                  slot, inet_addr(remote), port, state);
    return line;
}

class TcpTable : public ::testing::Test {
protected:
    void TearDown() override
    {
        g_tcp_table_path = saved_;
        std::remove(path_.c_str());
    }
    void write_table(const std::string& text)
    {
        std::ofstream(path_) << text;
        g_tcp_table_path = path_.c_str();
    }

    const char* saved_ = g_tcp_table_path;
    std::string path_ = ::testing::TempDir() + "tcp_table_" + std::to_string(getpid());
    LogCapture log_{DUVO_DBG_DBG};
};

TEST_F(TcpTable, RowsToThePhonesSshPort)
{
    struct Case {
        const char* what;
        std::string table;
        int result;
        const char* line;
    };
    const std::string long_line(2000, '7');
    const Case cases[] = {
        // TIME_WAIT (6) is shown in the connection-table numbering (11); its state is not tested.
        {"time-wait row", kHeading + row(0, "10.0.0.9", 22, 1) + row(1, "10.0.0.5", 22, 6), 1,
         "Found the entry to MRQ. dwState = 11"},
        {"established row", kHeading + row(0, "10.0.0.5", 22, 1), 1, "Found the entry to MRQ. dwState = 5"},
        {"other port, other host", kHeading + row(0, "10.0.0.5", 23, 1) + row(1, "10.0.0.6", 22, 1), -1,
         "No Routable entry found to MRQ. Reconfiguring the SSH"},
        {"empty table", kHeading, -1, "No Routable entry found to MRQ. Reconfiguring the SSH"},
        // Malformed text is no row: an over-long line whose tail would look like one, a cut row.
        {"malformed", kHeading + long_line + row(0, "10.0.0.5", 22, 1).substr(4) + "   1: 0200000A:C350 0500000A\n", -1,
         "No Routable entry found"},
    };
    for (const Case& c : cases) {
        write_table(c.table);
        EXPECT_EQ(checkSSH_get_pc_ip_address(inet_addr("10.0.0.5")), c.result) << c.what;
        EXPECT_NE(log_.text().find(c.line), std::string::npos) << c.what << "\n" << log_.text();
    }
}

TEST_F(TcpTable, UnreadableTableCountsAsFound)
{
    g_tcp_table_path = "/nonexistent/tcp";
    EXPECT_EQ(checkSSH_get_pc_ip_address(inet_addr("10.0.0.5")), 1);
    EXPECT_NE(log_.text().find("\tGetTcpTable failed with 2"), std::string::npos);
}

// The system's own table, with a real connection to port 22 on a loopback address.
TEST_F(TcpTable, SeesARealConnection)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(22);
    addr.sin_addr.s_addr = inet_addr("127.0.0.22");
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(listener);
        GTEST_SKIP() << "port 22 cannot be bound here";
    }
    ASSERT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(checkSSH_get_pc_ip_address(addr.sin_addr.s_addr), -1);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(checkSSH_get_pc_ip_address(addr.sin_addr.s_addr), 1);
    close(client);
    close(listener);
}

}  // namespace
