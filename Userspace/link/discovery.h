// Automatic discovery: the phone announces itself with one UDP datagram to port 2080 of the PC;
// the first valid announcement chooses the session's phone.
//
// The session calls open_discovery_socket and wait_for_announcement (or discover_phone for
// both) from its own thread; the socket lives in g_server_socket, so any thread that ends the
// session with close_control_link also ends the wait.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr uint16_t DISCOVERY_UDP_PORT = 2080;
// The protocol byte that asks for TLS 1.2; any other value means plain TCP.
inline constexpr uint8_t PHONE_PROTO_TLS = 2;

// The phone a session connects to.
struct phone_target {
    uint32_t addr = 0;   // IPv4 address, network byte order
    uint16_t port = 0;   // control port, network byte order
    uint8_t proto = 0;   // PHONE_PROTO_TLS or plain TCP
};

// The receive buffer; only the first 16 bytes carry meaning.
inline constexpr size_t ANNOUNCEMENT_BUFFER_SIZE = 2016;
inline constexpr size_t ANNOUNCEMENT_MIN_SIZE = 16;

// The maker's MAC address prefix (its three-byte organisationally unique identifier). Phones whose
// firmware predates the emulated device send their MAC address where newer ones send a version,
// so an announcement with these bytes at offset 6 comes from old firmware.
inline constexpr std::array<uint8_t, 3> MAKER_MAC_PREFIX = {0x02, 0x4B, 0x58};

enum class phone_firmware { newer, older };

// One announcement, field by field.
struct announcement {
    phone_target target;              // bytes 0-3 address, 4-5 port (both network order), 15 protocol
    std::array<uint8_t, 6> mac{};     // bytes 6-11, logged as a MAC address
    phone_firmware firmware = phone_firmware::newer;
    std::array<uint8_t, 3> version{}; // bytes 6-8 (major, minor, patch); meaningful for newer firmware
};

// Reads the fields of a datagram; nothing for one shorter than ANNOUNCEMENT_MIN_SIZE.
std::optional<announcement> parse_announcement(std::span<const uint8_t> datagram);

// The firmware version of the last newer-firmware announcement (0.0.0 until one arrives); kept
// for the process's life. Written and read on the session thread only.
extern std::array<uint8_t, 3> g_phone_fw_version;

enum class discovery_outcome {
    listening,     // open_discovery_socket only: the socket is bound and waits in g_server_socket
    phone_chosen,  // the target is filled, the socket still open in g_server_socket, CONNECTING
    session_ends,  // nothing chosen (a failure, the socket closed by another thread, or the program stops)
};

struct discovered_phone {
    phone_target target;
    phone_firmware firmware = phone_firmware::newer;
};

// Creates the UDP socket into g_server_socket and binds it to any address, port 2080.
// listening when done; session_ends when no socket can be made. While the port cannot be bound
// (another program, of any user, holds it) the bind is tried again every 5 s: the user is told at
// once (a box when ERR_MSGBOX_EN asks for it), the log once a minute, and the tray tip says what
// blocks it until the port is bound; the program stopping or the socket being closed by another
// thread meanwhile gives session_ends. On a failure no socket is left behind.
discovery_outcome open_discovery_socket();

// Waits while the previous session's device is still an audio endpoint or the PC suspends, then
// for the first announcement of at least 16 bytes (shorter ones are logged and dropped) from a
// phone that may be linked. Ignored, and told about once per phone, while the wait goes on: old
// firmware in device mode, and plain TCP while the CA file is installed and PLAIN_TCP_EN is 0.
// phone_chosen with the phone, session_ends when the receive fails or the socket was closed
// under it. On every outcome but phone_chosen the socket is gone.
discovery_outcome wait_for_announcement(discovered_phone& phone);

// Both of the above.
discovery_outcome discover_phone(discovered_phone& phone);

// Shuts down and closes the discovery socket once a phone was chosen (before connecting).
void close_discovery_socket();

// Forgets which phones were ignored and told about (tests).
void forget_ignored_phones();
