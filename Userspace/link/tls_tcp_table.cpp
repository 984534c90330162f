#include "link/tls_tcp_table.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "platform/log/log.h"

const char* g_tcp_table_path = "/proc/net/tcp";

namespace {

constexpr uint16_t kSshPort = 22;

// The kernel's TCP state numbers (index) as the log has always shown them (the system's
// connection-table numbering); 0 for a number the kernel does not use.
constexpr uint32_t kLoggedState[] = {
    0,   // 0: unused
    5,   // 1: established
    3,   // 2: SYN sent
    4,   // 3: SYN received
    6,   // 4: FIN wait 1
    7,   // 5: FIN wait 2
    11,  // 6: TIME_WAIT
    1,   // 7: closed
    8,   // 8: close wait
    10,  // 9: last ACK
    2,   // 10: listen
    9,   // 11: closing
};

uint32_t logged_state(uint32_t kernel_state)
{
    return kernel_state < std::size(kLoggedState) ? kLoggedState[kernel_state] : 0;
}

struct TcpRow {
    uint32_t remote_addr;  // as the kernel keeps it: network order
    uint16_t remote_port;  // host order
    uint32_t state;
};

std::string_view next_field(std::string_view& line)
{
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const size_t end = line.find_first_of(" \t\n");
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

template <class T>
bool parse_hex(std::string_view text, T& out)
{
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// One row: "sl: local_addr:port remote_addr:port state ...", addresses as 8 hex digits of the
// kernel's 32-bit value, ports and state in hex. The heading and anything malformed give nothing.
std::optional<TcpRow> parse_row(std::string_view line)
{
    const std::string_view slot = next_field(line);
    if (slot.size() < 2 || slot.back() != ':')
        return std::nullopt;
    next_field(line);  // local address
    const std::string_view remote = next_field(line);
    const std::string_view state = next_field(line);
    if (remote.size() != 13 || remote[8] != ':')
        return std::nullopt;
    TcpRow row{};
    if (!parse_hex(remote.substr(0, 8), row.remote_addr) || !parse_hex(remote.substr(9), row.remote_port) ||
        !parse_hex(state, row.state))
        return std::nullopt;
    return row;
}

}  // namespace

int checkSSH_get_pc_ip_address(uint32_t phone_addr)
{
    FILE* table = std::fopen(g_tcp_table_path, "re");
    if (table == nullptr) {
        DUVO_ERR("\tGetTcpTable failed with %d", errno);
        return 1;
    }
    int result = -1;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        const size_t len = std::strlen(line);
        const bool whole = len > 0 && line[len - 1] == '\n';
        if (!whole) {
            // A line longer than the buffer: skip its rest rather than read it as rows.
            int c;
            while ((c = std::fgetc(table)) != EOF && c != '\n') {
            }
            continue;
        }
        const std::optional<TcpRow> row = parse_row(std::string_view(line, len));
        if (row && row->remote_addr == phone_addr && row->remote_port == kSshPort) {
            DUVO_LOG(DUVO_DBG_WRN, "Found the entry to MRQ. dwState = %d", static_cast<int>(logged_state(row->state)));
            result = 1;
            break;
        }
    }
    const bool read_failed = result != 1 && std::ferror(table) != 0;
    std::fclose(table);
    if (read_failed) {
        DUVO_ERR("\tGetTcpTable failed with %d", EIO);
        return 1;
    }
    if (result != 1)
        DUVO_ERR("No Routable entry found to MRQ. Reconfiguring the SSH");
    return result;
}
