#include "link/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/app_running.h"
#include "common/config_block.h"
#include "common/phone_endpoint.h"
#include "common/power_state.h"
#include "common/product_names.h"
#include "common/session_state.h"
#include "link/control_link.h"
#include "link/tls_connect.h"
#include "platform/log/hex_dump.h"
#include "platform/log/log.h"
#include "platform/registry/registry.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "resources/resource.h"
#include "usbdev/ui_notices.h"

std::array<uint8_t, 3> g_phone_fw_version = {0, 0, 0};

namespace {

constexpr char kBindFailedText[] = "UDP Connection failed. Please contact your Network Administrator. Application will now exit.";
constexpr char kOldFirmwareText[] =
    "Please Update the load on MRQ to use Duvo Playback Feature. Or else run the application in Audio Re-route mode";

// The wParam the pair dialog gets with the WM_DESTROY that closes it.
constexpr uintptr_t kCloseDialogReason = 3;
// Short announcements logged one by one per wait; after that they are dropped silently.
constexpr uint32_t kShortAnnouncementLines = 10;
// Pause between checks while the previous device is still present or the PC suspends.
constexpr uint32_t kHoldOffMs = 1000;
// Pauses after failures in a row: none after the first, then 1 s doubling up to 8 s, so that a
// broken network stack does not turn the session loop into a spin that fills the log.
constexpr uint32_t kFirstBackOffMs = 1000;
constexpr uint32_t kMaxBackOffMs = 8000;
// How often a pause looks at the run flag.
constexpr uint32_t kPauseSliceMs = 200;
// While port 2080 cannot be bound: a new try this often, and a line this often.
constexpr uint32_t kBindRetryMs = 5000;
constexpr int64_t kBindLineEveryMs = 60000;
// Phones ignored and told about, remembered for the process; a flood of forged ones starts it afresh.
constexpr size_t kMaxIgnoredPhones = 64;
// However many phones are ignored, the user gets at most one box in this time.
constexpr int64_t kIgnoredBoxEveryMs = 60000;

std::atomic<uint32_t> s_failures_in_a_row{0};

// The announcements discovery ignores rather than link: each phone is told about once.
struct ignored_phones {
    std::mutex lock;
    std::set<std::string> told;  // "<sender> <announced address> <reason>"
    int64_t last_box_ms = 0;
    bool boxed = false;
};
ignored_phones s_ignored;
// Forged announcements can name a new phone each: the lines of first sightings are limited too.
LogLimit s_ignored_lines;

// Sleeps up to ms; false as soon as the application stops, the thread is asked to stop, or (when
// watched is given) another thread ends the discovery socket.
bool pause_unless_stopping(uint32_t ms, SOCKET watched = INVALID_SOCKET)
{
    const int64_t end = platform::now_ms() + ms;
    const platform::WaitItem stop = platform::stop_request_item();
    for (;;) {
        if (g_app_running.load() == 0)
            return false;
        if (watched != INVALID_SOCKET && g_server_socket.load() != watched)
            return false;
        const int64_t left = end - platform::now_ms();
        if (left <= 0)
            return true;
        if (platform::wait_one(stop, static_cast<uint32_t>(std::min<int64_t>(left, kPauseSliceMs))) == platform::kWaitObject0)
            return false;
    }
}

void back_off_after_failure()
{
    const uint32_t n = ++s_failures_in_a_row;
    if (n < 2)
        return;
    const uint32_t ms = std::min(kFirstBackOffMs << std::min(n - 2, 3u), kMaxBackOffMs);
    DUVO_LOG(DUVO_DBG_WRN, "Discovery failed %u times in a row; listening again in %u ms", n, ms);
    pause_unless_stopping(ms);
}

void stop_box(const char* text)
{
    if (config().err_msgbox_en == 0)
        return;
    tell_ui(ui_notice::error_box, {.text = text, .caption = kProductName});
}

void set_phone_ip_str(const char* text)
{
    set_phone_address(text);
}

bool is_old_firmware(std::span<const uint8_t, 3> bytes)
{
    return std::equal(bytes.begin(), bytes.end(), MAKER_MAC_PREFIX.begin());
}

void check_version()
{
    const auto [major, minor, patch] = g_phone_fw_version;
    if (major == 5 && minor == 3 && patch == 0) {
        DUVO_LOG(DUVO_DBG_WRN, "MRQ has MARLO Load");
        return;
    }
    if (major >= 5 && minor >= 5) {
        DUVO_LOG(DUVO_DBG_WRN, "Posting WM_DESTROY to all open Dlgs");
        tell_ui(ui_notice::end_pair_dialog, {.reason = kCloseDialogReason});
    }
}

// Ends the discovery without a phone: the socket goes with it.
discovery_outcome give_up(discovery_outcome outcome)
{
    close_control_link();
    return outcome;
}

// True the first time this phone is ignored for this reason.
bool first_time_ignored(const std::string& key)
{
    std::lock_guard guard(s_ignored.lock);
    if (!s_ignored.told.insert(key).second)
        return false;
    if (s_ignored.told.size() > kMaxIgnoredPhones)
        s_ignored.told = {key};
    return true;
}

// The box for an ignored phone, unless another was shown within the last minute.
void ignored_phone_box(const char* text)
{
    {
        std::lock_guard guard(s_ignored.lock);
        const int64_t now = platform::now_ms();
        if (s_ignored.boxed && now - s_ignored.last_box_ms < kIgnoredBoxEveryMs)
            return;
        s_ignored.boxed = true;
        s_ignored.last_box_ms = now;
    }
    stop_box(text);
}

bool ca_file_installed()
{
    char path[1024];
    tls_ca_path(path);
    struct stat st {};
    return ::stat(path, &st) == 0;
}

const char* dotted(uint32_t addr, char (&out)[INET_ADDRSTRLEN])
{
    inet_ntop(AF_INET, &addr, out, sizeof out);
    return out;
}

// The lines every announcement gets before it is acted on.
void log_received(const sockaddr_in& from, ssize_t received)
{
    char src[INET_ADDRSTRLEN] = {};
    DUVO_LOG(DUVO_DBG_WRN, "Received packet from %s(len %d)", dotted(from.sin_addr.s_addr, src),
             static_cast<int>(received));
    DUVO_LOG(DUVO_DBG_DBG, "Received packet from 0X%lx", static_cast<unsigned long>(ntohl(from.sin_addr.s_addr)));
}

void log_phone_fields(const announcement& a)
{
    DUVO_LOG(DUVO_DBG_FULL, "MRQ TCP port %d (Control)", ntohs(a.target.port));
    DUVO_LOG(DUVO_DBG_WRN, "MRQ MAC ID %s", platform::hex_bytes(a.mac, {.between = ":", .upper = true}).c_str());
}

enum class ignore_reason { none, old_firmware, plain_tcp };

ignore_reason why_ignored(const announcement& a)
{
    if (a.firmware == phone_firmware::older && device_mode())
        return ignore_reason::old_firmware;
    if (a.target.proto != PHONE_PROTO_TLS && config().plain_tcp_en == 0 && ca_file_installed())
        return ignore_reason::plain_tcp;
    return ignore_reason::none;
}

// An announcement that must not become the session's phone: said once per phone (the box too, at
// most one a minute), after that only in rate-limited detail lines, and the wait goes on. Neither a
// forged announcement nor a phone that cannot serve the device ends the program.
void ignore_announcement(ignore_reason why, const announcement& a, const sockaddr_in& from, ssize_t received)
{
    char src[INET_ADDRSTRLEN] = {};
    char phone[INET_ADDRSTRLEN] = {};
    dotted(from.sin_addr.s_addr, src);
    dotted(a.target.addr, phone);
    const std::string key =
        std::string(src) + " " + phone + (why == ignore_reason::old_firmware ? " old firmware" : " plain TCP");
    if (!first_time_ignored(key)) {
        DUVO_LOG_LIMITED(DUVO_DBG_DBG, "Announcement from %s for the phone at %s ignored again", src, phone);
        return;
    }
    uint32_t left_out = 0;
    if (!log_limit_pass(s_ignored_lines, left_out))
        return;
    if (left_out != 0)
        DUVO_ERR("%u more ignored phones were not logged", static_cast<unsigned>(left_out));
    log_received(from, received);
    log_phone_fields(a);
    if (why == ignore_reason::old_firmware) {
        DUVO_LOG(DUVO_DBG_WRN, "MRQ has the load before to MARLO (Not playback load).");
        ignored_phone_box(kOldFirmwareText);
        DUVO_ERR("Announcement from %s for the phone at %s ignored: its firmware cannot serve the emulated device; "
                 "still listening for another phone",
                 src, phone);
        return;
    }
    char ca_path[1024];
    tls_ca_path(ca_path);
    const std::string settings = platform::registry::hive_path(platform::registry::Hive::machine);
    DUVO_TELL("The phone at %s (announced from %s) asks for plain TCP, which is refused while the CA file %s is "
              "installed; set \"PLAIN_TCP_EN\"=dword:00000001 in %s to link phones over plain TCP",
              phone, src, ca_path, settings.c_str());
}

// While the port is taken: the tray tip says what blocks it, the log says so once a minute.
struct bind_blockage {
    uint32_t tries = 0;
    int64_t last_line_ms = 0;
    tray_shown before;  // the tray's icon and tip, given back once the port is bound
};

void tell_bind_blocked(bind_blockage& b, int err)
{
    const int64_t now = platform::now_ms();
    if (b.tries == 1) {
        stop_box(kBindFailedText);
        DUVO_ERR("%s", kBindFailedText);
        b.before = shown_tray();
    }
    if (b.tries == 1 || now - b.last_line_ms >= kBindLineEveryMs) {
        b.last_line_ms = now;
        DUVO_ERR("bind failed with error %u", static_cast<unsigned>(err));
        DUVO_ERR("UDP port %u cannot be bound (%s), %u tries so far: phones cannot announce themselves; "
                 "trying again every %u s",
                 DISCOVERY_UDP_PORT, std::strerror(err), b.tries, kBindRetryMs / 1000);
    }
    char tip[128];
    if (err == EADDRINUSE)
        std::snprintf(tip, sizeof tip, "%s - UDP port %u is in use by another program", kProductName, DISCOVERY_UDP_PORT);
    else
        std::snprintf(tip, sizeof tip, "%s - UDP port %u cannot be bound: %s", kProductName, DISCOVERY_UDP_PORT,
                      std::strerror(err));
    if (b.tries == 1 || shown_tray().tip != tip)
        tell_ui(ui_notice::tray_state, {.icon = IDI_TRAY_NOT_PAIRED, .text = tip});
}

}  // namespace

std::optional<announcement> parse_announcement(std::span<const uint8_t> datagram)
{
    if (datagram.size() < ANNOUNCEMENT_MIN_SIZE)
        return std::nullopt;
    announcement a;
    std::memcpy(&a.target.addr, datagram.data() + 0, 4);  // phone's IPv4 address, network order
    std::memcpy(&a.target.port, datagram.data() + 4, 2);  // control TCP port, big-endian
    std::copy_n(datagram.begin() + 6, 6, a.mac.begin());  // MAC address (log only)
    std::copy_n(datagram.begin() + 6, 3, a.version.begin());  // version or MAC prefix
    // bytes 12-14: not used
    a.target.proto = datagram[15];  // transport protocol
    a.firmware = is_old_firmware(datagram.subspan<6, 3>()) ? phone_firmware::older : phone_firmware::newer;
    return a;
}

discovery_outcome open_discovery_socket()
{
    // A socket left behind by an earlier path would otherwise be lost here.
    if (g_server_socket.load() != INVALID_SOCKET)
        close_control_link();

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        DUVO_ERR("Socket creation failed");
        back_off_after_failure();
        return discovery_outcome::session_ends;
    }
    store_link_socket(fd);

    // Another program (any local user) may hold the port: the program waits for it rather than end.
    bind_blockage blocked;
    for (;;) {
        int bound = -1;
        int err = 0;
        {
            LinkSocketUse use;
            if (use.fd() == INVALID_SOCKET) {
                // Closed by another thread before the bind: the session ends as a failed receive would.
                LINK_END_LINE("recvfrom failed with error %d", ENOTSOCK);
                return discovery_outcome::session_ends;
            }
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_ANY);
            local.sin_port = htons(DISCOVERY_UDP_PORT);
            bound = ::bind(use.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
            err = errno;
        }
        if (bound == 0)
            break;
        ++blocked.tries;
        tell_bind_blocked(blocked, err);
        if (!pause_unless_stopping(kBindRetryMs, fd))
            return give_up(discovery_outcome::session_ends);
    }
    if (blocked.tries > 0) {
        DUVO_LOG(DUVO_DBG_WRN, "UDP port %u bound after %u failed tries", DISCOVERY_UDP_PORT, blocked.tries);
        tell_ui(ui_notice::tray_state,
                {.icon = blocked.before.icon != 0 ? blocked.before.icon : IDI_TRAY_NOT_PAIRED, .text = blocked.before.tip});
    }
    return discovery_outcome::listening;
}

discovery_outcome wait_for_announcement(discovered_phone& phone)
{
    DUVO_LOG(DUVO_DBG_WRN, "%s: %d Soft_device_state WAITING_FOR_CONNECTION", "discovery_server", __LINE__);

    while (g_phone_endpoint_present.load() != 0 || suspend_state.load() != 0) {
        DUVO_LOG(DUVO_DBG_WRN, "Do not accept connection from IPP: ");
        if (suspend_state.load() != 0)
            DUVO_LOG(DUVO_DBG_WRN, "Going to Hibernate/Sleep");
        if (g_phone_endpoint_present.load() != 0)
            DUVO_LOG(DUVO_DBG_WRN, "Soft device is not removed completely");
        // An exit must not wait for a device that may never go.
        if (!pause_unless_stopping(kHoldOffMs))
            return give_up(discovery_outcome::session_ends);
    }

    DUVO_LOG(DUVO_DBG_WRN, "Waiting for IP-Phone Connection(on UDP).....");
    soft_device_state = WAITING_FOR_CONNECTION;

    uint8_t buffer[ANNOUNCEMENT_BUFFER_SIZE];
    sockaddr_in from{};
    std::optional<announcement> got;
    uint32_t short_ones = 0;
    ssize_t received = 0;
    while (!got) {
        std::memset(buffer, 0, sizeof buffer);
        ssize_t n = -1;
        socklen_t from_len = sizeof from;
        int err = 0;
        {
            LinkSocketUse use;
            if (use.fd() == INVALID_SOCKET) {
                LINK_END_LINE("recvfrom failed with error %d", ENOTSOCK);
                return discovery_outcome::session_ends;
            }
            do {
                from_len = sizeof from;
                n = ::recvfrom(use.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            } while (n < 0 && errno == EINTR);
            err = errno;
        }
        if (n < 0) {
            LINK_END_LINE("recvfrom failed with error %d", err);
            close_control_link();
            back_off_after_failure();
            return discovery_outcome::session_ends;
        }
        if (n == 0 && from_len == 0) {
            // No sender: the socket was shut down under the wait (another thread ends the session).
            LINK_END_LINE("recvfrom failed with error %d", ESHUTDOWN);
            return give_up(discovery_outcome::session_ends);
        }
        received = n;
        got = parse_announcement(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        if (!got) {
            char src[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
            if (++short_ones <= kShortAnnouncementLines)
                DUVO_ERR("Announcement from %s ignored: %zd bytes, at least %zu expected", src, n, ANNOUNCEMENT_MIN_SIZE);
            if (short_ones == kShortAnnouncementLines)
                DUVO_ERR("Further short announcements are dropped without a log line");
            continue;
        }
        if (const ignore_reason why = why_ignored(*got); why != ignore_reason::none) {
            ignore_announcement(why, *got, from, n);
            got.reset();
        }
    }
    const announcement& a = *got;
    s_failures_in_a_row = 0;

    soft_device_state = CONNECTING;
    char src[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    log_received(from, received);
    if (from.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        DUVO_LOG(DUVO_DBG_WRN, "Broadcast packet is received from Simulator");
        set_phone_ip_str(src);
    }
    log_phone_fields(a);

    if (a.firmware == phone_firmware::older) {
        // Only in the Audio Re-route mode: in device mode such a phone is ignored above.
        DUVO_LOG(DUVO_DBG_WRN, "MRQ has the load before to MARLO (Not playback load).");
        set_phone_ip_str(src);
    } else {
        g_phone_fw_version = a.version;
        DUVO_LOG(DUVO_DBG_WRN, "Received MRQ Version from IPP is %d.%d.%d", a.version[0], a.version[1], a.version[2]);
    }
    DUVO_LOG(DUVO_DBG_WRN, "Received the Kalvex Virtual USB protocol(%d)", a.target.proto);
    if (a.target.proto != PHONE_PROTO_TLS && config().plain_tcp_en != 0 && ca_file_installed()) {
        char phone_text[INET_ADDRSTRLEN] = {};
        DUVO_LOG(DUVO_DBG_WRN, "The phone at %s is linked over plain TCP beside the CA file: PLAIN_TCP_EN is 1",
                 dotted(a.target.addr, phone_text));
    }
    check_version();

    phone.target = a.target;
    phone.firmware = a.firmware;
    return discovery_outcome::phone_chosen;
}

discovery_outcome discover_phone(discovered_phone& phone)
{
    const discovery_outcome opened = open_discovery_socket();
    if (opened != discovery_outcome::listening)
        return opened;
    return wait_for_announcement(phone);
}

void close_discovery_socket()
{
    if (close_control_link() == SOCKET_ERROR)
        DUVO_ERR("Discovery shutdown Error %d", errno);
}

void forget_ignored_phones()
{
    std::lock_guard guard(s_ignored.lock);
    s_ignored.told.clear();
    s_ignored.boxed = false;
    s_ignored.last_box_ms = 0;
}
