#include "link/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/app_running.h"
#include "common/config_block.h"
#include "common/main_window_refs.h"
#include "common/phone_endpoint.h"
#include "common/power_state.h"
#include "common/product_names.h"
#include "common/session_state.h"
#include "link/control_link.h"
#include "platform/log/hex_dump.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/window.h"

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

std::atomic<uint32_t> s_failures_in_a_row{0};

// Sleeps up to ms; false as soon as the application stops or the thread is asked to stop.
bool pause_unless_stopping(uint32_t ms)
{
    const int64_t end = platform::now_ms() + ms;
    const platform::WaitItem stop = platform::stop_request_item();
    for (;;) {
        if (g_app_running.load() == 0)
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
    if (ERR_MSGBOX_EN == 0)
        return;
    platform::ui::MessageBoxSpec box;
    box.text = text;
    box.caption = kProductName;
    box.icon = platform::ui::MbIcon::error;
    box.buttons = platform::ui::MbButtons::ok;
    platform::ui::message_box(box);
}

void set_phone_ip_str(const char* text)
{
    std::snprintf(g_phone_ip_str, sizeof g_phone_ip_str, "%s", text);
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
        const platform::ui::Window dialog = g_pair_dialog_hwnd.load();
        if (dialog)
            platform::ui::post_message(dialog, platform::ui::kMsgDestroy, kCloseDialogReason, 0);
    }
}

// Ends the discovery without a phone: the socket goes with it.
discovery_outcome give_up(discovery_outcome outcome)
{
    close_control_link();
    return outcome;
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
    g_server_socket = fd;

    int bound = -1;
    int err = 0;
    {
        LinkSocketUse use;
        if (use.fd() == INVALID_SOCKET) {
            // Closed by another thread before the bind: the session ends as a failed receive would.
            DUVO_ERR("recvfrom failed with error %d", ENOTSOCK);
            return discovery_outcome::session_ends;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(DISCOVERY_UDP_PORT);
        bound = ::bind(use.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
        err = errno;
    }
    if (bound != 0) {
        stop_box(kBindFailedText);
        DUVO_ERR("%s", kBindFailedText);
        g_app_running = 0;
        DUVO_ERR("bind failed with error %u", static_cast<unsigned>(err));
        soft_device_state = UNPAIRED;
        return give_up(discovery_outcome::app_stops);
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
                DUVO_ERR("recvfrom failed with error %d", ENOTSOCK);
                return discovery_outcome::session_ends;
            }
            do {
                from_len = sizeof from;
                n = ::recvfrom(use.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            } while (n < 0 && errno == EINTR);
            err = errno;
        }
        if (n < 0) {
            DUVO_ERR("recvfrom failed with error %d", err);
            close_control_link();
            back_off_after_failure();
            return discovery_outcome::session_ends;
        }
        if (n == 0 && from_len == 0) {
            // No sender: the socket was shut down under the wait (another thread ends the session).
            DUVO_ERR("recvfrom failed with error %d", ESHUTDOWN);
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
        }
    }
    const announcement& a = *got;
    s_failures_in_a_row = 0;

    soft_device_state = CONNECTING;
    char src[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    DUVO_LOG(DUVO_DBG_WRN, "Received packet from %s(len %d)", src, static_cast<int>(received));
    DUVO_LOG(DUVO_DBG_DBG, "Received packet from 0X%lx", static_cast<unsigned long>(ntohl(from.sin_addr.s_addr)));
    if (from.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        DUVO_LOG(DUVO_DBG_WRN, "Broadcast packet is received from Simulator");
        set_phone_ip_str(src);
    }
    DUVO_LOG(DUVO_DBG_FULL, "MRQ TCP port %d (Control)", ntohs(a.target.port));
    DUVO_LOG(DUVO_DBG_WRN, "MRQ MAC ID %s", platform::hex_bytes(a.mac, {.between = ":", .upper = true}).c_str());

    if (a.firmware == phone_firmware::older) {
        DUVO_LOG(DUVO_DBG_WRN, "MRQ has the load before to MARLO (Not playback load).");
        if (PLAYBACK_MODE_EN != 0) {
            g_app_running = 0;
            stop_box(kOldFirmwareText);
            soft_device_state = UNPAIRED;
            return give_up(discovery_outcome::app_stops);
        }
        set_phone_ip_str(src);
    } else {
        g_phone_fw_version = a.version;
        DUVO_LOG(DUVO_DBG_WRN, "Received MRQ Version from IPP is %d.%d.%d", a.version[0], a.version[1], a.version[2]);
    }
    DUVO_LOG(DUVO_DBG_WRN, "Received the Kalvex Virtual USB protocol(%d)", a.target.proto);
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
