// USB/IP messages as the bus service meets them: the 48-byte header with its ten words in either
// byte order, and the 16-byte isochronous packet descriptors. The kernel's stream uses network
// order throughout; the device's replies use little-endian words (platform/bus/unix_bus_protocol.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vbusd {

enum : uint32_t {
    kCmdSubmit = 1,
    kCmdUnlink = 2,
    kRetSubmit = 3,
    kRetUnlink = 4,
};

inline constexpr size_t kHeaderSize = 48;
inline constexpr size_t kIsoDescriptorSize = 16;

// Words 5 to 9 change meaning with the command; the names here are those of a submission, the
// comments say what a reply or an unlink keeps there.
struct wire_header {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;  // 0 out, 1 in
    uint32_t ep = 0;
    uint32_t flags = 0;      // replies: status (i32); CMD_UNLINK: the seqnum to unlink
    uint32_t length = 0;     // submission: transfer_buffer_length; RET_SUBMIT: actual_length
    uint32_t start_frame = 0;
    uint32_t packets = 0;    // number_of_packets
    uint32_t interval = 0;   // RET_SUBMIT: error_count
    std::array<uint8_t, 8> setup{};

    bool operator==(const wire_header&) const = default;
};

struct iso_descriptor {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actual_length = 0;
    uint32_t status = 0;

    bool operator==(const iso_descriptor&) const = default;
};

enum class byte_order : uint8_t { network, little };

wire_header decode_header(std::span<const uint8_t, kHeaderSize> in, byte_order order);
// Appends the 48 bytes.
void append_header(std::vector<uint8_t>& out, const wire_header& h, byte_order order);

iso_descriptor decode_iso_descriptor(std::span<const uint8_t, kIsoDescriptorSize> in, byte_order order);
void append_iso_descriptor(std::vector<uint8_t>& out, const iso_descriptor& d, byte_order order);

}  // namespace vbusd
