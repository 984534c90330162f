#include "usbdev/descriptors.h"

#include <algorithm>
#include <cstring>
#include <tuple>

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

// --- The audio function's two halves, from one description -----------------------------------

// One direction of the audio function: its chain of input terminal, feature unit and output
// terminal, and its streaming interface. Speaker and microphone differ only in these values.
struct audio_half {
    uint8_t input_terminal;       // bTerminalID of the input terminal
    uint16_t input_type;          // its wTerminalType
    uint8_t input_assoc;          // its bAssocTerminal: the other half's output terminal
    uint8_t feature_unit;         // bUnitID of the feature unit, fed by the input terminal
    uint8_t output_terminal;      // bTerminalID of the output terminal, fed by the feature unit
    uint16_t output_type;         // its wTerminalType
    uint8_t output_assoc;         // its bAssocTerminal: the other half's input terminal
    uint8_t interface;            // the streaming interface
    uint8_t terminal_link;        // the chain's USB streaming terminal, the interface's end of it
    uint8_t endpoint_address;     // bEndpointAddress of the isochronous endpoint
    uint8_t endpoint_attributes;  // its bmAttributes
};

constexpr audio_half kSpeaker = {
    .input_terminal = 0x01,
    .input_type = TT_USB_STREAMING,
    .input_assoc = 0x06,
    .feature_unit = 0x02,
    .output_terminal = 0x03,
    .output_type = TT_ECHO_CANCELLING_SPEAKERPHONE,
    .output_assoc = 0x04,
    .interface = AUDIO_OUT_INTERFACE_NUM,
    .terminal_link = 0x01,        // input terminal 1
    .endpoint_address = 0x01,     // OUT 1
    .endpoint_attributes = 0x09,  // isochronous, adaptive
};

constexpr audio_half kMic = {
    .input_terminal = 0x04,
    .input_type = TT_ECHO_CANCELLING_SPEAKERPHONE,
    .input_assoc = 0x03,
    .feature_unit = 0x05,
    .output_terminal = 0x06,
    .output_type = TT_USB_STREAMING,
    .output_assoc = 0x01,
    .interface = AUDIO_IN_INTERFACE_NUM,
    .terminal_link = 0x06,        // output terminal 6
    .endpoint_address = 0x82,     // IN 2
    .endpoint_attributes = 0x05,  // isochronous, asynchronous
};

// A stream rate as the host is told it; the first row of a table stands for any rate it lacks.
struct stream_rate {
    uint32_t hz;          // tSamFreq[1]
    uint16_t max_packet;  // wMaxPacketSize
    const char* line;     // logged when a set is assembled at this rate
};

constexpr std::array<stream_rate, 2> kSpeakerRates = {{
    {48000, 96, "usb pb samp freq 48khz"},
    {16000, 32, "usb pb samp freq 16khz"},
}};

constexpr std::array<stream_rate, 3> kMicRates = {{
    {48000, 96, "usb cp samp freq 48khz"},
    {16000, 32, "usb cp samp freq 16khz"},
    // 32, not the 16 bytes of one 8 kHz millisecond: the host has always been given this size.
    {8000, 32, "usb cp samp freq 8khz"},
}};

constexpr std::array<uint8_t, 12> input_terminal_desc(const audio_half& h)
{
    return {
        0x0C,                                 // bLength
        DT_CS_INTERFACE,                      // bDescriptorType
        AC_INPUT_TERMINAL,                    // bDescriptorSubtype
        h.input_terminal,                     // bTerminalID
        lo(h.input_type), hi(h.input_type),   // wTerminalType
        h.input_assoc,                        // bAssocTerminal
        0x01,                                 // bNrChannels
        0x00, 0x00,                           // wChannelConfig
        0x00,                                 // iChannelNames
        0x00,                                 // iTerminal
    };
}

constexpr std::array<uint8_t, 9> feature_unit_desc(const audio_half& h)
{
    return {
        0x09,              // bLength
        DT_CS_INTERFACE,   // bDescriptorType
        AC_FEATURE_UNIT,   // bDescriptorSubtype
        h.feature_unit,    // bUnitID
        h.input_terminal,  // bSourceID
        0x01,              // bControlSize
        0x03,              // bmaControls(0): mute, volume
        0x00,              // bmaControls(1)
        0x00,              // iFeature
    };
}

constexpr std::array<uint8_t, 9> output_terminal_desc(const audio_half& h)
{
    return {
        0x09,                                  // bLength
        DT_CS_INTERFACE,                       // bDescriptorType
        AC_OUTPUT_TERMINAL,                    // bDescriptorSubtype
        h.output_terminal,                     // bTerminalID
        lo(h.output_type), hi(h.output_type),  // wTerminalType
        h.output_assoc,                        // bAssocTerminal
        h.feature_unit,                        // bSourceID
        0x00,                                  // iTerminal
    };
}

constexpr std::array<uint8_t, 9> streaming_interface_desc(const audio_half& h, uint8_t alternate, uint8_t endpoints)
{
    return {
        0x09,                     // bLength
        DT_INTERFACE,             // bDescriptorType
        h.interface,              // bInterfaceNumber
        alternate,                // bAlternateSetting: 0 idle, 1 streaming
        endpoints,                // bNumEndpoints
        CLASS_AUDIO,              // bInterfaceClass
        SUBCLASS_AUDIOSTREAMING,  // bInterfaceSubClass
        0x00,                     // bInterfaceProtocol
        0x00,                     // iInterface
    };
}

constexpr std::array<uint8_t, 7> as_general_desc(const audio_half& h)
{
    return {
        0x07,                    // bLength
        DT_CS_INTERFACE,         // bDescriptorType
        AS_GENERAL,              // bDescriptorSubtype
        h.terminal_link,         // bTerminalLink
        0x01,                    // bDelay
        lo(0x0001), hi(0x0001),  // wFormatTag: PCM
    };
}

constexpr std::array<uint8_t, 11> format_desc(const stream_rate& r)
{
    return {
        0x0B,                                   // bLength
        DT_CS_INTERFACE,                        // bDescriptorType
        AS_FORMAT_TYPE,                         // bDescriptorSubtype
        0x01,                                   // bFormatType: type I
        0x01,                                   // bNrChannels
        0x02,                                   // bSubframeSize
        0x10,                                   // bBitResolution
        0x01,                                   // bSamFreqType: one frequency
        static_cast<uint8_t>(r.hz & 0xFF),      // tSamFreq[1], 24 bits
        static_cast<uint8_t>(r.hz >> 8 & 0xFF),
        static_cast<uint8_t>(r.hz >> 16 & 0xFF),
    };
}

constexpr std::array<uint8_t, 9> audio_endpoint_desc(const audio_half& h, const stream_rate& r)
{
    return {
        0x09,                                   // bLength
        DT_ENDPOINT,                            // bDescriptorType
        h.endpoint_address,                     // bEndpointAddress
        h.endpoint_attributes,                  // bmAttributes
        lo(r.max_packet), hi(r.max_packet),     // wMaxPacketSize
        0x01,                                   // bInterval
        0x00,                                   // bRefresh
        0x00,                                   // bSynchAddress
    };
}

constexpr std::array<uint8_t, 7> as_endpoint_desc()
{
    return {
        0x07,            // bLength
        DT_CS_ENDPOINT,  // bDescriptorType
        EP_GENERAL,      // bDescriptorSubtype
        0x00,            // bmAttributes: no sampling-frequency or pitch control
        0x00,            // bLockDelayUnits
        0x00, 0x00,      // wLockDelay
    };
}

// The half's part of the audio-control interface.
constexpr auto terminal_chain(const audio_half& h)
{
    return std::tuple{input_terminal_desc(h), feature_unit_desc(h), output_terminal_desc(h)};
}

// The half's streaming interface at one rate.
constexpr auto streaming_interface(const audio_half& h, const stream_rate& r)
{
    return std::tuple{streaming_interface_desc(h, 0, 0), streaming_interface_desc(h, 1, 1), as_general_desc(h),
                      format_desc(r), audio_endpoint_desc(h, r), as_endpoint_desc()};
}

// --- HID telephony, and the configuration as a whole ----------------------------------------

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

// The configuration's descriptors in the order they are sent.
constexpr auto config_descriptors(const stream_rate& speaker, const stream_rate& mic)
{
    return std::tuple_cat(std::tuple{std::to_array(config_desc), std::to_array(iad_desc),
                                     std::to_array(ac_interface_desc), std::to_array(ac_header_desc)},
                          terminal_chain(kSpeaker), terminal_chain(kMic), streaming_interface(kSpeaker, speaker),
                          streaming_interface(kMic, mic),
                          std::tuple{std::to_array(hid_interface_desc), std::to_array(hid_desc),
                                     std::to_array(hid_endpoint_desc)});
}

template <class Descriptors>
constexpr size_t size_of_all(const Descriptors& d)
{
    return std::apply([](const auto&... one) { return (one.size() + ...); }, d);
}

template <class Descriptors>
constexpr bool every_length_is_its_size(const Descriptors& d)
{
    return std::apply([](const auto&... one) { return ((one[0] == one.size()) && ...); }, d);
}

using config_set = std::array<uint8_t, USB_CONFIG_SET_LEN>;

template <class Descriptors>
constexpr config_set joined(const Descriptors& d)
{
    config_set out{};
    size_t at = 0;
    std::apply(
        [&](const auto&... one) { ((std::copy(one.begin(), one.end(), out.begin() + at), at += one.size()), ...); }, d);
    return out;
}

constexpr uint16_t le16_at(std::span<const uint8_t> d, size_t at)
{
    return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

// Every set the stream rates can select, fixed when the program is built: [speaker row][mic row].
constexpr auto kConfigSets = [] {
    std::array<std::array<config_set, kMicRates.size()>, kSpeakerRates.size()> sets{};
    for (size_t s = 0; s < kSpeakerRates.size(); ++s)
        for (size_t m = 0; m < kMicRates.size(); ++m)
            sets[s][m] = joined(config_descriptors(kSpeakerRates[s], kMicRates[m]));
    return sets;
}();

consteval bool every_set_has_matching_lengths()
{
    for (const stream_rate& speaker : kSpeakerRates)
        for (const stream_rate& mic : kMicRates)
            if (!every_length_is_its_size(config_descriptors(speaker, mic)))
                return false;
    return true;
}

constexpr auto kDescriptorsAt48k = config_descriptors(kSpeakerRates[0], kMicRates[0]);
static_assert(every_set_has_matching_lengths(), "a descriptor's bLength is not its size");
static_assert(std::tuple_size_v<decltype(kDescriptorsAt48k)> == USB_CONFIG_SET_COUNT);
static_assert(size_of_all(kDescriptorsAt48k) == USB_CONFIG_SET_LEN);
static_assert(le16_at(config_desc, 2) == USB_CONFIG_SET_LEN, "wTotalLength is not the configuration's size");
static_assert(le16_at(ac_header_desc, 5) ==
                  sizeof ac_header_desc + size_of_all(terminal_chain(kSpeaker)) + size_of_all(terminal_chain(kMic)),
              "the audio-control header's wTotalLength is not its descriptors' size");

// Where each descriptor starts in a set.
constexpr auto kDescriptorOffsets = std::apply(
    [](const auto&... one) {
        std::array<size_t, sizeof...(one)> at{};
        size_t i = 0, pos = 0;
        ((at[i++] = pos, pos += one.size()), ...);
        return at;
    },
    kDescriptorsAt48k);

// The row for a rate; the first row for a rate the table lacks.
template <size_t N>
size_t rate_row(const std::array<stream_rate, N>& rates, uint32_t hz)
{
    for (size_t i = 0; i < N; ++i)
        if (rates[i].hz == hz)
            return i;
    return 0;
}

// The set last assembled (the 48 kHz one before any), which g_config_descriptor_set shows.
config_set s_last_set = kConfigSets[0][0];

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

const std::array<std::span<const uint8_t>, USB_CONFIG_SET_COUNT> g_config_descriptor_set = [] {
    std::array<std::span<const uint8_t>, USB_CONFIG_SET_COUNT> views;
    for (size_t i = 0; i < views.size(); ++i)
        views[i] = std::span<const uint8_t>(s_last_set).subspan(kDescriptorOffsets[i],
                                                                s_last_set[kDescriptorOffsets[i]]);
    return views;
}();

const std::array<usb_string_entry, 2> g_string_table = {{
    {STRING_MANUFACTURER, "Kalvex"},
    {STRING_PRODUCT, "Kalvex V-USB Speakerphone"},
}};

std::span<const uint8_t> device_descriptor() { return g_device_descriptor; }

std::span<const uint8_t> config_descriptor_alone() { return config_desc; }

size_t assemble_config_descriptor_set(std::span<uint8_t> out)
{
    const size_t speaker = rate_row(kSpeakerRates, g_device_streams.pb_rate.load(std::memory_order_relaxed));
    DUVO_LOG(DUVO_DBG_WRN, "%s", kSpeakerRates[speaker].line);
    const size_t mic = rate_row(kMicRates, g_device_streams.cp_rate.load(std::memory_order_relaxed));
    DUVO_LOG(DUVO_DBG_WRN, "%s", kMicRates[mic].line);

    s_last_set = kConfigSets[speaker][mic];
    std::copy_n(s_last_set.begin(), std::min(s_last_set.size(), out.size()), out.begin());
    DUVO_LOG(DUVO_DBG_WRN, "cfg total len %d", static_cast<int>(s_last_set.size()));
    return s_last_set.size();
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
