#include "announcement.h"

#include <cstring>

namespace phone_sim {

std::array<uint8_t, kAnnouncementSize> build_announcement(const AnnouncementFields& f) {
    std::array<uint8_t, kAnnouncementSize> d{};
    std::memcpy(&d[0], &f.phone_ip_net, 4);             // 0-3: phone address, as it sits in memory (network order)
    d[4] = static_cast<uint8_t>(f.control_port >> 8);   // 4-5: control TCP port, big-endian
    d[5] = static_cast<uint8_t>(f.control_port & 0xff);
    d[6] = f.firmware[0];                               // 6: firmware major
    d[7] = f.firmware[1];                               // 7: firmware minor
    d[8] = f.firmware[2];                               // 8: firmware patch
    d[9] = f.mac_tail[0];                               // 9-11: rest of the logged MAC address
    d[10] = f.mac_tail[1];
    d[11] = f.mac_tail[2];
    // 12-14: not used, zero
    d[15] = f.proto;                                    // 15: control-link protocol
    return d;
}

}  // namespace phone_sim
