// The phone's discovery announcement: one 16-byte UDP datagram to port 2080 of the PC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace phone_sim {

inline constexpr size_t kAnnouncementSize = 16;
// Protocol byte values: TLS 1.2 for the control link, or plain TCP.
inline constexpr uint8_t kProtoTls = 2;
inline constexpr uint8_t kProtoPlainTcp = 1;

struct AnnouncementFields {
    uint32_t phone_ip_net = 0;              // the phone's IPv4 address, network byte order
    uint16_t control_port = 0;              // host order; written big-endian
    std::array<uint8_t, 3> firmware{};      // major, minor, patch (newer firmware's reading of bytes 6-8)
    std::array<uint8_t, 3> mac_tail{};      // bytes 9-11, the low half of the logged MAC address
    uint8_t proto = kProtoTls;
};

std::array<uint8_t, kAnnouncementSize> build_announcement(const AnnouncementFields& f);

}  // namespace phone_sim
