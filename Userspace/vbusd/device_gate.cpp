#include "vbusd/device_gate.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "platform/log/log.h"

namespace vbusd {

namespace {

constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;
constexpr uint8_t kSynchFrame = 12;

constexpr uint8_t kTypeStandard = 0;
constexpr uint8_t kTypeClass = 1;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;

constexpr uint8_t kDtDevice = 0x01;
constexpr uint8_t kDtConfig = 0x02;
constexpr uint8_t kDtString = 0x03;
constexpr uint8_t kDtHidReport = 0x22;

// Refusal lines: the first few, then one in this many.
constexpr uint64_t kRefusalLinesInFull = 10;
constexpr uint64_t kRefusalLineEvery = 1000;

void reply(const usbip_header& req, int32_t status, std::span<const uint8_t> data, translation_output& out)
{
    usbip_header r;
    r.command = RET_SUBMIT;
    r.seqnum = req.seqnum;
    r.devid = req.devid;
    r.direction = req.direction;
    r.ep = req.ep;
    r.set_status(status);
    r.set_actual_length(static_cast<uint32_t>(data.size()));
    r.number_of_packets = is_iso(req) ? req.number_of_packets : 0;
    std::vector<uint8_t> m;
    append_usbip_header(m, r, usbip_byte_order::network);
    m.insert(m.end(), data.begin(), data.end());
    // An isochronous request gets back its own packets, none of them carrying anything.
    for (uint32_t i = 0; i < r.number_of_packets; ++i)
        append_usbip_iso_descriptor(m, {0, 0, 0, static_cast<uint32_t>(status)}, usbip_byte_order::network);
    out.to_kernel.push_back(std::move(m));
}

// level: an error for what the device is not allowed; a descriptor it lacks is stalled as any device
// stalls it, with a debug line.
gate_verdict stall(device_gate& g, const usbip_header& h, const char* why, translation_output& out,
                   uint32_t level = DUVO_DBG_ERR)
{
    ++g.refused;
    if (g.refused <= kRefusalLinesInFull || g.refused % kRefusalLineEvery == 0) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "bus: request %u to endpoint %u %s refused: %s (setup %02x %02x %02x%02x %02x%02x, %llu "
                      "refused so far)",
                      h.seqnum, h.ep, h.direction != 0 ? "IN" : "OUT", why, h.setup[0], h.setup[1], h.setup[3],
                      h.setup[2], h.setup[5], h.setup[4], static_cast<unsigned long long>(g.refused));
        out.notes.push_back({level, text});
    }
    reply(h, kStatusStall, {}, out);
    return gate_verdict::answered;
}

gate_verdict answer(device_gate& g, const usbip_header& h, std::span<const uint8_t> data, translation_output& out)
{
    if (!g.descriptors_named) {
        g.descriptors_named = true;
        out.notes.push_back({DUVO_DBG_INFO, "bus: the host's descriptor requests are answered from the checked "
                                            "descriptors"});
    }
    const uint16_t length = static_cast<uint16_t>(h.setup[6] | h.setup[7] << 8);
    reply(h, 0, data.first(std::min<size_t>({data.size(), length, h.transfer_buffer_length})), out);
    return gate_verdict::answered_shown;
}

bool has_interface(const configuration_shape& s, uint8_t n)
{
    return n == s.hid_interface ||
           std::find(s.audio_interfaces.begin(), s.audio_interfaces.end(), n) != s.audio_interfaces.end();
}

const accepted_endpoint* endpoint_of(const configuration_shape& s, uint8_t address)
{
    for (const accepted_endpoint& e : s.endpoints)
        if (e.address == address)
            return &e;
    return nullptr;
}

gate_verdict get_descriptor(device_gate& g, const usbip_header& h, uint8_t recipient, translation_output& out)
{
    const device_descriptors& d = g.device.descriptors;
    const uint8_t type = h.setup[3], index = h.setup[2];
    const uint16_t w_index = static_cast<uint16_t>(h.setup[4] | h.setup[5] << 8);
    if (h.direction == 0)
        return stall(g, h, "GET_DESCRIPTOR without an IN stage", out);
    if (recipient == kRecipientDevice) {
        if (type == kDtDevice && index == 0)
            return answer(g, h, d.device, out);
        if (type == kDtConfig && index == 0)
            return answer(g, h, d.configuration, out);
        if (type == kDtString && index == 0 && !d.languages.empty())
            return answer(g, h, d.languages, out);
        if (type == kDtString) {
            if (const auto it = d.strings.find(index); it != d.strings.end())
                return answer(g, h, it->second, out);
        }
    } else if (recipient == kRecipientInterface && type == kDtHidReport && index == 0 &&
               w_index == g.device.shape.hid_interface) {
        return answer(g, h, d.report, out);
    }
    // A device qualifier or anything the device does not have: a full-speed device stalls it.
    return stall(g, h, "no such descriptor", out, DUVO_DBG_DBG);
}

gate_verdict control(device_gate& g, const usbip_header& h, translation_output& out)
{
    const configuration_shape& s = g.device.shape;
    const uint8_t type = (h.setup[0] >> 5) & 0x03, recipient = h.setup[0] & 0x1F, request = h.setup[1];
    const uint8_t target = h.setup[4];
    if (type == kTypeStandard && request == kGetDescriptor)
        return get_descriptor(g, h, recipient, out);
    if (type != kTypeStandard && type != kTypeClass)
        return stall(g, h, "a vendor request", out);
    switch (recipient) {
    case kRecipientDevice:
        if (type == kTypeStandard && (request == kGetStatus || request == kClearFeature || request == kSetFeature ||
                                      request == kGetConfiguration || request == kSetConfiguration))
            return gate_verdict::pass;
        return stall(g, h, "not a request of this device", out);
    case kRecipientInterface:
        if (!has_interface(s, target))
            return stall(g, h, "no such interface", out);
        if (type == kTypeClass ||
            (request == kGetStatus || request == kGetInterface || request == kSetInterface))
            return gate_verdict::pass;
        return stall(g, h, "not a request of this interface", out);
    case kRecipientEndpoint:
        if (endpoint_of(s, target) == nullptr)
            return stall(g, h, "no such endpoint", out);
        if (type == kTypeClass || (request == kGetStatus || request == kClearFeature || request == kSetFeature ||
                                   request == kSynchFrame))
            return gate_verdict::pass;
        return stall(g, h, "not a request of this endpoint", out);
    default:
        return stall(g, h, "no such recipient", out);
    }
}

}  // namespace

gate_verdict gate_request(device_gate& g, const kernel_request& req, translation_output& out)
{
    const usbip_header& h = req.header;
    if (h.command != CMD_SUBMIT)
        return gate_verdict::pass;  // an unlink: of a request passed on, or answered already
    if (h.ep == 0)
        return control(g, h, out);
    const uint8_t address = static_cast<uint8_t>((h.ep & 0x0F) | (h.direction != 0 ? 0x80 : 0));
    const accepted_endpoint* e = h.ep <= 0x0F ? endpoint_of(g.device.shape, address) : nullptr;
    if (e == nullptr)
        return stall(g, h, "not an endpoint of this device", out);
    if ((e->kind == endpoint_kind::isochronous) != is_iso(h))
        return stall(g, h, "not a transfer of this endpoint's type", out);
    return gate_verdict::pass;
}

}  // namespace vbusd
