#include "vbusd/descriptor_check.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <optional>

#include "usbdev/device_identity.h"
#include "usbdev/hid_report_descriptor.h"

namespace vbusd {

namespace {

constexpr uint8_t kDtDevice = 0x01;
constexpr uint8_t kDtConfig = 0x02;
constexpr uint8_t kDtString = 0x03;
constexpr uint8_t kDtInterface = 0x04;
constexpr uint8_t kDtEndpoint = 0x05;
constexpr uint8_t kDtInterfaceAssociation = 0x0B;
constexpr uint8_t kDtHid = 0x21;
constexpr uint8_t kDtHidReport = 0x22;
constexpr uint8_t kDtCsInterface = 0x24;
constexpr uint8_t kDtCsEndpoint = 0x25;

constexpr uint8_t kClassAudio = 0x01;
constexpr uint8_t kClassHid = 0x03;
constexpr uint8_t kSubclassAudioControl = 0x01;
constexpr uint8_t kSubclassAudioStreaming = 0x02;

// The speakerphone's interfaces: one audio control, two audio streaming, one HID.
constexpr size_t kInterfaces = 4;
constexpr size_t kStreamingInterfaces = 2;
// Alternate settings of a streaming interface: idle, streaming.
constexpr uint8_t kMaxAlternate = 1;
constexpr uint16_t kMaxIsoPacket = 1023;     // full speed
constexpr uint16_t kMaxInterruptPacket = 64;  // full speed
constexpr uint32_t kMinRateHz = 8000;
constexpr uint32_t kMaxRateHz = 48000;
constexpr uint8_t kMaxRatesPerFormat = 8;

std::string line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* fmt, ...)
{
    char buf[200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

uint16_t le16(std::span<const uint8_t> d, size_t at)
{
    return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

const char* class_name(uint8_t c)
{
    switch (c) {
    case 0x02: return "communications";
    case 0x05: return "physical";
    case 0x06: return "image";
    case 0x07: return "printer";
    case 0x08: return "mass storage";
    case 0x09: return "hub";
    case 0x0A: return "CDC data";
    case 0x0B: return "smart card";
    case 0x0E: return "video";
    case 0xE0: return "wireless controller";
    case 0xFF: return "vendor specific";
    default: return "not the speakerphone's";
    }
}

const char* endpoint_type_name(uint8_t attributes)
{
    static constexpr std::array<const char*, 4> names = {"control", "isochronous", "bulk", "interrupt"};
    return names[attributes & 0x03];
}

const char* page_name(uint32_t page)
{
    switch (page) {
    case 0x01: return "generic desktop";
    case 0x07: return "keyboard";
    case 0x08: return "LEDs";
    case 0x09: return "button";
    case 0x0B: return "telephony";
    case 0x0C: return "consumer";
    case 0x0D: return "digitizer";
    default: return page >= 0xFF00 ? "vendor defined" : "other";
    }
}

void add_string(std::vector<uint8_t>& v, uint8_t index)
{
    if (index != 0 && std::find(v.begin(), v.end(), index) == v.end())
        v.push_back(index);
}

// --- The configuration, walked descriptor by descriptor.

enum class iface_kind : uint8_t { none, audio_control, audio_streaming, hid };

struct open_interface {
    uint8_t number = 0;
    uint8_t alternate = 0;
    iface_kind kind = iface_kind::none;
    uint8_t declared_endpoints = 0;
    uint8_t endpoints = 0;
    bool hid_descriptor = false;
    bool after_iso_endpoint = false;  // a class-specific endpoint descriptor may follow
};

struct config_walk {
    configuration_shape& out;
    std::array<iface_kind, kInterfaces> kinds{};
    std::array<bool, kInterfaces> has_alternate_0{};
    std::optional<open_interface> cur;
};

std::string close_interface(config_walk& w)
{
    if (!w.cur)
        return {};
    const open_interface& i = *w.cur;
    if (i.endpoints != i.declared_endpoints)
        return line("interface %u alternate %u declares %u endpoints and has %u", i.number, i.alternate,
                    i.declared_endpoints, i.endpoints);
    if (i.kind == iface_kind::hid && !i.hid_descriptor)
        return line("HID interface %u has no HID descriptor", i.number);
    return {};
}

std::string interface_desc(config_walk& w, std::span<const uint8_t> d)
{
    if (d.size() != 9)
        return line("interface descriptor of %zu bytes", d.size());
    if (std::string why = close_interface(w); !why.empty())
        return why;
    const uint8_t number = d[2], alternate = d[3], endpoints = d[4], cls = d[5], sub = d[6], proto = d[7];
    if (number >= kInterfaces)
        return line("interface %u: the speakerphone has interfaces 0 to %zu", number, kInterfaces - 1);
    iface_kind kind = iface_kind::none;
    uint8_t want_endpoints = 0;
    if (cls == kClassAudio) {
        if (proto != 0)
            return line("audio interface %u has protocol 0x%02x; the speakerphone's is audio class 1.0", number, proto);
        if (sub == kSubclassAudioControl) {
            kind = iface_kind::audio_control;
            want_endpoints = 0;
        } else if (sub == kSubclassAudioStreaming) {
            kind = iface_kind::audio_streaming;
            want_endpoints = alternate == 0 ? 0 : 1;
        } else {
            return line("audio interface %u has subclass %u; only audio control and streaming fit", number, sub);
        }
    } else if (cls == kClassHid) {
        if (sub != 0)
            return line("HID interface %u has the boot subclass %u (protocol %u)", number, sub, proto);
        if (proto != 0)
            return line("HID interface %u has protocol %u (boot keyboard or mouse)", number, proto);
        kind = iface_kind::hid;
        want_endpoints = 1;
    } else {
        return line("interface %u has class 0x%02x (%s)", number, cls, class_name(cls));
    }
    if (w.kinds[number] != iface_kind::none && w.kinds[number] != kind)
        return line("interface %u changes its class between alternate settings", number);
    const uint8_t max_alternate = kind == iface_kind::audio_streaming ? kMaxAlternate : 0;
    if (alternate > max_alternate)
        return line("interface %u has alternate setting %u", number, alternate);
    if (alternate == 0 && w.has_alternate_0[number])
        return line("interface %u appears twice", number);
    if (endpoints != want_endpoints)
        return line("interface %u alternate %u has %u endpoints; the speakerphone's has %u", number, alternate,
                    endpoints, want_endpoints);
    w.kinds[number] = kind;
    if (alternate == 0)
        w.has_alternate_0[number] = true;
    add_string(w.out.strings, d[8]);
    w.cur = open_interface{number, alternate, kind, endpoints, 0, false, false};
    return {};
}

std::string endpoint_desc(config_walk& w, std::span<const uint8_t> d)
{
    if (!w.cur || w.cur->endpoints >= w.cur->declared_endpoints)
        return line("endpoint descriptor outside an interface's count");
    open_interface& i = *w.cur;
    const bool audio = i.kind == iface_kind::audio_streaming;
    if (d.size() != 7 && !(audio && d.size() == 9))
        return line("endpoint descriptor of %zu bytes", d.size());
    const uint8_t address = d[2], attributes = d[3];
    const uint16_t max_packet = le16(d, 4);
    const uint8_t interval = d[6];
    if ((address & 0x70) != 0 || (address & 0x0F) == 0)
        return line("endpoint address 0x%02x", address);
    ++i.endpoints;
    i.after_iso_endpoint = false;
    endpoint_kind kind;
    if (audio) {
        if ((attributes & 0x03) != 1)
            return line("endpoint 0x%02x of interface %u is %s; the speakerphone streams isochronously", address,
                        i.number, endpoint_type_name(attributes));
        if ((attributes & 0x30) != 0)
            return line("endpoint 0x%02x is not a data endpoint", address);
        if (max_packet == 0 || max_packet > kMaxIsoPacket)
            return line("endpoint 0x%02x has packets of %u bytes", address, max_packet);
        if (interval == 0 || interval > 16)
            return line("endpoint 0x%02x has interval %u", address, interval);
        kind = endpoint_kind::isochronous;
        i.after_iso_endpoint = true;
    } else {
        if ((attributes & 0x03) != 3 || (address & 0x80) == 0)
            return line("endpoint 0x%02x of HID interface %u is %s %s; the speakerphone's is interrupt IN", address,
                        i.number, endpoint_type_name(attributes), (address & 0x80) != 0 ? "IN" : "OUT");
        if (max_packet == 0 || max_packet > kMaxInterruptPacket || (attributes & 0xFC) != 0)
            return line("endpoint 0x%02x has packets of %u bytes", address, max_packet);
        if (interval == 0)
            return line("endpoint 0x%02x has interval 0", address);
        kind = endpoint_kind::interrupt;
    }
    for (const accepted_endpoint& e : w.out.endpoints) {
        if (e.address != address)
            continue;
        // The same endpoint in another alternate setting of the same interface is the one endpoint.
        if (e.interface != i.number || e.kind != kind)
            return line("endpoint 0x%02x appears in two interfaces", address);
        return {};
    }
    w.out.endpoints.push_back({address, kind, i.number});
    return {};
}

std::string hid_desc(config_walk& w, std::span<const uint8_t> d)
{
    if (!w.cur || w.cur->kind != iface_kind::hid)
        return line("HID descriptor outside the HID interface");
    if (w.cur->hid_descriptor)
        return line("two HID descriptors in interface %u", w.cur->number);
    if (d.size() != 9 || d[5] != 1)
        return line("HID descriptor of %zu bytes naming %u class descriptors; the speakerphone's names one",
                    d.size(), d.size() > 5 ? d[5] : 0);
    if (d[6] != kDtHidReport)
        return line("HID descriptor names descriptor type 0x%02x", d[6]);
    const uint16_t length = le16(d, 7);
    if (length == 0 || length > kMaxReportLength)
        return line("HID report descriptor of %u bytes (at most %zu)", length, kMaxReportLength);
    w.cur->hid_descriptor = true;
    w.out.hid_interface = w.cur->number;
    w.out.report_length = length;
    return {};
}

std::string audio_control_desc(std::span<const uint8_t> d)
{
    const uint8_t subtype = d.size() > 2 ? d[2] : 0;
    switch (subtype) {
    case 0x01: {  // header: the streaming interfaces it owns follow
        if (d.size() < 8 || d.size() != size_t{8} + d[7] || d[7] > kStreamingInterfaces)
            return line("audio control header of %zu bytes", d.size());
        for (size_t k = 0; k < d[7]; ++k)
            if (d[8 + k] >= kInterfaces)
                return line("audio control header names interface %u", d[8 + k]);
        return {};
    }
    case 0x02:  // input terminal
        return d.size() == 12 ? std::string{} : line("input terminal of %zu bytes", d.size());
    case 0x03:  // output terminal
        return d.size() == 9 ? std::string{} : line("output terminal of %zu bytes", d.size());
    case 0x06:  // feature unit: controls per channel, each bControlSize bytes
        if (d.size() < 8 || d[5] == 0 || (d.size() - 7) % d[5] != 0)
            return line("feature unit of %zu bytes", d.size());
        return {};
    default:
        return line("audio control descriptor subtype 0x%02x", subtype);
    }
}

std::string audio_streaming_desc(std::span<const uint8_t> d)
{
    const uint8_t subtype = d.size() > 2 ? d[2] : 0;
    switch (subtype) {
    case 0x01:  // general
        return d.size() == 7 ? std::string{} : line("streaming general descriptor of %zu bytes", d.size());
    case 0x02: {  // format type I with its discrete rates
        if (d.size() < 8)
            return line("format descriptor of %zu bytes", d.size());
        const uint8_t rates = d[7];
        if (rates == 0 || rates > kMaxRatesPerFormat || d.size() != size_t{8} + 3 * size_t{rates})
            return line("format descriptor of %zu bytes with %u rates", d.size(), rates);
        if (d[3] != 1 || d[4] == 0 || d[4] > 2 || d[5] == 0 || d[5] > 4 || d[6] == 0 || d[6] > 8 * d[5])
            return line("format type %u with %u channels of %u bytes, %u bits", d[3], d[4], d[5], d[6]);
        for (size_t k = 0; k < rates; ++k) {
            const uint32_t hz = d[8 + 3 * k] | d[9 + 3 * k] << 8 | d[10 + 3 * k] << 16;
            if (hz < kMinRateHz || hz > kMaxRateHz)
                return line("stream rate of %u Hz", hz);
        }
        return {};
    }
    default:
        return line("audio streaming descriptor subtype 0x%02x", subtype);
    }
}

std::string class_interface_desc(config_walk& w, std::span<const uint8_t> d)
{
    if (!w.cur || (w.cur->kind != iface_kind::audio_control && w.cur->kind != iface_kind::audio_streaming))
        return line("audio descriptor outside an audio interface");
    if (w.cur->after_iso_endpoint)
        return line("audio interface descriptor after an endpoint");
    return w.cur->kind == iface_kind::audio_control ? audio_control_desc(d) : audio_streaming_desc(d);
}

std::string one_descriptor(config_walk& w, std::span<const uint8_t> d)
{
    switch (d[1]) {
    case kDtInterface:
        return interface_desc(w, d);
    case kDtEndpoint:
        return endpoint_desc(w, d);
    case kDtInterfaceAssociation:
        if (d.size() != 8 || d[4] != kClassAudio || d[2] >= kInterfaces || d[3] == 0 ||
            size_t{d[2]} + d[3] > kInterfaces)
            return line("interface association of %zu bytes for class 0x%02x", d.size(), d.size() > 4 ? d[4] : 0);
        add_string(w.out.strings, d[7]);
        return {};
    case kDtHid:
        return hid_desc(w, d);
    case kDtCsInterface:
        return class_interface_desc(w, d);
    case kDtCsEndpoint:
        if (!w.cur || !w.cur->after_iso_endpoint || d.size() != 7 || d[2] != 0x01)
            return line("class-specific endpoint descriptor of %zu bytes out of place", d.size());
        w.cur->after_iso_endpoint = false;
        return {};
    default:
        return line("descriptor type 0x%02x in the configuration", d[1]);
    }
}

// --- The report descriptor, item by item.

constexpr uint8_t kItemMain = 0, kItemGlobal = 1, kItemLocal = 2;
constexpr uint8_t kTagUsagePage = 0x0;                                    // global
constexpr uint8_t kTagUsage = 0x0, kTagUsageMin = 0x1, kTagUsageMax = 0x2;  // local

struct report_item {
    uint8_t type = 0;  // main, global, local
    uint8_t tag = 0;
    std::span<const uint8_t> bytes;  // prefix and data
    uint32_t value = 0;
};

// The short item that starts at byte `at`, or why there is none.
std::string item_at(std::span<const uint8_t> r, size_t at, report_item& out)
{
    const uint8_t prefix = r[at];
    if (prefix == 0xFE)
        return line("long item at byte %zu of the report descriptor", at);
    const size_t size = (prefix & 0x03) == 3 ? 4 : prefix & 0x03;
    if (at + 1 + size > r.size())
        return line("report descriptor item at byte %zu runs past its end", at);
    out.type = (prefix >> 2) & 0x03;
    out.tag = prefix >> 4;
    out.bytes = r.subspan(at, 1 + size);
    out.value = 0;
    for (size_t k = 0; k < size; ++k)
        out.value |= uint32_t{r[at + 1 + k]} << (8 * k);
    return {};
}

bool is_usage_page(const report_item& i) { return i.type == kItemGlobal && i.tag == kTagUsagePage; }
bool is_usage(const report_item& i) { return i.type == kItemLocal && i.tag <= kTagUsageMax; }

// Page in the high half, usage in the low: four data bytes name their own page.
uint32_t full_usage(const report_item& i, uint32_t page)
{
    return i.bytes.size() == 5 ? i.value : (page & 0xFFFF) << 16 | (i.value & 0xFFFF);
}

// Whether the descriptor names the page (any usage of it when usage is none) or that usage in it.
bool names_usage(std::span<const uint8_t> r, uint32_t page, std::optional<uint32_t> usage)
{
    uint32_t current = 0;
    report_item item;
    for (size_t at = 0; at < r.size() && item_at(r, at, item).empty(); at += item.bytes.size()) {
        if (is_usage_page(item))
            current = item.value;
        else if (is_usage(item) && full_usage(item, current) >> 16 == page &&
                 (!usage || (full_usage(item, current) & 0xFFFF) == *usage))
            return true;
    }
    return false;
}

const char* item_name(const report_item& i)
{
    struct named {
        uint8_t type, tag;
        const char* name;
    };
    static constexpr std::array<named, 15> names = {{
        {kItemMain, 0x8, "input"},
        {kItemMain, 0x9, "output"},
        {kItemMain, 0xA, "collection"},
        {kItemMain, 0xB, "feature"},
        {kItemMain, 0xC, "end of collection"},
        {kItemGlobal, kTagUsagePage, "usage page"},
        {kItemGlobal, 0x1, "logical minimum"},
        {kItemGlobal, 0x2, "logical maximum"},
        {kItemGlobal, 0x7, "report size"},
        {kItemGlobal, 0x8, "report id"},
        {kItemGlobal, 0x9, "report count"},
        {kItemGlobal, 0xA, "push"},
        {kItemLocal, kTagUsage, "usage"},
        {kItemLocal, kTagUsageMin, "usage minimum"},
        {kItemLocal, kTagUsageMax, "usage maximum"},
    }};
    for (const named& n : names)
        if (n.type == i.type && n.tag == i.tag)
            return n.name;
    return nullptr;
}

// One item in words, for a refusal: its name and its value, a usage with its page.
std::string describe(const report_item& i, uint32_t page)
{
    const char* name = item_name(i);
    if (name == nullptr)
        return line("item 0x%02x", i.bytes[0]);
    if (is_usage(i)) {
        const uint32_t u = full_usage(i, page);
        return line("%s 0x%04x of page 0x%02x (%s)", name, u & 0xFFFF, u >> 16, page_name(u >> 16));
    }
    if (is_usage_page(i))
        return line("%s 0x%02x (%s)", name, i.value, page_name(i.value));
    if (i.type == kItemMain)
        return i.bytes.size() == 1 ? std::string(name) : line("%s 0x%02x", name, i.value);
    return line("%s %u", name, i.value);
}

}  // namespace

std::string check_device_descriptor(std::span<const uint8_t> d, device_shape& out)
{
    out = {};
    if (d.size() != 18 || d[0] != 18 || d[1] != kDtDevice)
        return line("device descriptor of %zu bytes", d.size());
    const uint16_t usb = le16(d, 2);
    if (usb != 0x0100 && usb != 0x0110 && usb != 0x0200)
        return line("device speaks USB %x.%02x", usb >> 8, usb & 0xFF);
    if (d[4] != 0 || d[5] != 0 || d[6] != 0)
        return line("device class 0x%02x/0x%02x/0x%02x; the speakerphone's class is per interface", d[4], d[5],
                    d[6]);
    if (d[7] != 8 && d[7] != 16 && d[7] != 32 && d[7] != 64)
        return line("control endpoint of %u bytes", d[7]);
    if (le16(d, 8) != VUSB_VENDOR_ID || le16(d, 10) != VUSB_PRODUCT_ID)
        return line("device %04x:%04x is not the speakerphone %04x:%04x", le16(d, 8), le16(d, 10), VUSB_VENDOR_ID,
                    VUSB_PRODUCT_ID);
    if (d[17] != 1)
        return line("the device has %u configurations; the speakerphone has one", d[17]);
    for (size_t at : {14, 15, 16})
        add_string(out.strings, d[at]);
    return {};
}

std::string check_configuration(std::span<const uint8_t> c, configuration_shape& out)
{
    out = {};
    if (c.size() < 9 || c[0] != 9 || c[1] != kDtConfig)
        return line("configuration descriptor of %zu bytes", c.size());
    const uint16_t total = le16(c, 2);
    if (total != c.size() || total > kMaxConfigurationLength)
        return line("configuration of %zu bytes saying %u (at most %zu)", c.size(), total, kMaxConfigurationLength);
    if (c[5] == 0 || (c[7] & 0x80) == 0)
        return line("configuration value %u, attributes 0x%02x", c[5], c[7]);
    out.value = c[5];
    add_string(out.strings, c[6]);
    config_walk w{out, {}, {}, std::nullopt};
    for (size_t at = 9; at < c.size();) {
        const size_t len = c[at];
        if (len < 2 || at + len > c.size())
            return line("descriptor of %zu bytes at byte %zu runs past the configuration", len, at);
        if (std::string why = one_descriptor(w, c.subspan(at, len)); !why.empty())
            return why;
        at += len;
    }
    if (std::string why = close_interface(w); !why.empty())
        return why;
    // After the walk: what the interfaces are says more than how many the header counts.
    if (c[4] != kInterfaces)
        return line("the configuration counts %u interfaces; the speakerphone has %zu", c[4], kInterfaces);
    size_t control = 0, streaming = 0, hid = 0;
    for (size_t n = 0; n < kInterfaces; ++n) {
        if (!w.has_alternate_0[n])
            return line("interface %zu is missing", n);
        control += w.kinds[n] == iface_kind::audio_control;
        streaming += w.kinds[n] == iface_kind::audio_streaming;
        hid += w.kinds[n] == iface_kind::hid;
        if (w.kinds[n] != iface_kind::hid)
            out.audio_interfaces.push_back(static_cast<uint8_t>(n));
    }
    if (control != 1 || streaming != kStreamingInterfaces || hid != 1)
        return line("%zu audio control, %zu streaming and %zu HID interfaces; the speakerphone has 1, 2 and 1",
                    control, streaming, hid);
    const size_t iso = static_cast<size_t>(std::count_if(out.endpoints.begin(), out.endpoints.end(), [](const auto& e) {
        return e.kind == endpoint_kind::isochronous;
    }));
    if (iso != kStreamingInterfaces)
        return line("%zu isochronous endpoints; the speakerphone has %zu", iso, kStreamingInterfaces);
    if (out.strings.size() > kMaxStrings)
        return line("the configuration names %zu strings", out.strings.size());
    return {};
}

std::string check_report_descriptor(std::span<const uint8_t> r)
{
    if (r.empty() || r.size() > kMaxReportLength)
        return line("HID report descriptor of %zu bytes (at most %zu)", r.size(), kMaxReportLength);
    // First the usages, so that a device after other keys is told by the usage it names.
    uint32_t page = 0;
    for (size_t at = 0; at < r.size();) {
        report_item item;
        if (std::string why = item_at(r, at, item); !why.empty())
            return why;
        if (is_usage_page(item)) {
            page = item.value;
            if (!names_usage(g_hid_report_descriptor, page, std::nullopt))
                return line("%s at byte %zu of the report descriptor: not a page of the speakerphone's",
                            describe(item, page).c_str(), at);
        } else if (is_usage(item)) {
            if (item.tag != kTagUsage)
                return line("%s at byte %zu of the report descriptor: the speakerphone names its usages one by one",
                            describe(item, page).c_str(), at);
            const uint32_t usage = full_usage(item, page);
            if (!names_usage(g_hid_report_descriptor, usage >> 16, usage & 0xFFFF))
                return line("%s at byte %zu of the report descriptor: not a usage of the speakerphone's",
                            describe(item, page).c_str(), at);
        }
        at += item.bytes.size();
    }
    // Then every item, reports, sizes and counts with them: the device layer's bytes and no others.
    const std::span<const uint8_t> own = g_hid_report_descriptor;
    page = 0;
    for (size_t at = 0; at < r.size();) {
        report_item item, mine;
        item_at(r, at, item);  // walked whole above
        if (at >= own.size())
            return line("%s at byte %zu, past the end of the speakerphone's report descriptor",
                        describe(item, page).c_str(), at);
        item_at(own, at, mine);
        if (!std::ranges::equal(item.bytes, mine.bytes))
            return line("%s at byte %zu of the report descriptor where the speakerphone's has %s",
                        describe(item, page).c_str(), at, describe(mine, page).c_str());
        if (is_usage_page(item))
            page = item.value;
        at += item.bytes.size();
    }
    if (r.size() != own.size())
        return line("report descriptor of %zu bytes ends inside the speakerphone's %zu", r.size(), own.size());
    return {};
}

std::string check_languages(std::span<const uint8_t> s, uint16_t* first)
{
    if (s.size() < 4 || s.size() % 2 != 0 || s[0] != s.size() || s[1] != kDtString)
        return line("language list of %zu bytes", s.size());
    if (first != nullptr)
        *first = le16(s, 2);
    return {};
}

std::string check_string(uint8_t index, std::span<const uint8_t> s)
{
    if (s.size() < 2 || s.size() > kMaxStringLength || s.size() % 2 != 0 || s[0] != s.size() || s[1] != kDtString)
        return line("string %u of %zu bytes", index, s.size());
    for (size_t at = 2; at < s.size(); at += 2) {
        const uint16_t unit = le16(s, at);
        if (unit < 0x20 || unit == 0x7F)
            return line("string %u holds control character 0x%02x", index, unit);
    }
    return {};
}

std::vector<uint8_t> named_strings(const device_shape& d, const configuration_shape& c)
{
    std::vector<uint8_t> all = d.strings;
    for (uint8_t i : c.strings)
        add_string(all, i);
    std::sort(all.begin(), all.end());
    return all;
}

std::string check_descriptors(const device_descriptors& d, accepted_device& out)
{
    out = {};
    device_shape dev;
    if (std::string why = check_device_descriptor(d.device, dev); !why.empty())
        return why;
    if (std::string why = check_configuration(d.configuration, out.shape); !why.empty())
        return why;
    if (d.report.size() != out.shape.report_length)
        return line("HID report descriptor of %zu bytes where the HID descriptor says %u", d.report.size(),
                    out.shape.report_length);
    if (std::string why = check_report_descriptor(d.report); !why.empty())
        return why;
    const std::vector<uint8_t> named = named_strings(dev, out.shape);
    if (named.size() > kMaxStrings)
        return line("the device names %zu strings", named.size());
    if (!named.empty())
        if (std::string why = check_languages(d.languages, nullptr); !why.empty())
            return why;
    if (d.strings.size() != named.size())
        return line("%zu strings read where %zu are named", d.strings.size(), named.size());
    for (uint8_t i : named) {
        const auto it = d.strings.find(i);
        if (it == d.strings.end())
            return line("string %u is named but was not read", i);
        if (std::string why = check_string(i, it->second); !why.empty())
            return why;
    }
    out.descriptors = d;
    return {};
}

}  // namespace vbusd
