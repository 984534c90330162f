// A USB/IP header whose every byte differs, so a word read from the wrong place or in the wrong
// order shows in the comparison.
#pragma once

#include "platform/bus/usbip_wire.h"

namespace testsupport {

inline platform::bus::usbip::usbip_header distinct_usbip_header()
{
    platform::bus::usbip::usbip_header h;
    h.command = 0x01020304;
    h.seqnum = 0x11121314;
    h.devid = 0x21222324;
    h.direction = 0x31323334;
    h.ep = 0x41424344;
    h.transfer_flags = 0x51525354;
    h.transfer_buffer_length = 0x61626364;
    h.start_frame = 0x71727374;
    h.number_of_packets = 0x81828384;
    h.interval = 0x91929394;
    h.setup = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    return h;
}

}  // namespace testsupport
