#include "usbdev/routing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/config_block.h"
#include "platform/log/log.h"
#include "usbdev/device_loop.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/standard_requests.h"
#include "usbdev/stream_state.h"

class_request_handlers g_class_request_handlers;
platform::Event g_intr_req_event;

namespace {

// Logs what is odd about the sequence; no request is refused for it.
void check_seqnum(uint32_t seqnum)
{
    if (g_device_streams.first_req_seen.load() == 0) {
        DUVO_LOG(DUVO_DBG_DBG, "first req %d", static_cast<int>(seqnum));
        g_device_streams.first_req_seen = 1;
        g_device_run.last_seqnum = seqnum;
        return;
    }
    const uint32_t last = g_device_run.last_seqnum.load();
    if (seqnum == last + 1) {
        // in order
    } else if (seqnum < last) {
        DUVO_ERR_LIMITED("recvd old packet old %d recv %d", static_cast<int>(last), static_cast<int>(seqnum));
    } else if (seqnum == last) {
        DUVO_ERR_LIMITED("It can't be: May be first packet %d", static_cast<int>(seqnum));
    } else {
        DUVO_ERR_LIMITED("req missing old %d recvd %d", static_cast<int>(last), static_cast<int>(seqnum));
    }
    g_device_run.last_seqnum = seqnum;
}

// The OUT data that followed the header: never more than the request announced or the read delivered,
// and never the packet descriptors that end an isochronous request.
std::span<const uint8_t> out_data_of(const usbip_header& h, std::span<const uint8_t> packet)
{
    std::span<const uint8_t> rest = packet.subspan(USBIP_HEADER_SIZE);
    const bool isochronous = h.ep == USB_EP_ISOCH_OUT || h.ep == USB_EP_ISOCH_IN;
    const uint64_t descriptors = isochronous ? uint64_t{h.number_of_packets} * USBIP_ISO_DESC_SIZE : 0;
    if (descriptors <= rest.size())
        rest = rest.first(rest.size() - static_cast<size_t>(descriptors));
    return rest.first(std::min<size_t>(rest.size(), h.transfer_buffer_length));
}

void write_or_log(usb_reply_sink& dev, size_t len)
{
    if (len != 0 && !soft_dev_write_reply(dev, len, nullptr))
        DUVO_ERR("Write dev failed");
}

// A request for something the device does not have is refused as a real device refuses it (a
// stall), and the device goes on reading: one odd request must not leave every later one unread.
void refuse_request(usb_reply_sink& dev, const usbip_header& h)
{
    write_or_log(dev, frame_control_stall(g_usb_write_buf, h));
}

// A cancelled request is answered -ECONNRESET while it was still open, 0 when it had been answered
// already (or was never known); an open one is removed so it can never be completed afterwards.
void process_unlink(usb_reply_sink& dev, const usbip_header& h)
{
    const uint32_t target = h.unlink_seqnum();
    const bool was_open = isoch_in_unlink(target) || intr_in_unlink(target) || g_pb_ring.unlink(target);
    if (!was_open) {
        // An answer taken by a pacing thread goes out first, also one it handed to the loop.
        soft_dev_direct_settle();
        soft_dev_handoff_flush(dev);
    }
    DUVO_LOG(DUVO_DBG_VDBG, "unlink seq %u: %s", target, was_open ? "cancelled" : "already answered");
    write_or_log(dev, frame_unlink_reply(g_usb_write_buf, h, was_open ? -ECONNRESET : 0));
}

int route_control(usb_reply_sink& dev, const usbip_header& h, std::span<const uint8_t> packet)
{
    const usb_setup_packet setup = usb_setup_of(h);
    const std::span<const uint8_t> data_stage = h.direction == 0 ? out_data_of(h, packet) : std::span<const uint8_t>{};
    if ((setup.bmRequestType & 0x01) != 0) {
        // Interface (or other) recipient, whatever the type bits: SET_INTERFACE and the HID report
        // descriptor reach the class handlers.
        const uint8_t intf = static_cast<uint8_t>(setup.wIndex & 0xFF);
        control_request_handler handler = nullptr;
        const char* name = nullptr;
        if (intf <= USB_INTF_MIC_STREAM) {
            handler = g_class_request_handlers.audio_class;
            name = "process_audio_class_specific_requests";
        } else if (intf == USB_INTF_HID) {
            handler = g_class_request_handlers.hid_class;
            name = "process_hid_class_specific_requests";
        } else {
            DUVO_ERR_LIMITED("request 0x%02x 0x%02x for interface %u refused: no such interface", setup.bmRequestType,
                             setup.bRequest, intf);
            refuse_request(dev, h);
            return 0;
        }
        DUVO_LOG(DUVO_DBG_VDBG, "%s", name);
        if (handler == nullptr) {
            DUVO_LOG_LIMITED(DUVO_DBG_WRN, "unhandled request 0x%02x 0x%02x on interface %u", setup.bmRequestType,
                     setup.bRequest, intf);
            return 0;
        }
        handler(dev, setup, h, data_stage);
        return 0;
    }
    if ((setup.bmRequestType & 0x02) != 0) {
        DUVO_LOG(DUVO_DBG_VDBG, "process_endpoint_requests");
        process_endpoint_requests(dev, setup, h, data_stage);
        return 0;
    }
    DUVO_LOG(DUVO_DBG_VDBG, "process_standard_device_requests");
    process_standard_device_requests(dev, setup, h);
    return 0;
}

void queue_intr_in(const usbip_header& h)
{
    if (intr_in_append(h) > 0)
        DUVO_LOG(DUVO_DBG_VDBG, "intr in list is not empty");
    g_intr_req_event.set();
    DUVO_LOG(DUVO_DBG_VDBG, "added intr in req seq num %d", static_cast<int>(h.seqnum));
}

void queue_isoch_in(usb_reply_sink& dev, const usbip_header& h)
{
    DUVO_LOG(DUVO_DBG_VDBG, "II");
    if (isoch_in_append(h))
        return;
    // More open requests than the device keeps: answer this one with silence rather than never.
    DUVO_ERR_LIMITED("isoch in list full, seq %u answered with silence", h.seqnum);
    const size_t room = g_usb_write_buf.size() - USBIP_HEADER_SIZE - USBIP_ISO_DESC_BYTES;
    const size_t n = std::min<size_t>(h.transfer_buffer_length, room);
    std::memset(g_usb_write_buf.data() + USBIP_HEADER_SIZE, 0, n);
    write_or_log(dev, frame_isoch_in_completion(g_usb_write_buf, h, n));
}

}  // namespace

void process_Isoch_out_requests(usb_reply_sink& dev, const usbip_header& req, std::span<const uint8_t> data)
{
    if (g_pb_ring.put(req, data) == pb_store_result::busy) {
        DUVO_ERR_LIMITED("PB RB FULL");
        // The audio is dropped, but the host still gets its completion.
        write_or_log(dev, frame_isoch_out_ack(g_usb_write_buf, req));
    }
    if (device_mode() && g_device_run.first_render_pk.exchange(0) != 0) {
        DUVO_LOG(DUVO_DBG_VDBG, "first_isoch_out_pkt");
        const platform::Event start = platform::open_event(PB_START_STOP_EVENT_NAME);
        if (!start.set())
            DUVO_ERR("cannot set pb start stop event");
    }
}

int process_dev_data(usb_reply_sink& dev, std::span<const uint8_t> packet)
{
    usbip_header h;
    if (!duvo_header_correct_endian(packet, h)) {
        DUVO_ERR_LIMITED("short usb packet: %d bytes", static_cast<int>(packet.size()));
        return 0;
    }
    dump_usbip_header(h);
    check_seqnum(h.seqnum);

    if (h.command == CMD_UNLINK) {
        process_unlink(dev, h);
        return 0;
    }
    if (h.command != CMD_SUBMIT) {
        DUVO_ERR_LIMITED("not a request, command %u seq %u dropped", h.command, h.seqnum);
        return 0;
    }

    switch (h.ep) {
    case USB_EP_CONTROL:
        return route_control(dev, h, packet);
    case USB_EP_INTR_IN:
        queue_intr_in(h);
        return 0;
    case USB_EP_ISOCH_OUT:
        DUVO_LOG(DUVO_DBG_VDBG, "I OUT Req --> %d", static_cast<int>(h.seqnum));
        process_Isoch_out_requests(dev, h, out_data_of(h, packet));
        return 0;
    case USB_EP_ISOCH_IN:
        queue_isoch_in(dev, h);
        return 0;
    default:
        DUVO_ERR_LIMITED("Not valid endpoint req");
        dump_usbip_header(h);
        refuse_request(dev, h);
        return 0;
    }
}
