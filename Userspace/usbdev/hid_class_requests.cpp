#include "usbdev/hid_class_requests.h"

#include <algorithm>

#include "common/config_block.h"
#include "common/link_state.h"
#include "common/session_state.h"
#include "platform/log/hex_dump.h"
#include "platform/log/log.h"
#include "resources/resource.h"
#include "usbdev/descriptors.h"
#include "usbdev/device_identity.h"
#include "usbdev/phone_notices.h"
#include "usbdev/routing.h"
#include "usbdev/standard_requests.h"
#include "usbdev/ui_notices.h"

namespace {

constexpr const char* OP_NAME = "process_hid_class_specific_requests";
constexpr const char* SET_REPORT_NAME = "process_hid_class_ReqSetReport_corra";

// Error lines carry the handler's name whichever helper writes them.
#define NAMED_ERR(name, ...)                                             \
    do {                                                                 \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR) \
            log_error_line(name, __LINE__, __VA_ARGS__);                 \
    } while (0)

// Frames data (cut to what the host asked for) and writes it; the bytes written, 0 on failure.
size_t answer(usb_reply_sink& dev, const usbip_header& req, std::span<const uint8_t> data, const char* label)
{
    const size_t len = frame_control_reply(g_usb_write_buf, req, data);
    if (len == 0 || !soft_dev_write_reply(dev, len, label))
        return 0;
    return len;
}

// At the full-dump level the line follows the write; at exactly that level the written packet's
// bytes are added, header and data.
void full_dump(size_t written)
{
    if (LOG_LEVEL.load(std::memory_order_relaxed) < DUVO_DBG_FULL)
        return;
    DUVO_LOG(DUVO_DBG_FULL, "DUMP O/P USB_REQ_GET_DESCRIPTOR : ");
    if (LOG_LEVEL.load(std::memory_order_relaxed) != DUVO_DBG_FULL)
        return;
    const std::span<const uint8_t> packet =
        std::span<const uint8_t>(g_usb_write_buf).first(std::min(written, g_usb_write_buf.size()));
    log_raw("%s\n", platform::hex_bytes(packet, {.before = "0x", .after = " "}).c_str());
}

// Reading the report descriptor is the host's last enumeration step: the whole system learns the
// device is ready, the phone first.
void enumeration_completed()
{
    soft_device_state = ENUMERATING_COMPLETED;
    DUVO_LOG(DUVO_DBG_WRN, "%s: %d soft_device_state ENUMERATING_COMPLETED", OP_NAME, __LINE__);
    tell_phone(phone_notice::enumeration_completed);

    if (pairing_choices().mode.load() == PAIR_MODE_MANUAL)
        tell_ui(ui_notice::close_pair_dialog);

    tell_ui(ui_notice::tray_state, {.icon = IDI_TRAY_PAIRED, .text = "Pellucor - Paired", .balloon = "Paired"});

    tell_phone(phone_notice::web_server_query);
    if (g_link_state.gruu_valid.load() != 0) {
        DUVO_LOG(DUVO_DBG_WRN, "Seeking DSCP value from the phone");
        tell_phone(phone_notice::qos_query);
    }
}

void get_report(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req)
{
    const uint8_t id = static_cast<uint8_t>(setup.wValue & 0xFF);
    DUVO_LOG(DUVO_DBG_VDBG, "HID: Get Report %x", id);
    std::span<const uint8_t> identity;
    const char* label = nullptr;
    if (id == HID_IDENTITY_REPORT_11[0]) {
        identity = HID_IDENTITY_REPORT_11;
        label = "USB_HID_GET_REPORT_11";
    } else if (id == HID_IDENTITY_REPORT_12[0]) {
        identity = HID_IDENTITY_REPORT_12;
        label = "USB_HID_GET_REPORT_12";
    } else {
        NAMED_ERR(OP_NAME, "HID: Unhandled Get Report %x", id);
        return;  // no reply
    }
    if (answer(dev, req, identity, label) == 0)
        NAMED_ERR(OP_NAME, "Write dev failed");
}

void get_descriptor(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req)
{
    switch (setup.wValue >> 8) {
    case HID_DT_HID:
        DUVO_LOG(DUVO_DBG_VDBG, "HID: HID Descriptor");
        return;  // no reply
    case HID_DT_REPORT: {
        DUVO_LOG(DUVO_DBG_VDBG, "HID: Report Descriptor");
        const size_t written = answer(dev, req, hid_report_descriptor(), "USB_HID_DESC_DT_REPORT");
        if (written == 0)
            NAMED_ERR(OP_NAME, "Write dev failed");
        else
            full_dump(written);
        enumeration_completed();
        return;
    }
    case HID_DT_PHYSICAL:
        DUVO_LOG(DUVO_DBG_VDBG, "HID: Physical Descriptor");
        return;  // no reply
    default:
        NAMED_ERR(OP_NAME, "HID: Unsupported Descriptor");
        return;  // no reply
    }
}

}  // namespace

void process_hid_class_ReqSetReport_corra(usb_reply_sink& dev, const usb_setup_packet& setup,
                                          const usbip_header& req, std::span<const uint8_t> data_stage)
{
    const uint8_t id = static_cast<uint8_t>(setup.wValue & 0xFF);
    // What actually arrived: never more than the request announced, never a byte it did not carry.
    const int length = static_cast<int>(data_stage.size());
    const hid_led_report* led = nullptr;
    for (const hid_led_report& r : g_hid_led_reports)
        if (r.id == id)
            led = &r;

    if (led == nullptr) {
        NAMED_ERR(SET_REPORT_NAME, "HID SetReport: ID:%d length:%d is not recognized", id, length);
    } else if (data_stage.size() >= 2 && data_stage[0] == id) {
        DUVO_LOG(DUVO_DBG_DBG, "HID SetReport: ID:%d %.*s set to %d", id, static_cast<int>(led->name.size()),
                 led->name.data(), data_stage[1]);
        tell_phone(phone_notice::hid_output, {.report_id = id, .report_value = data_stage[1]});
    } else {
        NAMED_ERR(SET_REPORT_NAME, "HID SetReport: ID:%d %.*s length:%d data:%d do not match", id,
                  static_cast<int>(led->name.size()), led->name.data(), length,
                  data_stage.empty() ? 0 : data_stage[0]);
    }
    // The host's write completes whatever it carried.
    if (answer(dev, req, {}, "HID_SetReportOk") == 0)
        NAMED_ERR(SET_REPORT_NAME, "Write dev failed HID_SetReportOk");
}

void process_hid_class_specific_requests(usb_reply_sink& dev, const usb_setup_packet& setup,
                                         const usbip_header& req, std::span<const uint8_t> data_stage)
{
    if ((setup.wIndex & 0xFF) != 3)
        return;  // no reply
    DUVO_LOG(DUVO_DBG_VDBG, "HID Class Specific Request");
    switch (setup.bRequest) {
    case USB_HID_REQ_GET_REPORT:
        get_report(dev, setup, req);
        return;
    case USB_REQ_GET_DESCRIPTOR:
        get_descriptor(dev, setup, req);
        return;
    case USB_HID_REQ_SET_REPORT:
        process_hid_class_ReqSetReport_corra(dev, setup, req, data_stage);
        return;
    case USB_HID_REQ_SET_IDLE:
        // The idle rate is not kept: reports go out when the phone has something to say.
        DUVO_LOG(DUVO_DBG_VDBG, "HID: SET IDLE Request");
        if (answer(dev, req, {}, "USB_HID_SET_IDLE") == 0)
            NAMED_ERR(OP_NAME, "Write dev failed");
        return;
    default:
        NAMED_ERR(OP_NAME, "Unhandled HID Class Specific request %x", setup.bRequest);
        NAMED_ERR(OP_NAME, "Need to handle this, But still continuing by replying the request");
        if (answer(dev, req, {}, nullptr) == 0)
            NAMED_ERR(OP_NAME, "Write dev failed");
        return;
    }
}

void install_hid_class_requests()
{
    g_class_request_handlers.hid_class = process_hid_class_specific_requests;
}
