#include "usbdev/usbip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/last_error.h"
#include "platform/log/hex_dump.h"
#include "platform/log/log.h"

std::array<uint8_t, USB_IO_BUF_SIZE> g_usb_write_buf{};

namespace {

uint32_t get_word(std::span<const uint8_t> in, size_t word, usbip_byte_order order)
{
    const uint8_t* p = in.data() + word * 4;
    if (order == usbip_byte_order::network)
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]};
}

void put_word(std::span<uint8_t> out, size_t word, uint32_t v, usbip_byte_order order)
{
    uint8_t* p = out.data() + word * 4;
    if (order == usbip_byte_order::network) {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    } else {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
    }
}

std::array<uint32_t, 10> words_of(const usbip_header& h)
{
    return {h.command,        h.seqnum,
            h.devid,          h.direction,
            h.ep,             h.transfer_flags,
            h.transfer_buffer_length, h.start_frame,
            h.number_of_packets,      h.interval};
}

usbip_header from_words(const std::array<uint32_t, 10>& w)
{
    usbip_header h;
    h.command = w[0];
    h.seqnum = w[1];
    h.devid = w[2];
    h.direction = w[3];
    h.ep = w[4];
    h.transfer_flags = w[5];
    h.transfer_buffer_length = w[6];
    h.start_frame = w[7];
    h.number_of_packets = w[8];
    h.interval = w[9];
    return h;
}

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
    for (size_t i = 0; i < d.size(); ++i) {
        std::span<uint8_t> rec = out.subspan(i * USBIP_ISO_DESC_SIZE, USBIP_ISO_DESC_SIZE);
        put_word(rec, 0, d[i].offset, usbip_byte_order::little);
        put_word(rec, 1, d[i].length, usbip_byte_order::little);
        put_word(rec, 2, d[i].actual_length, usbip_byte_order::little);
        put_word(rec, 3, d[i].status, usbip_byte_order::little);
    }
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

void encode_usbip_header(const usbip_header& h, usbip_byte_order order, std::span<uint8_t, USBIP_HEADER_SIZE> out)
{
    const auto w = words_of(h);
    for (size_t i = 0; i < w.size(); ++i)
        put_word(out, i, w[i], order);
    std::memcpy(out.data() + 40, h.setup.data(), h.setup.size());
}

usbip_header decode_usbip_header(std::span<const uint8_t, USBIP_HEADER_SIZE> in, usbip_byte_order order)
{
    std::array<uint32_t, 10> w{};
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = get_word(in, i, order);
    usbip_header h = from_words(w);
    std::memcpy(h.setup.data(), in.data() + 40, h.setup.size());
    return h;
}

bool duvo_header_correct_endian(std::span<const uint8_t> packet, usbip_header& out)
{
    if (packet.size() < USBIP_HEADER_SIZE)
        return false;
    const auto raw = packet.first<USBIP_HEADER_SIZE>();
    const uint32_t command = get_word(raw, 0, usbip_byte_order::network);
    // Unlinks carry the seqnum to cancel in word 5, so their words are converted too.
    const bool known = command >= CMD_SUBMIT && command <= RET_UNLINK;
    std::array<uint32_t, 10> w{};
    for (size_t i = 0; i < w.size(); ++i) {
        if (i < 5 || known) {
            w[i] = get_word(raw, i, usbip_byte_order::network);
        } else {
            std::memcpy(&w[i], raw.data() + i * 4, 4);  // as received
        }
    }
    if (!known)
        DUVO_ERR("unknown command in usb packet header: %d", static_cast<int>(command));
    out = from_words(w);
    std::memcpy(out.setup.data(), raw.data() + 40, out.setup.size());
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
    r.transfer_buffer_length = static_cast<uint32_t>(n);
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
    r.transfer_flags = static_cast<uint32_t>(-EPIPE);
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
    r.transfer_buffer_length = static_cast<uint32_t>(n);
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
    r.transfer_buffer_length = static_cast<uint32_t>(n);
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
    r.transfer_flags = static_cast<uint32_t>(status);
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
        log_info_line("CMD_UNLINK: seq %u", h.transfer_flags);
        break;
    case RET_SUBMIT:
        log_info_line("RET_SUBMIT: st %d al %u sf %d #p %d ec %d", static_cast<int32_t>(h.transfer_flags),
                      h.transfer_buffer_length, static_cast<int32_t>(h.start_frame),
                      static_cast<int32_t>(h.number_of_packets), static_cast<int32_t>(h.interval));
        break;
    case RET_UNLINK:
        log_info_line("RET_UNLINK: status %d", static_cast<int32_t>(h.transfer_flags));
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
