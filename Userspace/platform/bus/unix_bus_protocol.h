// The bus driver as another process on a Unix-domain socket: the wire protocol both sides speak.
//
// Transport. The driver listens on a SOCK_SEQPACKET socket at a path (KALVEX_BUS=unix:PATH). Every
// message is exactly one packet, so a read never returns half a message or two; no message is
// empty (an empty read is the peer's end). A message must fit the sockets' buffers, which both
// sides ask to be 1 MiB (control messages stay below kBusMaxControlMessage). All integers of this
// protocol's own messages are little-endian.
//
// Control connection. A client connects to the path and sends requests, one at a time: it waits
// for each answer before it sends the next. A request and its answer are a 16-byte header and a
// payload:
//
//   offset  field    request                              answer
//   0       magic    kBusMagic ("KXB1")                   kBusMagic
//   4       type     kBusQuery / kBusOpen / kBusControl   the request's type | kBusAnswerBit
//   8       value    kBusControl: the control code;       status: 0 accepted, else a Windows
//                    0 otherwise                          error number (5 busy, 50 unknown code, ...)
//   12      length   payload bytes                        payload bytes
//   16      payload
//
//   kBusQuery   the bus device's identity. Answer payload: the device-interface class as text
//               ("{D35F7840-...}"), a NUL, then the hardware-id list: NUL-terminated texts ended by
//               an empty text. A client may close the connection after the answer.
//   kBusOpen    opens the bus device; it is exclusive: while one handle is open, another open is
//               answered with status 5. A status-0 answer carries one descriptor (SCM_RIGHTS): the
//               handle's data connection, a connected SOCK_SEQPACKET socket. The control
//               connection stays the handle's: closing it closes the handle, and the driver then
//               unplugs whatever the handle had plugged in.
//   kBusControl an I/O control of an open handle. Request payload: the input bytes. Answer
//               payload: the output bytes (their count is the count returned). The codes:
//
//     kBusCtlPortStatus 0x2A400C  input none; output 128 bytes, byte i non-zero: port i in use
//                                 (byte 0 is no port)
//     kBusCtlPlugIn     0x2A4000  input the 16-byte plug-in record below; output none
//     kBusCtlUnplug     0x2A4004  input 4 bytes: the port in the first, three zero bytes; output none
//
//   Plug-in record, little-endian: u32 device id (busnum << 16 | devnum), u16 idVendor,
//   u16 idProduct, u16 bcdDevice, u8 speed (USB/IP numbering, 2 full speed), u8 bNumInterfaces,
//   u8 class, u8 subclass, u8 protocol of interface 0, i8 port.
//
// Data connection. Quiet until a plug-in. Before it answers the plug-in, the driver reads the
// device's descriptors on it (GET_DESCRIPTOR requests as below: device, configuration, HID report,
// strings), one at a time, with devid 0; the device answers them while it waits for the plug-in's
// answer, and keeps any other request it reads meanwhile for when it runs (a driver may start on
// the device's traffic before the answer arrives). A
// device whose descriptors are not the speakerphone's is refused (status 50) and never attached.
// After an accepted plug-in it carries the device's USB/IP traffic until the unplug:
//   driver -> device  one request per packet, laid out as the kernel's USB/IP stream lays it out:
//                     the 48-byte USB/IP header with its ten words in network order (CMD_SUBMIT or
//                     CMD_UNLINK); for an OUT submission its transfer_buffer_length data bytes; and
//                     for an isochronous submission (number_of_packets not 0) its number_of_packets
//                     16-byte packet descriptors (offset, length, actual_length, status, network
//                     order) after the data. A packet is exactly that long.
//   device -> driver  one reply per packet: RET_SUBMIT or RET_UNLINK with the words in
//                     little-endian order, the data, and after an isochronous reply's data ten
//                     16-byte packet descriptors (offset, length, actual_length, status), whatever
//                     the request's number_of_packets; the driver describes the packets to its host.
// The driver completes what a bus driver completes itself: the host's SET_ADDRESS and
// SET_CONFIGURATION never reach the device. The requests the device sees are the driver's: it may
// number them itself and gather or split the host's (Userspace/vbusd/translation.h). After the unplug the driver forgets the device's open
// requests; replies that still arrive for them are dropped.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::bus {

// The bus service's socket where neither KALVEX_BUS nor the service's --socket names another.
inline constexpr char kDefaultBusSocket[] = "/run/kalvex/vbus.sock";

inline constexpr uint32_t kBusMagic = 0x3142584Bu;  // "KXB1" read as little-endian
inline constexpr uint32_t kBusAnswerBit = 0x80u;

// The bus device's identity as kBusQuery answers it: its device-interface class and the first
// entry of its hardware-id list.
inline constexpr const char* kBusInterfaceClass = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
inline constexpr const char* kBusHardwareId = "root\\Lumbrik";

enum : uint32_t {
    kBusQuery = 1,
    kBusOpen = 2,
    kBusControl = 3,
};

enum : uint32_t {
    kBusCtlPlugIn = 0x2A4000,
    kBusCtlUnplug = 0x2A4004,
    kBusCtlPortStatus = 0x2A400C,
};

inline constexpr size_t kBusHeaderSize = 16;
inline constexpr size_t kBusPortCount = 128;
inline constexpr size_t kBusPlugInRecordSize = 16;
inline constexpr size_t kBusUnplugRecordSize = 4;
// Largest control message either side sends or accepts (identity texts, control payloads).
inline constexpr size_t kBusMaxControlMessage = 4096;

struct BusMessageHeader {
    uint32_t magic = kBusMagic;
    uint32_t type = 0;
    uint32_t value = 0;
    uint32_t length = 0;
};

inline void put_le32(std::span<uint8_t> out, size_t at, uint32_t v)
{
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
    out[at + 2] = static_cast<uint8_t>(v >> 16);
    out[at + 3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t get_le32(std::span<const uint8_t> in, size_t at)
{
    return uint32_t{in[at]} | uint32_t{in[at + 1]} << 8 | uint32_t{in[at + 2]} << 16 | uint32_t{in[at + 3]} << 24;
}

inline void encode_bus_header(const BusMessageHeader& h, std::span<uint8_t, kBusHeaderSize> out)
{
    put_le32(out, 0, h.magic);
    put_le32(out, 4, h.type);
    put_le32(out, 8, h.value);
    put_le32(out, 12, h.length);
}

// One whole message: the header for type and value, then the payload.
inline std::vector<uint8_t> bus_message(uint32_t type, uint32_t value, std::span<const uint8_t> payload = {})
{
    // Sized once, then filled: GCC 12 misreads a growing insert after the header as an overrun.
    std::vector<uint8_t> m(kBusHeaderSize + payload.size());
    encode_bus_header({kBusMagic, type, value, static_cast<uint32_t>(payload.size())},
                      std::span<uint8_t>(m).first<kBusHeaderSize>());
    std::copy(payload.begin(), payload.end(), m.begin() + kBusHeaderSize);
    return m;
}

// Nothing when the message is shorter than a header, has the wrong magic, or announces another
// payload length than it carries.
inline std::optional<BusMessageHeader> decode_bus_header(std::span<const uint8_t> message)
{
    if (message.size() < kBusHeaderSize)
        return std::nullopt;
    BusMessageHeader h{get_le32(message, 0), get_le32(message, 4), get_le32(message, 8), get_le32(message, 12)};
    if (h.magic != kBusMagic || h.length != message.size() - kBusHeaderSize)
        return std::nullopt;
    return h;
}

}  // namespace platform::bus
