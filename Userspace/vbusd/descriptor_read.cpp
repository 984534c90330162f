#include "vbusd/descriptor_read.h"

#include <cstdio>

namespace vbusd {

namespace {

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kDtDevice = 0x01;
constexpr uint8_t kDtConfig = 0x02;
constexpr uint8_t kDtString = 0x03;
constexpr uint8_t kDtHidReport = 0x22;
constexpr uint16_t kDeviceLength = 18;
constexpr uint16_t kConfigHeadLength = 9;
constexpr uint16_t kStringReadLength = 255;

const char* stage_name(read_stage s)
{
    switch (s) {
    case read_stage::device: return "device descriptor";
    case read_stage::configuration_head: return "configuration descriptor";
    case read_stage::configuration: return "configuration";
    case read_stage::report: return "HID report descriptor";
    case read_stage::languages: return "language list";
    case read_stage::strings: return "string";
    case read_stage::done: break;
    }
    return "descriptor";
}

// GET_DESCRIPTOR of type and index, to the device (recipient 0x80) or an interface (0x81).
std::vector<uint8_t> ask(descriptor_read& r, uint8_t recipient, uint8_t type, uint8_t index, uint16_t w_index,
                         uint16_t length)
{
    usbip_header h;
    h.command = CMD_SUBMIT;
    h.seqnum = r.next_seq++;
    if (r.next_seq == 0)
        r.next_seq = 1;
    h.devid = 0;
    h.direction = 1;
    h.ep = 0;
    h.transfer_buffer_length = length;
    h.setup = {recipient,
               kGetDescriptor,
               index,
               type,
               static_cast<uint8_t>(w_index),
               static_cast<uint8_t>(w_index >> 8),
               static_cast<uint8_t>(length),
               static_cast<uint8_t>(length >> 8)};
    r.asked = h;
    std::vector<uint8_t> m;
    append_usbip_header(m, h, usbip_byte_order::network);
    return m;
}

read_step refuse(descriptor_read& r, std::string why)
{
    r.stage = read_stage::done;
    return {{}, std::move(why)};
}

std::vector<uint8_t> next_string(descriptor_read& r)
{
    r.stage = read_stage::strings;
    const uint8_t index = r.strings_left.front();
    return ask(r, 0x80, kDtString, index, r.language, kStringReadLength);
}

// After the report descriptor: the strings, if any are named; else the end.
read_step after_report(descriptor_read& r, accepted_device& out)
{
    r.strings_left = named_strings(r.device, r.shape);
    if (r.strings_left.size() > kMaxStrings)
        return refuse(r, "the device names " + std::to_string(r.strings_left.size()) + " strings");
    if (!r.strings_left.empty()) {
        r.stage = read_stage::languages;
        return {ask(r, 0x80, kDtString, 0, 0, kStringReadLength), {}};
    }
    r.stage = read_stage::done;
    std::string why = check_descriptors(r.got, out);
    return {{}, std::move(why)};
}

}  // namespace

std::vector<uint8_t> read_begin(descriptor_read& r, uint32_t first_seq)
{
    r = descriptor_read{};
    r.next_seq = first_seq == 0 ? 1 : first_seq;
    return ask(r, 0x80, kDtDevice, 0, 0, kDeviceLength);
}

read_step read_reply_in(descriptor_read& r, std::span<const uint8_t> packet, accepted_device& out)
{
    if (r.stage == read_stage::done)
        return {};
    const char* what = stage_name(r.stage);
    if (packet.size() < USBIP_HEADER_SIZE)
        return refuse(r, std::string("answer to the ") + what + " request shorter than a header");
    const usbip_header h = decode_usbip_header(packet.first<USBIP_HEADER_SIZE>(), usbip_byte_order::little);
    const std::span<const uint8_t> data = packet.subspan(USBIP_HEADER_SIZE);
    if (h.command != RET_SUBMIT || h.seqnum != r.asked.seqnum)
        return refuse(r, std::string("answer to a request the bus did not make while reading the ") + what);
    if (h.status() != 0)
        return refuse(r, std::string("the device refused its ") + what);
    if (h.actual_length() != data.size() || data.size() > r.asked.transfer_buffer_length)
        return refuse(r, std::string("answer for the ") + what + " of the wrong size");
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    switch (r.stage) {
    case read_stage::device:
        if (std::string why = check_device_descriptor(bytes, r.device); !why.empty())
            return refuse(r, std::move(why));
        r.got.device = bytes;
        r.stage = read_stage::configuration_head;
        return {ask(r, 0x80, kDtConfig, 0, 0, kConfigHeadLength), {}};
    case read_stage::configuration_head: {
        if (bytes.size() != kConfigHeadLength || bytes[1] != kDtConfig)
            return refuse(r, "configuration descriptor of " + std::to_string(bytes.size()) + " bytes");
        const size_t total = bytes[2] | bytes[3] << 8;
        if (total < kConfigHeadLength || total > kMaxConfigurationLength)
            return refuse(r, "configuration of " + std::to_string(total) + " bytes (at most " +
                                 std::to_string(kMaxConfigurationLength) + ")");
        r.stage = read_stage::configuration;
        return {ask(r, 0x80, kDtConfig, 0, 0, static_cast<uint16_t>(total)), {}};
    }
    case read_stage::configuration:
        if (bytes.size() != r.asked.transfer_buffer_length)
            return refuse(r, "configuration of " + std::to_string(bytes.size()) + " bytes where its head said " +
                                 std::to_string(r.asked.transfer_buffer_length));
        if (std::string why = check_configuration(bytes, r.shape); !why.empty())
            return refuse(r, std::move(why));
        r.got.configuration = bytes;
        r.stage = read_stage::report;
        return {ask(r, 0x81, kDtHidReport, 0, r.shape.hid_interface, r.shape.report_length), {}};
    case read_stage::report:
        if (bytes.size() != r.shape.report_length)
            return refuse(r, "HID report descriptor of " + std::to_string(bytes.size()) +
                                 " bytes where the HID descriptor says " + std::to_string(r.shape.report_length));
        if (std::string why = check_report_descriptor(bytes); !why.empty())
            return refuse(r, std::move(why));
        r.got.report = bytes;
        return after_report(r, out);
    case read_stage::languages:
        if (std::string why = check_languages(bytes, &r.language); !why.empty())
            return refuse(r, std::move(why));
        r.got.languages = bytes;
        return {next_string(r), {}};
    case read_stage::strings: {
        const uint8_t index = r.strings_left.front();
        if (std::string why = check_string(index, bytes); !why.empty())
            return refuse(r, std::move(why));
        r.got.strings[index] = bytes;
        r.strings_left.erase(r.strings_left.begin());
        if (!r.strings_left.empty())
            return {next_string(r), {}};
        r.stage = read_stage::done;
        std::string why = check_descriptors(r.got, out);
        return {{}, std::move(why)};
    }
    case read_stage::done:
        break;
    }
    return {};
}

}  // namespace vbusd
