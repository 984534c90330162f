#include "usbdev/standard_requests.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/last_error.h"
#include "platform/log/hex_dump.h"
#include "platform/log/log.h"
#include "usbdev/descriptors.h"

namespace {

// Error lines carry the handler's name even when a helper writes them.
#define NAMED_ERR(name, ...)                                                 \
    do {                                                                     \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR)     \
            log_error_line(name, __LINE__, __VA_ARGS__);                     \
    } while (0)

constexpr const char* STD_REQ = "process_standard_device_requests";
constexpr const char* EP_REQ = "process_endpoint_requests";

// Frames data (cut to what the host asked for) as the reply to req and writes it.
// Returns the bytes written, or 0 when the write failed.
size_t write_answer(usb_reply_sink& dev, const usbip_header& req, std::span<const uint8_t> data, const char* label)
{
    const size_t len = frame_control_reply(g_usb_write_buf, req, data);
    if (len == 0 || !soft_dev_write_reply(dev, len, label))
        return 0;
    return len;
}

// At the full-dump level the written packet follows its descriptor's line; at exactly that level
// its bytes are added, header and data.
void full_dump(const char* what, size_t written)
{
    if (LOG_LEVEL.load(std::memory_order_relaxed) < DUVO_DBG_FULL)
        return;
    DUVO_LOG(DUVO_DBG_FULL, "DUMP O/P USB_REQ_GET_DESCRIPTOR %s : ", what);
    if (LOG_LEVEL.load(std::memory_order_relaxed) != DUVO_DBG_FULL)
        return;
    const std::span<const uint8_t> packet =
        std::span<const uint8_t>(g_usb_write_buf).first(std::min(written, g_usb_write_buf.size()));
    log_raw("%s\n", platform::hex_bytes(packet, {.before = "0x", .after = " "}).c_str());
}

void answer_device_descriptor(usb_reply_sink& dev, const usbip_header& req)
{
    DUVO_LOG(DUVO_DBG_VDBG, "Send Device Descriptor");
    const size_t written = write_answer(dev, req, device_descriptor(), "USB_DT_DEVICE");
    if (written == 0) {
        NAMED_ERR(STD_REQ, "Write dev failed %d", static_cast<int>(platform::last_error()));
        return;
    }
    full_dump("USB_DT_DEVICE", written);
}

void answer_config_descriptor(usb_reply_sink& dev, const usbip_header& req)
{
    DUVO_LOG(DUVO_DBG_VDBG, "Send Config Descriptor");
    std::array<uint8_t, USB_CONFIG_SET_LEN> set{};
    std::span<const uint8_t> data;
    // A host that asks for 9 bytes only wants wTotalLength; the rates are set when it reads the whole.
    if (req.transfer_buffer_length == USB_CONFIG_DESCRIPTOR_LEN)
        data = config_descriptor_alone();
    else
        data = std::span(set).first(assemble_config_descriptor_set(set));
    const size_t written = write_answer(dev, req, data, "USB_DT_CONFIG");
    if (written == 0) {
        NAMED_ERR(STD_REQ, "Write dev failed");
        return;
    }
    full_dump("USB_DT_CONFIG", written);
}

void answer_string_descriptor(usb_reply_sink& dev, const usbip_header& req, uint8_t index)
{
    DUVO_LOG(DUVO_DBG_VDBG, "Send String Descriptor for %d", index);
    std::array<uint8_t, USB_STRING_DESCRIPTOR_MAX> buf{};
    const char* label = nullptr;
    const char* failure = nullptr;
    if (index == 0) {
        label = "STRING-GetLang";
        failure = "Write dev STRING-GetLang failed";
    } else if (index == 1) {
        label = "STRING-Serial";
        failure = "Write dev STRING-Serial failed";
    } else {
        const usb_string_entry* found = nullptr;
        for (const usb_string_entry& e : g_string_table) {
            if (e.index == index) {
                found = &e;
                break;
            }
        }
        if (found == nullptr) {
            // No reply: the request stays open at the bus driver.
            NAMED_ERR(STD_REQ, "Missing STRING DESCRIPTOR REQUEST for %d", index);
            return;
        }
        DUVO_LOG(DUVO_DBG_VDBG, "Found String Descriptor %d - \"%s\"", index, found->text);
        label = "STRING-GetEntry";
        failure = "Write dev STRING-GetEntry failed";
    }
    const std::optional<size_t> len = string_descriptor(index, buf);
    if (!len)
        return;
    if (write_answer(dev, req, std::span(buf).first(std::min(*len, buf.size())), label) == 0)
        NAMED_ERR(STD_REQ, "%s", failure);
}

void answer_empty(usb_reply_sink& dev, const usbip_header& req, const char* label, const char* who)
{
    const size_t len = frame_control_reply(g_usb_write_buf, req, {});
    if (len == 0 || !soft_dev_write_reply(dev, len, label))
        NAMED_ERR(who, "Write dev failed");
}

// A request the device cannot serve: a host takes an empty success as a broken device.
void answer_stall(usb_reply_sink& dev, const usbip_header& req, const char* label)
{
    const size_t len = frame_control_stall(g_usb_write_buf, req);
    if (len == 0 || !soft_dev_write_reply(dev, len, label))
        NAMED_ERR(STD_REQ, "Write dev failed");
}

// The device's two status bytes: self-powered as the configuration says, remote wake-up off.
void answer_device_status(usb_reply_sink& dev, const usbip_header& req)
{
    DUVO_LOG(DUVO_DBG_VDBG, "Get Status Request");
    constexpr uint8_t kSelfPoweredAttribute = 0x40;  // bmAttributes bit 6
    const uint8_t attributes = config_descriptor_alone()[7];
    const std::array<uint8_t, 2> status = {
        static_cast<uint8_t>((attributes & kSelfPoweredAttribute) != 0 ? 0x01 : 0x00),  // bit 0 self-powered
        0x00,
    };
    if (write_answer(dev, req, status, nullptr) == 0)
        NAMED_ERR(STD_REQ, "Write dev failed");
}

}  // namespace

void process_standard_device_requests(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req)
{
    switch (setup.bRequest) {
    case USB_REQ_GET_DESCRIPTOR: {
        const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
        const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
        switch (type) {
        case USB_DT_DEVICE:
            answer_device_descriptor(dev, req);
            break;
        case USB_DT_CONFIG:
            answer_config_descriptor(dev, req);
            break;
        case USB_DT_STRING:
            answer_string_descriptor(dev, req, index);
            break;
        default:
            DUVO_ERR_LIMITED("Not supported standard descriptor Request");
            DUVO_ERR_LIMITED("Need to handle this, But still continuing by replying the request");
            answer_stall(dev, req, "USB_DESC_ERR");
            break;
        }
        break;
    }
    case USB_REQ_GET_STATUS:
        answer_device_status(dev, req);
        break;
    case USB_REQ_GET_CONFIGURATION:
        DUVO_LOG(DUVO_DBG_VDBG, "Get Confiuration Request");
        break;
    case USB_REQ_SET_CONFIGURATION:
        DUVO_LOG(DUVO_DBG_VDBG, "Set Configuration Request");
        break;
    case USB_REQ_GET_INTERFACE:
        DUVO_ERR_LIMITED("Get Interface Request");
        break;
    case USB_REQ_SET_INTERFACE:
        DUVO_LOG(DUVO_DBG_VDBG, "Set Interface Request");
        answer_empty(dev, req, nullptr, STD_REQ);
        break;
    default:
        DUVO_ERR_LIMITED("Need to handle this, But still continuing by replying the request");
        answer_empty(dev, req, "USB_DEFAULT_STD_REQ", STD_REQ);
        DUVO_ERR("Need to Handle standard device request");
        break;
    }
}

void process_endpoint_requests(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req,
                               std::span<const uint8_t> data_stage)
{
    // Bytes the request did not carry print as zero.
    std::array<uint8_t, 3> first{};
    for (size_t i = 0; i < first.size() && i < data_stage.size(); ++i)
        first[i] = data_stage[i];

    const unsigned endpoint = setup.wIndex & 0x0F;
    switch (endpoint) {
    case 1:
        DUVO_LOG(DUVO_DBG_VDBG, "Ctrl request for ISOCH OUT endpoint");
        DUVO_LOG(DUVO_DBG_VDBG, "%s", platform::hex_bytes(first, {.between = " "}).c_str());
        break;
    case 2:
        DUVO_LOG(DUVO_DBG_VDBG, "Ctrl request for ISOCH IN endpoint");
        DUVO_LOG(DUVO_DBG_VDBG, "%s", platform::hex_bytes(first, {.between = " "}).c_str());
        break;
    case 3:
        DUVO_LOG(DUVO_DBG_VDBG, "Ctrl request for Interrupt IN endpoint");
        break;
    default:
        DUVO_ERR("Unknown Endpoint %x wIndex %x", endpoint, static_cast<unsigned>(setup.wIndex));
        break;
    }
    // Sampling-frequency SET_CUR, CLEAR_FEATURE and GET_STATUS alike are accepted and ignored.
    answer_empty(dev, req, nullptr, EP_REQ);
}
