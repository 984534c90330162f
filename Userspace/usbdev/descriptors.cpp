#include "usbdev/descriptors.h"

#include <algorithm>
#include <cstring>

#include "platform/log/log.h"
#include "usbdev/device_identity.h"
#include "usbdev/stream_state.h"

char g_phone_serial[50] = "SerialUnset";

namespace {

constexpr uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
constexpr uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// Descriptor types and class codes used below.
constexpr uint8_t DT_DEVICE = 0x01;
constexpr uint8_t DT_CONFIG = 0x02;
constexpr uint8_t DT_STRING = 0x03;
constexpr uint8_t DT_INTERFACE = 0x04;
constexpr uint8_t DT_ENDPOINT = 0x05;
constexpr uint8_t DT_INTERFACE_ASSOCIATION = 0x0B;
constexpr uint8_t DT_HID = 0x21;
constexpr uint8_t DT_HID_REPORT = 0x22;
constexpr uint8_t DT_CS_INTERFACE = 0x24;
constexpr uint8_t DT_CS_ENDPOINT = 0x25;

constexpr uint8_t CLASS_AUDIO = 0x01;
constexpr uint8_t CLASS_HID = 0x03;
constexpr uint8_t SUBCLASS_AUDIOCONTROL = 0x01;
constexpr uint8_t SUBCLASS_AUDIOSTREAMING = 0x02;

constexpr uint8_t AC_HEADER = 0x01;
constexpr uint8_t AC_INPUT_TERMINAL = 0x02;
constexpr uint8_t AC_OUTPUT_TERMINAL = 0x03;
constexpr uint8_t AC_FEATURE_UNIT = 0x06;
constexpr uint8_t AS_GENERAL = 0x01;
constexpr uint8_t AS_FORMAT_TYPE = 0x02;
constexpr uint8_t EP_GENERAL = 0x01;

constexpr uint16_t TT_USB_STREAMING = 0x0101;
constexpr uint16_t TT_ECHO_CANCELLING_SPEAKERPHONE = 0x0405;

constexpr uint8_t STRING_MANUFACTURER = 2;
constexpr uint8_t STRING_PRODUCT = 3;
constexpr uint8_t STRING_SERIAL = 1;

// --- Configuration, descriptor by descriptor -------------------------------------------------

constexpr uint8_t config_desc[] = {
    0x09,                 // bLength
    DT_CONFIG,            // bDescriptorType
    lo(225), hi(225),     // wTotalLength
    0x04,                 // bNumInterfaces
    0x01,                 // bConfigurationValue
    0x00,                 // iConfiguration
    0xC0,                 // bmAttributes: self-powered
    0xFA,                 // bMaxPower: 500 mA
};

constexpr uint8_t iad_desc[] = {
    0x08,                      // bLength
    DT_INTERFACE_ASSOCIATION,  // bDescriptorType
    0x00,                      // bFirstInterface
    0x03,                      // bInterfaceCount
    CLASS_AUDIO,               // bFunctionClass
    0x00,                      // bFunctionSubClass
    0x00,                      // bFunctionProtocol
    STRING_PRODUCT,            // iFunction
};

constexpr uint8_t ac_interface_desc[] = {
    0x09,                   // bLength
    DT_INTERFACE,           // bDescriptorType
    0x00,                   // bInterfaceNumber
    0x00,                   // bAlternateSetting
    0x00,                   // bNumEndpoints
    CLASS_AUDIO,            // bInterfaceClass
    SUBCLASS_AUDIOCONTROL,  // bInterfaceSubClass
    0x00,                   // bInterfaceProtocol
    0x00,                   // iInterface
};

constexpr uint8_t ac_header_desc[] = {
    0x0A,                     // bLength
    DT_CS_INTERFACE,          // bDescriptorType
    AC_HEADER,                // bDescriptorSubtype
    lo(0x0100), hi(0x0100),   // bcdADC
    lo(70), hi(70),           // wTotalLength: this header through output terminal 6
    0x02,                     // bInCollection
    AUDIO_OUT_INTERFACE_NUM,  // baInterfaceNr(1)
    AUDIO_IN_INTERFACE_NUM,   // baInterfaceNr(2)
};

constexpr uint8_t speaker_input_terminal_desc[] = {
    0x0C,                                     // bLength
    DT_CS_INTERFACE,                          // bDescriptorType
    AC_INPUT_TERMINAL,                        // bDescriptorSubtype
    0x01,                                     // bTerminalID
    lo(TT_USB_STREAMING), hi(TT_USB_STREAMING),  // wTerminalType
    0x06,                                     // bAssocTerminal
    0x01,                                     // bNrChannels
    0x00, 0x00,                               // wChannelConfig
    0x00,                                     // iChannelNames
    0x00,                                     // iTerminal
};

constexpr uint8_t speaker_feature_unit_desc[] = {
    0x09,             // bLength
    DT_CS_INTERFACE,  // bDescriptorType
    AC_FEATURE_UNIT,  // bDescriptorSubtype
    0x02,             // bUnitID
    0x01,             // bSourceID
    0x01,             // bControlSize
    0x03,             // bmaControls(0): mute, volume
    0x00,             // bmaControls(1)
    0x00,             // iFeature
};

constexpr uint8_t speaker_output_terminal_desc[] = {
    0x09,                                                                // bLength
    DT_CS_INTERFACE,                                                     // bDescriptorType
    AC_OUTPUT_TERMINAL,                                                  // bDescriptorSubtype
    0x03,                                                                // bTerminalID
    lo(TT_ECHO_CANCELLING_SPEAKERPHONE), hi(TT_ECHO_CANCELLING_SPEAKERPHONE),  // wTerminalType
    0x04,                                                                // bAssocTerminal
    0x02,                                                                // bSourceID
    0x00,                                                                // iTerminal
};

constexpr uint8_t mic_input_terminal_desc[] = {
    0x0C,                                                                // bLength
    DT_CS_INTERFACE,                                                     // bDescriptorType
    AC_INPUT_TERMINAL,                                                   // bDescriptorSubtype
    0x04,                                                                // bTerminalID
    lo(TT_ECHO_CANCELLING_SPEAKERPHONE), hi(TT_ECHO_CANCELLING_SPEAKERPHONE),  // wTerminalType
    0x03,                                                                // bAssocTerminal
    0x01,                                                                // bNrChannels
    0x00, 0x00,                                                          // wChannelConfig
    0x00,                                                                // iChannelNames
    0x00,                                                                // iTerminal
};

constexpr uint8_t mic_feature_unit_desc[] = {
    0x09,             // bLength
    DT_CS_INTERFACE,  // bDescriptorType
    AC_FEATURE_UNIT,  // bDescriptorSubtype
    0x05,             // bUnitID
    0x04,             // bSourceID
    0x01,             // bControlSize
    0x03,             // bmaControls(0): mute, volume
    0x00,             // bmaControls(1)
    0x00,             // iFeature
};

constexpr uint8_t mic_output_terminal_desc[] = {
    0x09,                                     // bLength
    DT_CS_INTERFACE,                          // bDescriptorType
    AC_OUTPUT_TERMINAL,                       // bDescriptorSubtype
    0x06,                                     // bTerminalID
    lo(TT_USB_STREAMING), hi(TT_USB_STREAMING),  // wTerminalType
    0x01,                                     // bAssocTerminal
    0x05,                                     // bSourceID
    0x00,                                     // iTerminal
};

constexpr uint8_t speaker_alt0_desc[] = {
    0x09,                     // bLength
    DT_INTERFACE,             // bDescriptorType
    AUDIO_OUT_INTERFACE_NUM,  // bInterfaceNumber
    0x00,                     // bAlternateSetting: idle
    0x00,                     // bNumEndpoints
    CLASS_AUDIO,              // bInterfaceClass
    SUBCLASS_AUDIOSTREAMING,  // bInterfaceSubClass
    0x00,                     // bInterfaceProtocol
    0x00,                     // iInterface
};

constexpr uint8_t speaker_alt1_desc[] = {
    0x09,                     // bLength
    DT_INTERFACE,             // bDescriptorType
    AUDIO_OUT_INTERFACE_NUM,  // bInterfaceNumber
    0x01,                     // bAlternateSetting: streaming
    0x01,                     // bNumEndpoints
    CLASS_AUDIO,              // bInterfaceClass
    SUBCLASS_AUDIOSTREAMING,  // bInterfaceSubClass
    0x00,                     // bInterfaceProtocol
    0x00,                     // iInterface
};

constexpr uint8_t speaker_as_general_desc[] = {
    0x07,                   // bLength
    DT_CS_INTERFACE,        // bDescriptorType
    AS_GENERAL,             // bDescriptorSubtype
    0x01,                   // bTerminalLink: input terminal 1
    0x01,                   // bDelay
    lo(0x0001), hi(0x0001),  // wFormatTag: PCM
};

// Rate fields rewritten by the assembly.
uint8_t speaker_format_desc[] = {
    0x0B,               // bLength
    DT_CS_INTERFACE,    // bDescriptorType
    AS_FORMAT_TYPE,     // bDescriptorSubtype
    0x01,               // bFormatType: type I
    0x01,               // bNrChannels
    0x02,               // bSubframeSize
    0x10,               // bBitResolution
    0x01,               // bSamFreqType: one frequency
    0x80, 0xBB, 0x00,   // tSamFreq[1]
};

uint8_t speaker_endpoint_desc[] = {
    0x09,          // bLength
    DT_ENDPOINT,   // bDescriptorType
    0x01,          // bEndpointAddress: OUT 1
    0x09,          // bmAttributes: isochronous, adaptive
    lo(96), hi(96),  // wMaxPacketSize
    0x01,          // bInterval
    0x00,          // bRefresh
    0x00,          // bSynchAddress
};

constexpr uint8_t speaker_as_endpoint_desc[] = {
    0x07,            // bLength
    DT_CS_ENDPOINT,  // bDescriptorType
    EP_GENERAL,      // bDescriptorSubtype
    0x00,            // bmAttributes: no sampling-frequency or pitch control
    0x00,            // bLockDelayUnits
    0x00, 0x00,      // wLockDelay
};

constexpr uint8_t mic_alt0_desc[] = {
    0x09,                     // bLength
    DT_INTERFACE,             // bDescriptorType
    AUDIO_IN_INTERFACE_NUM,   // bInterfaceNumber
    0x00,                     // bAlternateSetting: idle
    0x00,                     // bNumEndpoints
    CLASS_AUDIO,              // bInterfaceClass
    SUBCLASS_AUDIOSTREAMING,  // bInterfaceSubClass
    0x00,                     // bInterfaceProtocol
    0x00,                     // iInterface
};

constexpr uint8_t mic_alt1_desc[] = {
    0x09,                     // bLength
    DT_INTERFACE,             // bDescriptorType
    AUDIO_IN_INTERFACE_NUM,   // bInterfaceNumber
    0x01,                     // bAlternateSetting: streaming
    0x01,                     // bNumEndpoints
    CLASS_AUDIO,              // bInterfaceClass
    SUBCLASS_AUDIOSTREAMING,  // bInterfaceSubClass
    0x00,                     // bInterfaceProtocol
    0x00,                     // iInterface
};

constexpr uint8_t mic_as_general_desc[] = {
    0x07,                   // bLength
    DT_CS_INTERFACE,        // bDescriptorType
    AS_GENERAL,             // bDescriptorSubtype
    0x06,                   // bTerminalLink: output terminal 6
    0x01,                   // bDelay
    lo(0x0001), hi(0x0001),  // wFormatTag: PCM
};

uint8_t mic_format_desc[] = {
    0x0B,               // bLength
    DT_CS_INTERFACE,    // bDescriptorType
    AS_FORMAT_TYPE,     // bDescriptorSubtype
    0x01,               // bFormatType: type I
    0x01,               // bNrChannels
    0x02,               // bSubframeSize
    0x10,               // bBitResolution
    0x01,               // bSamFreqType: one frequency
    0x80, 0xBB, 0x00,   // tSamFreq[1]
};

uint8_t mic_endpoint_desc[] = {
    0x09,          // bLength
    DT_ENDPOINT,   // bDescriptorType
    0x82,          // bEndpointAddress: IN 2
    0x05,          // bmAttributes: isochronous, asynchronous
    lo(96), hi(96),  // wMaxPacketSize
    0x01,          // bInterval
    0x00,          // bRefresh
    0x00,          // bSynchAddress
};

constexpr uint8_t mic_as_endpoint_desc[] = {
    0x07,            // bLength
    DT_CS_ENDPOINT,  // bDescriptorType
    EP_GENERAL,      // bDescriptorSubtype
    0x00,            // bmAttributes
    0x00,            // bLockDelayUnits
    0x00, 0x00,      // wLockDelay
};

constexpr uint8_t hid_interface_desc[] = {
    0x09,          // bLength
    DT_INTERFACE,  // bDescriptorType
    0x03,          // bInterfaceNumber
    0x00,          // bAlternateSetting
    0x01,          // bNumEndpoints
    CLASS_HID,     // bInterfaceClass
    0x00,          // bInterfaceSubClass: no boot interface
    0x00,          // bInterfaceProtocol
    0x00,          // iInterface
};

constexpr uint8_t hid_desc[] = {
    0x09,                                                      // bLength
    DT_HID,                                                    // bDescriptorType
    lo(0x0101), hi(0x0101),                                    // bcdHID
    0x00,                                                      // bCountryCode
    0x01,                                                      // bNumDescriptors
    DT_HID_REPORT,                                             // bDescriptorType[0]
    lo(HID_REPORT_DESCRIPTOR_LEN), hi(HID_REPORT_DESCRIPTOR_LEN),  // wDescriptorLength[0]
};

constexpr uint8_t hid_endpoint_desc[] = {
    0x07,        // bLength
    DT_ENDPOINT,  // bDescriptorType
    0x83,        // bEndpointAddress: IN 3
    0x03,        // bmAttributes: interrupt
    0x08, 0x00,  // wMaxPacketSize
    0x08,        // bInterval: 8 ms
};

static_assert(sizeof config_desc + sizeof iad_desc + sizeof ac_interface_desc + sizeof ac_header_desc +
                  sizeof speaker_input_terminal_desc + sizeof speaker_feature_unit_desc +
                  sizeof speaker_output_terminal_desc + sizeof mic_input_terminal_desc +
                  sizeof mic_feature_unit_desc + sizeof mic_output_terminal_desc + sizeof speaker_alt0_desc +
                  sizeof speaker_alt1_desc + sizeof speaker_as_general_desc + sizeof speaker_format_desc +
                  sizeof speaker_endpoint_desc + sizeof speaker_as_endpoint_desc + sizeof mic_alt0_desc +
                  sizeof mic_alt1_desc + sizeof mic_as_general_desc + sizeof mic_format_desc +
                  sizeof mic_endpoint_desc + sizeof mic_as_endpoint_desc + sizeof hid_interface_desc +
                  sizeof hid_desc + sizeof hid_endpoint_desc ==
              USB_CONFIG_SET_LEN);

// Offsets of the rate fields inside their descriptors.
constexpr size_t FORMAT_TSAMFREQ = 8;
constexpr size_t ENDPOINT_WMAXPACKETSIZE = 4;

void set_rate_fields(uint8_t* format, uint8_t* endpoint, uint32_t freq, uint16_t max_packet)
{
    format[FORMAT_TSAMFREQ] = static_cast<uint8_t>(freq & 0xFF);
    format[FORMAT_TSAMFREQ + 1] = static_cast<uint8_t>((freq >> 8) & 0xFF);
    format[FORMAT_TSAMFREQ + 2] = static_cast<uint8_t>((freq >> 16) & 0xFF);
    endpoint[ENDPOINT_WMAXPACKETSIZE] = lo(max_packet);
    endpoint[ENDPOINT_WMAXPACKETSIZE + 1] = hi(max_packet);
}

constexpr uint8_t lang_desc[] = {
    0x04,        // bLength
    DT_STRING,   // bDescriptorType
    0x09, 0x04,  // wLANGID[0]: English (United States)
};

size_t put_string(const char* text, size_t max_chars, std::span<uint8_t> out)
{
    const size_t chars = strnlen(text, max_chars);
    const size_t full = 2 + 2 * chars;
    uint8_t head[2] = {static_cast<uint8_t>(full), DT_STRING};
    for (size_t i = 0; i < 2 && i < out.size(); ++i)
        out[i] = head[i];
    for (size_t c = 0; c < chars; ++c) {
        const size_t at = 2 + 2 * c;
        if (at < out.size())
            out[at] = static_cast<uint8_t>(text[c]);
        if (at + 1 < out.size())
            out[at + 1] = 0;
    }
    return full;
}

}  // namespace

const std::array<uint8_t, USB_DEVICE_DESCRIPTOR_LEN> g_device_descriptor = {
    0x12,                                       // bLength
    DT_DEVICE,                                  // bDescriptorType
    lo(0x0110), hi(0x0110),                     // bcdUSB: 1.1
    0x00,                                       // bDeviceClass: per interface
    0x00,                                       // bDeviceSubClass
    0x00,                                       // bDeviceProtocol
    0x40,                                       // bMaxPacketSize0
    lo(VUSB_VENDOR_ID), hi(VUSB_VENDOR_ID),     // idVendor
    lo(VUSB_PRODUCT_ID), hi(VUSB_PRODUCT_ID),   // idProduct
    lo(VUSB_BCD_DEVICE), hi(VUSB_BCD_DEVICE),   // bcdDevice
    STRING_MANUFACTURER,                        // iManufacturer
    STRING_PRODUCT,                             // iProduct
    STRING_SERIAL,                              // iSerialNumber
    0x01,                                       // bNumConfigurations
};

const std::array<std::span<const uint8_t>, USB_CONFIG_SET_COUNT> g_config_descriptor_set = {{
    config_desc,
    iad_desc,
    ac_interface_desc,
    ac_header_desc,
    speaker_input_terminal_desc,
    speaker_feature_unit_desc,
    speaker_output_terminal_desc,
    mic_input_terminal_desc,
    mic_feature_unit_desc,
    mic_output_terminal_desc,
    speaker_alt0_desc,
    speaker_alt1_desc,
    speaker_as_general_desc,
    speaker_format_desc,
    speaker_endpoint_desc,
    speaker_as_endpoint_desc,
    mic_alt0_desc,
    mic_alt1_desc,
    mic_as_general_desc,
    mic_format_desc,
    mic_endpoint_desc,
    mic_as_endpoint_desc,
    hid_interface_desc,
    hid_desc,
    hid_endpoint_desc,
}};

const std::array<uint8_t, HID_REPORT_DESCRIPTOR_LEN> g_hid_report_descriptor = {
    0x05, 0x0C,  // Usage Page (Consumer)
    0x09, 0x01,  // Usage (Consumer Control)
    0xA1, 0x01,  // Collection (Application)
    0x85, 0x01,  //   Report ID (1)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x09, 0xE9,  //   Usage (Volume Increment)
    0x09, 0xEA,  //   Usage (Volume Decrement)
    0x95, 0x02,  //   Report Count (2)
    0x75, 0x01,  //   Report Size (1)
    0x81, 0x06,  //   Input (Data, Variable, Relative)
    0x95, 0x06,  //   Report Count (6)
    0x81, 0x01,  //   Input (Constant)
    0xC0,        // End Collection
    0x05, 0x0B,  // Usage Page (Telephony)
    0x09, 0x01,  // Usage (Phone)
    0xA1, 0x01,  // Collection (Application)
    0x85, 0x02,  //   Report ID (2)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x20,  //   Usage (Hook Switch)
    0x81, 0x22,  //   Input (Data, Variable, Absolute, No Preferred State)
    0x09, 0x2F,  //   Usage (Phone Mute)
    0x81, 0x06,  //   Input (Data, Variable, Relative)
    0x09, 0x21,  //   Usage (Flash)
    0x81, 0x02,  //   Input (Data, Variable, Absolute)
    0x95, 0x05,  //   Report Count (5)
    0x81, 0x03,  //   Input (Constant, Variable)
    0x05, 0x08,  //   Usage Page (LEDs)
    0x85, 0x03,  //   Report ID (3)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x18,  //   Usage (Ring)
    0x91, 0x22,  //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x07,  //   Report Count (7)
    0x91, 0x03,  //   Output (Constant, Variable)
    0x85, 0x04,  //   Report ID (4)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x09,  //   Usage (Mute)
    0x91, 0x22,  //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x07,  //   Report Count (7)
    0x91, 0x03,  //   Output (Constant, Variable)
    0x85, 0x05,  //   Report ID (5)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x17,  //   Usage (Off-Hook)
    0x91, 0x22,  //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x07,  //   Report Count (7)
    0x91, 0x03,  //   Output (Constant, Variable)
    0x85, 0x06,  //   Report ID (6)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x20,  //   Usage (Hold)
    0x91, 0x22,  //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x07,  //   Report Count (7)
    0x91, 0x03,  //   Output (Constant, Variable)
    0xC0,        // End Collection
};

const std::array<usb_string_entry, 2> g_string_table = {{
    {STRING_MANUFACTURER, "Kalvex"},
    {STRING_PRODUCT, "Kalvex V-USB Speakerphone"},
}};

std::span<const uint8_t> device_descriptor() { return g_device_descriptor; }

std::span<const uint8_t> config_descriptor_alone() { return config_desc; }

size_t assemble_config_descriptor_set(std::span<uint8_t> out)
{
    const uint32_t pb_rate = g_device_streams.pb_rate.load(std::memory_order_relaxed);
    if (pb_rate == 16000) {
        set_rate_fields(speaker_format_desc, speaker_endpoint_desc, 16000, 32);
        DUVO_LOG(DUVO_DBG_WRN, "usb pb samp freq 16khz");
    } else {
        set_rate_fields(speaker_format_desc, speaker_endpoint_desc, 48000, 96);
        DUVO_LOG(DUVO_DBG_WRN, "usb pb samp freq 48khz");
    }

    const uint32_t cp_rate = g_device_streams.cp_rate.load(std::memory_order_relaxed);
    if (cp_rate == 16000) {
        set_rate_fields(mic_format_desc, mic_endpoint_desc, 16000, 32);
        DUVO_LOG(DUVO_DBG_WRN, "usb cp samp freq 16khz");
    } else if (cp_rate == 8000) {
        // 32, not the 16 bytes of one 8 kHz millisecond: the host has always been given this size.
        set_rate_fields(mic_format_desc, mic_endpoint_desc, 8000, 32);
        DUVO_LOG(DUVO_DBG_WRN, "usb cp samp freq 8khz");
    } else {
        set_rate_fields(mic_format_desc, mic_endpoint_desc, 48000, 96);
        DUVO_LOG(DUVO_DBG_WRN, "usb cp samp freq 48khz");
    }

    size_t total = 0;
    for (const std::span<const uint8_t> desc : g_config_descriptor_set) {
        const size_t len = desc[0];
        if (total < out.size())
            std::copy_n(desc.begin(), std::min(len, out.size() - total), out.begin() + total);
        total += len;
    }
    DUVO_LOG(DUVO_DBG_WRN, "cfg total len %d", static_cast<int>(total));
    return total;
}

std::optional<size_t> string_descriptor(uint8_t index, std::span<uint8_t> out)
{
    if (index == 0) {
        std::copy_n(lang_desc, std::min(sizeof lang_desc, out.size()), out.begin());
        return sizeof lang_desc;
    }
    if (index == STRING_SERIAL)
        return put_string(g_phone_serial, PHONE_SERIAL_MAX_CHARS, out);
    for (const usb_string_entry& e : g_string_table) {
        if (e.index == index)
            return put_string(e.text, USB_STRING_DESCRIPTOR_MAX / 2 - 1, out);
    }
    return std::nullopt;
}

std::span<const uint8_t> hid_report_descriptor() { return g_hid_report_descriptor; }
