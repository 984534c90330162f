// USB/IP framing shared by the emulated device and the bus service: the 48-byte header with its ten
// words in either byte order, the 16-byte isochronous packet descriptor, the command numbers and the
// sizes. The kernel's stream and the requests the driver passes on use network order; the device's
// replies use little-endian words (platform/bus/unix_bus_protocol.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Its own namespace, so a layer that speaks USB/IP takes all of it with one using-directive.
namespace platform::bus::usbip {

enum : uint32_t {
    CMD_SUBMIT = 1,
    CMD_UNLINK = 2,
    RET_SUBMIT = 3,
    RET_UNLINK = 4,
};

inline constexpr size_t USBIP_HEADER_SIZE = 48;
inline constexpr size_t USBIP_ISO_DESC_SIZE = 16;
// Packet descriptors after every isochronous reply of the emulated device: ten 1 ms packets.
inline constexpr size_t USBIP_ISO_DESC_COUNT = 10;

// The header with every word in host order, the setup bytes as USB sends them. Words 5 to 9 change
// meaning with the command; the names are those of CMD_SUBMIT.
struct usbip_header {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;      // bus number << 16 | device number
    uint32_t direction = 0;  // 0 out, 1 in
    uint32_t ep = 0;
    uint32_t transfer_flags = 0;
    uint32_t transfer_buffer_length = 0;
    uint32_t start_frame = 0;
    uint32_t number_of_packets = 0;
    uint32_t interval = 0;
    std::array<uint8_t, 8> setup{};

    bool operator==(const usbip_header&) const = default;

    // The other commands' names for words 5 to 9 (start_frame and number_of_packets keep theirs):
    // the same words, so what goes on the wire does not depend on which name wrote it.
    // RET_SUBMIT and RET_UNLINK: 0 or a negative errno.
    int32_t status() const { return static_cast<int32_t>(transfer_flags); }
    void set_status(int32_t s) { transfer_flags = static_cast<uint32_t>(s); }
    // RET_SUBMIT: the bytes transferred.
    uint32_t actual_length() const { return transfer_buffer_length; }
    void set_actual_length(uint32_t n) { transfer_buffer_length = n; }
    // RET_SUBMIT: the isochronous packets that failed.
    uint32_t error_count() const { return interval; }
    void set_error_count(uint32_t n) { interval = n; }
    // CMD_UNLINK: the seqnum of the submission to unlink.
    uint32_t unlink_seqnum() const { return transfer_flags; }
    void set_unlink_seqnum(uint32_t seq) { transfer_flags = seq; }
};

struct usbip_iso_packet_descriptor {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actual_length = 0;
    uint32_t status = 0;

    bool operator==(const usbip_iso_packet_descriptor&) const = default;
};

enum class usbip_byte_order : uint8_t { network, little };

// Every word in the given order; the setup bytes are copied as they are.
void encode_usbip_header(const usbip_header& h, usbip_byte_order order, std::span<uint8_t, USBIP_HEADER_SIZE> out);
usbip_header decode_usbip_header(std::span<const uint8_t, USBIP_HEADER_SIZE> in, usbip_byte_order order);

void encode_usbip_iso_descriptor(const usbip_iso_packet_descriptor& d, usbip_byte_order order,
                                 std::span<uint8_t, USBIP_ISO_DESC_SIZE> out);
usbip_iso_packet_descriptor decode_usbip_iso_descriptor(std::span<const uint8_t, USBIP_ISO_DESC_SIZE> in,
                                                        usbip_byte_order order);

// The same, appended to a message under construction.
void append_usbip_header(std::vector<uint8_t>& out, const usbip_header& h, usbip_byte_order order);
void append_usbip_iso_descriptor(std::vector<uint8_t>& out, const usbip_iso_packet_descriptor& d,
                                 usbip_byte_order order);

}  // namespace platform::bus::usbip
