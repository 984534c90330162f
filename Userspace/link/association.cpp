#include "link/association.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/app_running.h"
#include "common/app_version.h"
#include "common/config_block.h"
#include "common/device_volumes.h"
#include "common/link_state.h"
#include "common/pairing.h"
#include "common/session_lock.h"
#include "link/gruu.h"
#include "link/network_watch.h"
#include "link/tls_tcp_table.h"
#include "link/xml_builders.h"
#include "media/media_qos.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/net/network.h"
#include "platform/sync/clock.h"
#include "usbdev/descriptors.h"


namespace {

// Every error line of the association carries the operation's own name, whichever helper writes it.
constexpr char kAssocName[] = "start_assoc_client";
#define ASSOC_ERR(...)                                                   \
    do {                                                                 \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR) \
            log_error_line(kAssocName, __LINE__, __VA_ARGS__);           \
    } while (0)

constexpr size_t kReceiveBufferSize = 1024;
// Reads this short are the phone's keepalive bytes, never an answer.
constexpr int kShortRead = 10;

constexpr uint32_t kConnectPauseMs = 1000;
// Refused attempts while the PC has no TCP connection to the phone's port 22, and in all.
constexpr int kConnectTriesWithoutSsh = 5;
constexpr int kConnectTriesMax = 60;
// A phone that never answers the connection request: the attempt gives up after this long.
constexpr int kConnectAttemptLimitMs = 21000;

// Field bounds: characters kept, or the length from which a field is refused.
constexpr size_t kModeTextMax = 39;
constexpr size_t kSerialMax = 39;
constexpr size_t kPasscodeShownMax = 31;
constexpr size_t kPasscodeValueLimit = 32;
constexpr size_t kPortTextLimit = 20;

// A phone that keeps answering the media-port request without a usable port is asked this often
// at most; after that the association fails instead of exchanging requests and answers forever.
constexpr int kMediaPortRequestsMax = 4;

// Defaults of the mode response's numeric attributes.
constexpr long kDefaultMicMute = 0;
constexpr long kDefaultMicVol = 99;
constexpr long kDefaultSpeakerMute = 0;
constexpr long kDefaultSpeakerVol = 75;

constexpr std::string_view kPasscodeTag = "<Passcode>";
constexpr std::string_view kPasscodeEnd = "</Passcode>";
constexpr std::string_view kModeTag = "<ModeResp";
constexpr std::string_view kModeEnd = "</ModeResp>";
constexpr std::string_view kGruuTag = "<Gruu>";
constexpr std::string_view kPortTag = "<MediaPort>";
constexpr std::string_view kPortEnd = "</MediaPort>";
constexpr std::string_view kPortEndLine = "</MediaPort>\n";

std::string_view dotted(uint32_t ip, std::span<char, INET_ADDRSTRLEN> out)
{
    inet_ntop(AF_INET, &ip, out.data(), INET_ADDRSTRLEN);
    return out.data();
}

// Phone text for a log line: at most max characters, control characters shown as '?', so that
// nothing the phone sends can start a log line of its own.
template <size_t N>
const char* shown(std::string_view text, size_t max, char (&out)[N])
{
    static_assert(N > 0);
    const size_t n = std::min({text.size(), max, N - 1});
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out[i] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    out[n] = '\0';
    return out;
}

// The text right after a tag, with one line feed directly after the tag skipped.
std::string_view after_tag(std::string_view text, size_t tag_pos, size_t tag_len)
{
    std::string_view rest = text.substr(tag_pos + tag_len);
    if (!rest.empty() && rest.front() == '\n')
        rest.remove_prefix(1);
    return rest;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A signed decimal number at the start of text (leading white space and a sign allowed); false
// when there are no digits. Values beyond the range of a long stop at its ends.
bool read_decimal(std::string_view text, long& value)
{
    size_t i = 0;
    while (i < text.size() && (is_blank(text[i]) || text[i] == '\n' || text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return false;
    constexpr long kLimit = 1'000'000'000'000L;
    long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = std::min(kLimit, v * 10 + (text[i] - '0'));
    value = negative ? -v : v;
    return true;
}

// The reads of the exchange go into one zeroed buffer; the text is what one read brought.
struct Answer {
    char buffer[kReceiveBufferSize];
    int n = 0;
    std::string_view text() const { return {buffer, n > 0 ? static_cast<size_t>(n) : 0}; }
};

void read_answer(Answer& a)
{
    std::memset(a.buffer, 0, sizeof a.buffer);
    a.n = readTLSPacket(a.buffer);
}

// ---- plain-TCP connection ----------------------------------------------------------------------

void set_blocking(SOCKET fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Leaves a connect that is still pending, so that the next attempt starts afresh.
void abandon_connect(SOCKET fd)
{
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    connect(fd, &unspec, sizeof unspec);
}

// Waits for a pending connect to end: 0 when connected, else the reason. The wait is the
// system's own (real time), as a blocking connect's would be.
int finish_connect(SOCKET fd)
{
    pollfd p{fd, POLLOUT, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectAttemptLimitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready == 0)
            return ETIMEDOUT;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errno;
        break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    if (err != 0)
        return err;
    // A shutdown under the pending connect may leave no error behind.
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 ? 0 : ENOTCONN;
}

// One connect attempt on the link socket. True when connected; false with errno set otherwise
// (also when the link socket was closed under the attempt).
bool connect_once(const sockaddr_in& target)
{
    LinkSocketUse use;
    const SOCKET fd = use.fd();
    if (fd == INVALID_SOCKET) {
        errno = ENOTSOCK;
        return false;
    }
    set_blocking(fd, false);
    int err = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        err = errno;
        // An interrupted connect goes on by itself, as a pending one does.
        if (err == EINPROGRESS || err == EINTR || err == EALREADY) {
            err = finish_connect(fd);
            if (err != 0)
                abandon_connect(fd);
        }
    }
    if (err != 0) {
        errno = err;
        return false;
    }
    set_blocking(fd, true);
    return true;
}

bool make_plain_connection(uint32_t phone_ip, uint16_t port)
{
    // A socket left from an earlier link would otherwise be lost with its number.
    if (g_server_socket.load() != INVALID_SOCKET)
        close_control_link();

    const SOCKET fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ASSOC_ERR("TCP socket creation failed with error %u", static_cast<unsigned>(errno));
        return false;
    }
    {
        std::lock_guard link(g_control_link_lock);
        store_link_socket(fd);
    }

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = port;
    target.sin_addr.s_addr = phone_ip;

    DUVO_LOG(DUVO_DBG_WRN, "Started the TCP Connection....");
    int failures = 0;
    while (!connect_once(target)) {
        const int err = errno;
        ASSOC_ERR("TCP connect failed with error %u", static_cast<unsigned>(err));
        ++failures;
        const int ssh = checkSSH_get_pc_ip_address(phone_ip);
        if ((ssh < 0 && failures >= kConnectTriesWithoutSsh) || g_app_running.load() == 0 || g_pair_retry.load() != 0)
            return false;
        if (device_mode())
            DUVO_LOG(DUVO_DBG_WRN, "Waiting for SSH Server to up on MRQ, %dsec..", failures);
        else
            ASSOC_ERR("TCP Connect failed with error %lu retry %d", static_cast<unsigned long>(err), failures);
        platform::sleep_ms(kConnectPauseMs);
        if (failures >= kConnectTriesMax || g_app_running.load() == 0 || g_pair_retry.load() != 0) {
            if (device_mode())
                ASSOC_ERR("MRQ is not accepting the SSH connection. Please check the SSH Server settings on MRQ & try again");
            else
                ASSOC_ERR("MRQ is not accepting the TCP connection");
            return false;
        }
    }
    return true;
}

// ---- the PC's side of the link -------------------------------------------------------------------

void learn_pc_address()
{
    std::memset(&g_media_link.pc_sockaddr, 0, sizeof g_media_link.pc_sockaddr);
    g_media_link.pc_ip = 0;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    int r = -1;
    {
        LinkSocketUse use;
        if (use.fd() == INVALID_SOCKET)
            errno = ENOTSOCK;
        else
            r = getsockname(use.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    }
    if (r != 0 || local.sin_family != AF_INET) {
        ASSOC_ERR("getsockname failed with error %u", static_cast<unsigned>(r != 0 ? errno : EAFNOSUPPORT));
        return;
    }
    g_media_link.pc_sockaddr = local;
    g_media_link.pc_ip = local.sin_addr.s_addr;
    char ip[INET_ADDRSTRLEN];
    DUVO_LOG(DUVO_DBG_DBG, "Connected socket's local IP : %s", dotted(g_media_link.pc_ip, ip).data());
    DUVO_LOG(DUVO_DBG_DBG, "Connected socket's local port : %d", static_cast<int>(ntohs(local.sin_port)));
}

// Records the adapter whose first IPv4 address is the PC's address on the link.
void find_link_adapter()
{
    std::vector<platform::net::Adapter> adapters;
    if (!platform::net::list_adapters(adapters)) {
        ASSOC_ERR("GetAdaptersInfo failed with error: %lu", static_cast<unsigned long>(platform::last_error()));
        return;
    }
    const uint32_t pc_ip = g_media_link.pc_ip;
    for (const platform::net::Adapter& adapter : adapters) {
        if (adapter.ipv4.empty() || adapter.ipv4.front() != pc_ip)
            continue;
        char id[ADAP_ID_SIZE] = {};
        std::memcpy(id, adapter.name.data(), std::min(adapter.name.size(), ADAP_ID_SIZE - 1));
        char ip[INET_ADDRSTRLEN];
        DUVO_LOG(DUVO_DBG_WRN, "Final IP Address : %s", dotted(pc_ip, ip).data());
        // The system gives no adapter type or description here: its index and name stand in.
        DUVO_LOG(DUVO_DBG_WRN, "Adapter Type: %d  Desc : %s", static_cast<int>(adapter.index), id);
        DUVO_LOG(DUVO_DBG_WRN, "Adapter ID : %s", id);
        setConnectedInterface(id);
        return;
    }
}

bool prepare_media_socket()
{
    {
        LinkSocketUse use;
        const int on = 1;
        if (use.fd() == INVALID_SOCKET || setsockopt(use.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
            ASSOC_ERR("setsockopt for TCP_NODELAY failed with error: %u", static_cast<unsigned>(use.fd() == INVALID_SOCKET ? ENOTSOCK : errno));
        else
            DUVO_LOG(DUVO_DBG_DBG, "setsockopt is success");
    }
    // The session's teardown closes the media socket; one still here belongs to no thread.
    close_media_socket();
    const SOCKET fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        ASSOC_ERR("playback socket creation failed");
        return false;
    }
    g_media_link.socket = fd;
    return true;
}

// ---- pair-code check -----------------------------------------------------------------------------

bool check_pair_code()
{
    DUVO_LOG(DUVO_DBG_WRN, "Notify Passcode");
    prepare_and_send_request(REQ_PASSCODE);

    Answer a;
    do {
        // The phone's keepalive byte may come first; the verdict is the next real message.
        read_answer(a);
    } while (a.n > 0 && a.n <= kShortRead);
    if (a.n < 0) {
        ASSOC_ERR("Passcode response recv failed with error %u", static_cast<unsigned>(errno));
        return false;
    }
    if (a.n == 0) {
        ASSOC_ERR("Passcode response failed due to connection termination by MRQ");
        return false;
    }

    const std::string_view text = a.text();
    const size_t tag = text.find(kPasscodeTag);
    // An answer that does not carry the phone's verdict confirms nothing: the check fails.
    if (tag == std::string_view::npos) {
        ASSOC_ERR("Passcode response holds no verdict");
        return false;
    }
    std::string_view value = after_tag(text, tag, kPasscodeTag.size());
    const size_t end = value.find(kPasscodeEnd);
    if (end == std::string_view::npos) {
        ASSOC_ERR("Error parsing Passcode resp");
        return false;
    }
    value = value.substr(0, end);

    char verdict[kPasscodeShownMax + 1];
    DUVO_LOG(DUVO_DBG_WRN, "Passcode Resp %s", shown(value, kPasscodeShownMax, verdict));
    DUVO_LOG(DUVO_DBG_WRN, "Notify Passcode Acknowledgement to MRQ");
    prepare_and_send_request(REQ_PASSCODE_ACK);

    if (value.size() < kPasscodeValueLimit && value == "Success") {
        DUVO_LOG(DUVO_DBG_WRN, "Passcode validation is success");
        return true;
    }
    ASSOC_ERR("Passcode validation is failed");
    g_pair_error = PAIR_ERR_INVALID_CODE;
    return false;
}

// ---- the answers to the mode, GRUU and media-port requests ---------------------------------------

long attribute(std::string_view attrs, std::string_view name, long fallback)
{
    const size_t at = attrs.find(name);
    long value = fallback;
    if (at == std::string_view::npos || !read_decimal(attrs.substr(at + name.size()), value))
        return fallback;
    return value;
}

void handle_mode_response(std::string_view text, size_t tag)
{
    const std::string_view from_attrs = text.substr(tag + kModeTag.size());
    const size_t tag_end = from_attrs.find('>');
    if (tag_end == std::string_view::npos) {
        ASSOC_ERR("Pair mode data is invalid");
        return;
    }
    const std::string_view attrs = from_attrs.substr(0, tag_end);
    std::string_view mode = from_attrs.substr(tag_end + 1);
    const size_t end = mode.find(kModeEnd);
    if (end == std::string_view::npos) {
        ASSOC_ERR("Pair mode data is invalid");
        return;
    }
    mode = mode.substr(0, std::min(end, kModeTextMax));
    char mode_shown[kModeTextMax + 1];
    DUVO_LOG(DUVO_DBG_INFO, "Pair mode is \"%s\"", shown(mode, kModeTextMax, mode_shown));
    if (mode != "Normal") {
        g_link_state.gruu_valid = 1;
        pairing_choices().mode = PAIR_MODE_KIOSK;
    }

    m_bMuteMic = attribute(attrs, "micMute=", kDefaultMicMute) != 0 ? 1 : 0;
    m_wVolMic = static_cast<uint16_t>(attribute(attrs, "micVol=", kDefaultMicVol));
    m_bMuteSpeaker = attribute(attrs, "speakerMute=", kDefaultSpeakerMute) != 0 ? 1 : 0;
    m_wVolSpeaker = static_cast<uint16_t>(attribute(attrs, "speakerVol=", kDefaultSpeakerVol));

    std::string_view serial = "Serial";
    const size_t at = attrs.find("serial=");
    if (at != std::string_view::npos) {
        const std::string_view rest = attrs.substr(at + std::string_view("serial=").size());
        const auto blank = std::find_if(rest.begin(), rest.end(), is_blank);
        if (blank != rest.end())
            serial = rest.substr(0, std::min(static_cast<size_t>(blank - rest.begin()), kSerialMax));
    }
    char copy[sizeof g_phone_serial] = {};
    std::memcpy(copy, serial.data(), std::min(serial.size(), sizeof copy - 1));
    std::memcpy(g_phone_serial, copy, sizeof g_phone_serial);
}

void handle_gruu(std::string_view text, size_t tag)
{
    switch (take_gruu(text, tag)) {
    case GruuField::not_signed_in:
        ASSOC_ERR("IP Phone not signed in, On-behalf of IP-Phone send sign in request to LC");
        return;
    case GruuField::too_long:
        return;
    case GruuField::stored:
        break;
    }
    char gruu_shown[kGruuSize];
    DUVO_LOG(DUVO_DBG_WRN, "Received Gruu::%s", shown(g_link_state.gruu, kGruuSize - 1, gruu_shown));
    DUVO_LOG(DUVO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT", kAssocName, __LINE__);
}

enum class PortAnswer { empty, port, no_port };

PortAnswer handle_media_port(std::string_view text, size_t tag)
{
    const std::string_view rest = after_tag(text, tag, kPortTag.size());
    if (rest.starts_with(kPortEnd)) {
        DUVO_LOG(DUVO_DBG_WRN, "Did not receive the Media Port properly from IPP");
        return PortAnswer::empty;
    }
    const size_t end = rest.find(kPortEndLine);
    if (end == std::string_view::npos || end >= kPortTextLimit)
        return PortAnswer::no_port;
    long port = 0;
    // Port 0 or one beyond 16 bits would send the media nowhere.
    if (!read_decimal(rest.substr(0, end), port) || port < 1 || port > 0xFFFF) {
        char port_shown[kPortTextLimit];
        ASSOC_ERR("Invalid Media Port \"%s\" from IPP", shown(rest.substr(0, end), kPortTextLimit - 1, port_shown));
        return PortAnswer::no_port;
    }
    g_media_link.port = static_cast<uint16_t>(port);
    DUVO_LOG(DUVO_DBG_INFO, "Received Media Port from IPP is %d", static_cast<int>(port));
    return PortAnswer::port;
}

enum class LoopEnd { failed, notify, done };

LoopEnd answer_loop()
{
    bool port_received = false;
    int port_requests = 0;
    Answer a;
    for (;;) {
        read_answer(a);
        if (a.n < 0) {
            ASSOC_ERR("Initial request response recv(%d) failed with error %u", a.n, static_cast<unsigned>(errno));
            return LoopEnd::failed;
        }
        if (a.n == 0) {
            ASSOC_ERR("Initial request response recv 0 bytes, failed with error %u", static_cast<unsigned>(errno));
            return LoopEnd::failed;
        }
        if (a.n <= kShortRead) {
            if (g_link_state.gruu_valid.load() == 1 && port_received)
                return LoopEnd::notify;
            continue;
        }

        // One read may carry more than one answer: each kind found is taken, so that an answer
        // that came together with another one is not lost.
        const std::string_view text = a.text();
        const size_t mode = text.find(kModeTag);
        const size_t gruu = text.find(kGruuTag);
        const size_t port = text.find(kPortTag);
        if (mode == std::string_view::npos && gruu == std::string_view::npos && port == std::string_view::npos) {
            ASSOC_ERR("Not a valid response %d", errno);
            return LoopEnd::failed;
        }
        if (mode != std::string_view::npos)
            handle_mode_response(text, mode);
        if (gruu != std::string_view::npos) {
            handle_gruu(text, gruu);
            if (!device_mode()) {
                DUVO_LOG(DUVO_DBG_INFO, "Not waiting for media port in re-route mode");
                return LoopEnd::notify;
            }
        }
        if (port != std::string_view::npos) {
            switch (handle_media_port(text, port)) {
            case PortAnswer::empty:
                return LoopEnd::done;
            case PortAnswer::port:
                port_received = true;
                break;
            case PortAnswer::no_port:
                break;
            }
        }
        // Every answer taken leads here: wait for the GRUU, then for the port.
        if (g_link_state.gruu_valid.load() == 0)
            continue;
        if (port_received || !device_mode())
            return LoopEnd::notify;
        if (port_requests == kMediaPortRequestsMax) {
            ASSOC_ERR("No usable Media Port from IPP after %d requests", port_requests);
            return LoopEnd::failed;
        }
        DUVO_LOG(DUVO_DBG_WRN, "Seeking Media Port from IPP");
        ++port_requests;
        if (prepare_and_send_request(REQ_MEDIA_PORT) == -1) {
            ASSOC_ERR("Media Port request send failed with error %u", static_cast<unsigned>(errno));
            return LoopEnd::failed;
        }
    }
}

// The media socket is bound before the phone hears of a port: the phone's own where it is free.
bool bind_media_port()
{
    if (bind_media_socket() != 0)
        return true;
    const int err = errno;
    char ip[INET_ADDRSTRLEN];
    ASSOC_ERR("No media port can be bound on %s for the phone's port %u: %s (error %d)",
              dotted(g_media_link.pc_ip, ip).data(), static_cast<unsigned>(g_media_link.port.load()), std::strerror(err), err);
    return false;
}

void notify_phone()
{
    DUVO_LOG(DUVO_DBG_INFO, "Notifying LMB Version %s", g_app_version);
    prepare_and_send_request(REQ_LMB_VERSION);
    char ip[INET_ADDRSTRLEN];
    DUVO_LOG(DUVO_DBG_INFO, "Notifying PC IP Address %s", dotted(g_media_link.pc_ip, ip).data());
    prepare_and_send_request(REQ_CLIENT_IP_ADDRESS);
    if (device_mode()) {
        // The phone sends the microphone there: the port bound, which differs from the phone's
        // own where another program holds that one.
        DUVO_LOG(DUVO_DBG_INFO, "Notifying PC Media Port %u", static_cast<unsigned>(g_media_link.local_port.load()));
        prepare_and_send_request(REQ_CLIENT_MEDIA_PORT);
    }
    DUVO_LOG(DUVO_DBG_INFO, "Notifying PC Lock status %d", static_cast<int>(g_session_locked.load()));
    prepare_and_send_request(REQ_PC_LOCK_STATUS);
}

}  // namespace

int32_t start_assoc_client(uint32_t phone_ip, uint16_t port, SOCKET /*link_socket*/)
{
    if (pairing_choices().mode.load() == PAIR_MODE_KIOSK)
        pairing_choices().mode = PAIR_MODE_AUTO;

    if (g_conn_mode.load() == CONN_MODE_PLAIN_TCP && !make_plain_connection(phone_ip, port))
        return ASSOC_FAILED;

    std::memset(&g_media_link.pc_sockaddr, 0, sizeof g_media_link.pc_sockaddr);
    if (device_mode() && !prepare_media_socket())
        return ASSOC_FAILED;
    learn_pc_address();
    find_link_adapter();

    if (pairing_choices().mode.load() == PAIR_MODE_MANUAL && !check_pair_code())
        return ASSOC_FAILED;

    DUVO_LOG(DUVO_DBG_WRN, "Seeking Mode from IPP");
    if (prepare_and_send_request(REQ_MODE_REQUEST) == -1) {
        ASSOC_ERR("Mode request send failed with error %u", static_cast<unsigned>(errno));
        return ASSOC_FAILED;
    }
    DUVO_LOG(DUVO_DBG_WRN, "Seeking gruu from IPP");
    g_link_state.gruu_valid = 0;
    if (prepare_and_send_request(REQ_GRUU_REQUEST) == -1) {
        ASSOC_ERR("Gruu request send failed with error %u", static_cast<unsigned>(errno));
        return ASSOC_FAILED;
    }

    const LoopEnd end = answer_loop();
    if (end == LoopEnd::failed || (device_mode() && !bind_media_port()))
        return ASSOC_FAILED;
    if (end == LoopEnd::notify)
        notify_phone();
    return ASSOC_OK;
}
