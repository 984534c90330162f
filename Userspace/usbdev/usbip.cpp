#include "usbdev/usbip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/last_error.h"
#include "platform/log/hex_dump.h"
#include "platform/log/log.h"

std::array<uint8_t, USB_IO_BUF_SIZE> g_usb_write_buf{};

namespace {

// The reply header common to every reply: command + 2 and the request's seqnum, the rest zero.
usbip_header reply_base(const usbip_header& req)
{
    usbip_header r;
    r.command = req.command + 2;
    r.seqnum = req.seqnum;
    return r;
}

void put_header(std::span<uint8_t> out, const usbip_header& h)
{
    encode_usbip_header(h, usbip_byte_order::little, out.first<USBIP_HEADER_SIZE>());
}

void put_descriptors(std::span<uint8_t> out, uint32_t length)
{
    std::array<usbip_iso_packet_descriptor, USBIP_ISO_DESC_COUNT> d;
    prepare_isoch_descriptors(length, d);
    for (size_t i = 0; i < d.size(); ++i)
        encode_usbip_iso_descriptor(
            d[i], usbip_byte_order::little, out.subspan(i * USBIP_ISO_DESC_SIZE).first<USBIP_ISO_DESC_SIZE>());
}

}  // namespace

usb_setup_packet usb_setup_of(const usbip_header& h)
{
    const auto& s = h.setup;
    usb_setup_packet p;
    p.bmRequestType = s[0];
    p.bRequest = s[1];
    p.wValue = static_cast<uint16_t>(s[2] | s[3] << 8);
    p.wIndex = static_cast<uint16_t>(s[4] | s[5] << 8);
    p.wLength = static_cast<uint16_t>(s[6] | s[7] << 8);
    return p;
}

bool duvo_header_correct_endian(std::span<const uint8_t> packet, usbip_header& out)
{
    if (packet.size() < USBIP_HEADER_SIZE)
        return false;
    const auto raw = packet.first<USBIP_HEADER_SIZE>();
    out = decode_usbip_header(raw, usbip_byte_order::network);
    // Unlinks carry the seqnum to cancel in word 5, so their words are converted too.
    const bool known = out.command >= CMD_SUBMIT && out.command <= RET_UNLINK;
    if (!known) {
        DUVO_ERR("unknown command in usb packet header: %d", static_cast<int>(out.command));
        // Words 5 to 9 mean what the command says, so they stay as received.
        uint32_t* const tail[] = {&out.transfer_flags, &out.transfer_buffer_length, &out.start_frame,
                                  &out.number_of_packets, &out.interval};
        for (size_t i = 0; i < std::size(tail); ++i)
            std::memcpy(tail[i], raw.data() + (5 + i) * 4, 4);
    }
    return true;
}

int prepare_isoch_descriptors(uint32_t length, std::span<usbip_iso_packet_descriptor, USBIP_ISO_DESC_COUNT> out)
{
    const uint32_t n = length / USBIP_ISO_DESC_COUNT;
    for (uint32_t i = 0; i < USBIP_ISO_DESC_COUNT; ++i)
        out[i] = {.offset = i * n, .length = n, .actual_length = n, .status = 0};
    return 0;
}

size_t frame_control_reply(std::span<uint8_t> out, const usbip_header& req, std::span<const uint8_t> data)
{
    // The host asked for at most wLength bytes into a buffer of transfer_buffer_length: a strict host
    // drops the device when a reply carries more than either.
    const size_t limit = std::min<size_t>(usb_setup_of(req).wLength, req.transfer_buffer_length);
    const size_t n = std::min(data.size(), limit);
    if (out.size() < USBIP_HEADER_SIZE + n)
        return 0;
    usbip_header r = reply_base(req);
    r.set_actual_length(static_cast<uint32_t>(n));
    put_header(out, r);
    if (n > 0)
        std::memcpy(out.data() + USBIP_HEADER_SIZE, data.data(), n);
    return USBIP_HEADER_SIZE + n;
}

size_t frame_control_stall(std::span<uint8_t> out, const usbip_header& req)
{
    if (out.size() < USBIP_HEADER_SIZE)
        return 0;
    usbip_header r = reply_base(req);
    r.set_status(-EPIPE);
    put_header(out, r);
    return USBIP_HEADER_SIZE;
}

size_t frame_isoch_out_ack(std::span<uint8_t> out, const usbip_header& req)
{
    if (out.size() < USBIP_HEADER_SIZE + USBIP_ISO_DESC_BYTES)
        return 0;
    usbip_header r = reply_base(req);
    r.direction = req.direction;
    r.ep = req.ep;
    r.number_of_packets = req.number_of_packets;
    put_header(out, r);
    put_descriptors(out.subspan(USBIP_HEADER_SIZE), req.transfer_buffer_length);
    return USBIP_HEADER_SIZE + USBIP_ISO_DESC_BYTES;
}

size_t frame_isoch_in_completion(std::span<uint8_t> out, const usbip_header& req, size_t audio_len)
{
    const size_t n = std::min<size_t>(audio_len, req.transfer_buffer_length);
    if (out.size() < USBIP_HEADER_SIZE + n + USBIP_ISO_DESC_BYTES)
        return 0;
    usbip_header r = reply_base(req);
    r.direction = req.direction;
    r.ep = req.ep;
    r.set_actual_length(static_cast<uint32_t>(n));
    r.number_of_packets = req.number_of_packets;
    put_header(out, r);
    put_descriptors(out.subspan(USBIP_HEADER_SIZE + n), static_cast<uint32_t>(n));
    return USBIP_HEADER_SIZE + n + USBIP_ISO_DESC_BYTES;
}

size_t frame_interrupt_in_completion(std::span<uint8_t> out, const usbip_header& req,
                                     std::span<const uint8_t> report)
{
    const size_t n = std::min<size_t>(report.size(), req.transfer_buffer_length);
    if (out.size() < USBIP_HEADER_SIZE + n)
        return 0;
    usbip_header r = reply_base(req);
    r.direction = req.direction;
    r.ep = req.ep;
    r.set_actual_length(static_cast<uint32_t>(n));
    r.number_of_packets = req.number_of_packets;
    put_header(out, r);
    if (n > 0)
        std::memcpy(out.data() + USBIP_HEADER_SIZE, report.data(), n);
    return USBIP_HEADER_SIZE + n;
}

size_t frame_unlink_reply(std::span<uint8_t> out, const usbip_header& unlink_req, int32_t status)
{
    if (out.size() < USBIP_HEADER_SIZE)
        return 0;
    usbip_header r;
    r.command = RET_UNLINK;
    r.seqnum = unlink_req.seqnum;
    r.set_status(status);
    put_header(out, r);
    return USBIP_HEADER_SIZE;
}

bool soft_dev_write_reply(usb_reply_sink& dev, size_t length, const char* label)
{
    length = std::min(length, g_usb_write_buf.size());
    if (label != nullptr)
        dump_usb_send(label, length);
    return dev.write_reply(std::span<const uint8_t>(g_usb_write_buf.data(), length));
}

void send_control_reply(usb_reply_sink& dev, const usbip_header& req, const control_reply& reply)
{
    if (reply.answer == control_answer::none)
        return;
    std::span<const uint8_t> data;
    if (reply.answer == control_answer::data)
        data = reply.data;
    const size_t len = frame_control_reply(g_usb_write_buf, req, data);
    if (len == 0)
        return;  // cannot happen: a control reply is cut to at most 65535 bytes
    if (!soft_dev_write_reply(dev, len, reply.label)) {
        if (reply.log_error_code)
            DUVO_ERR("Write dev failed %d", static_cast<int>(platform::last_error()));
        else
            DUVO_ERR("Write dev failed");
    }
}

void dump_usbip_header(const usbip_header& h)
{
    if (LOG_LEVEL.load(std::memory_order_relaxed) < DUVO_DBG_DUMP)
        return;
    log_raw("\n\n");
    log_info_line("BASE: cmd %u seq %u devid %u dir %u ep %u", h.command, h.seqnum, h.devid, h.direction, h.ep);
    switch (h.command) {
    case CMD_SUBMIT: {
        log_info_line("CMD_SUBMIT: x_flags %u x_len %u sf %u #p %u iv %u", h.transfer_flags,
                      h.transfer_buffer_length, h.start_frame, h.number_of_packets, h.interval);
        log_info_line("ST PKT: %s", platform::hex_bytes(h.setup, {.before = "0x", .between = " "}).c_str());
        break;
    }
    case CMD_UNLINK:
        log_info_line("CMD_UNLINK: seq %u", h.unlink_seqnum());
        break;
    case RET_SUBMIT:
        log_info_line("RET_SUBMIT: st %d al %u sf %d #p %d ec %d", h.status(), h.actual_length(),
                      static_cast<int32_t>(h.start_frame), static_cast<int32_t>(h.number_of_packets),
                      static_cast<int32_t>(h.error_count()));
        break;
    case RET_UNLINK:
        log_info_line("RET_UNLINK: status %d", h.status());
        break;
    default:
        log_info_line("UNKNOWN");
        break;
    }
}

void dump_usb_send(const char* label, size_t length)
{
    if (LOG_LEVEL.load(std::memory_order_relaxed) < DUVO_DBG_DUMP)
        return;
    if (length < USBIP_HEADER_SIZE || length > g_usb_write_buf.size()) {
        log_info_line("USB send invalid buf:%p len:%d", static_cast<const void*>(g_usb_write_buf.data()),
                      static_cast<int>(length));
        return;
    }
    const usbip_header r =
        decode_usbip_header(std::span<const uint8_t>(g_usb_write_buf).first<USBIP_HEADER_SIZE>(),
                            usbip_byte_order::little);
    log_info_line("USB send len:%d(%d) cmd:%x seq:%d dir:%x ep:%x act:%d/0x%x pkts:%d/0x%x - %s",
                  static_cast<int>(length - USBIP_HEADER_SIZE), static_cast<int>(length), r.command,
                  static_cast<int>(r.seqnum), r.direction, r.ep, static_cast<int>(r.transfer_buffer_length),
                  r.transfer_buffer_length, static_cast<int>(r.number_of_packets), r.number_of_packets,
                  label != nullptr ? label : "");
    const std::span<const uint8_t> data = std::span<const uint8_t>(g_usb_write_buf).first(length);
    for (size_t at = USBIP_HEADER_SIZE; at < length; at += 16) {
        const std::span<const uint8_t> line = data.subspan(at, std::min<size_t>(16, length - at));
        log_info_line("%s", platform::hex_bytes(line, {.before = " "}).c_str());
    }
}
