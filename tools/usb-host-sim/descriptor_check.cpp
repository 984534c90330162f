#include "descriptor_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <tuple>

namespace usbsim {

namespace {

void fail(error_list& errors, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(error_list& errors, const char* fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    errors.emplace_back(line);
}

uint16_t le16(std::span<const uint8_t> d, size_t at)
{
    return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

uint32_t le24(std::span<const uint8_t> d, size_t at)
{
    return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16;
}

enum : uint8_t {
    DT_CONFIG = 2,
    DT_INTERFACE = 4,
    DT_ENDPOINT = 5,
    DT_IAD = 0x0B,
    DT_HID = 0x21,
    DT_CS_INTERFACE = 0x24,
    DT_CS_ENDPOINT = 0x25,
};

constexpr uint8_t kAudio = 1, kAudioControl = 1, kAudioStreaming = 2, kHid = 3;
constexpr uint8_t kIso = 1, kInterrupt = 3;
constexpr uint16_t kUsbStreaming = 0x0101;

struct ac_state {
    size_t header_at = 0;
    uint16_t announced = 0;
    size_t sum = 0;
    std::vector<uint8_t> collection;
    std::set<uint8_t> ids;
    std::vector<std::pair<uint8_t, uint8_t>> sources;  // (entity, source) to resolve at the end
    std::vector<std::pair<uint8_t, uint8_t>> assoc;    // (terminal, associated terminal)
};

struct walk {
    walk(device_model& model, error_list& errs) : m(model), errors(errs) {}

    device_model& m;
    error_list& errors;
    alt_setting* alt = nullptr;
    size_t alt_at = 0;
    uint8_t declared_endpoints = 0;
    bool hid_descriptor_seen = false;
    bool expect_cs_endpoint = false;
    ac_state ac;
    std::vector<std::tuple<uint8_t, uint8_t, uint8_t>> iads;  // first, count, class
    std::set<uint8_t> interfaces_seen;

    void close_alt()
    {
        if (alt == nullptr)
            return;
        if (alt->endpoints.size() != declared_endpoints)
            fail(errors, "interface %u alternate %u declares %u endpoints but has %zu", alt->number, alt->alternate,
                 declared_endpoints, alt->endpoints.size());
        if (expect_cs_endpoint)
            fail(errors, "interface %u alternate %u: isochronous endpoint without its audio endpoint descriptor",
                 alt->number, alt->alternate);
        if (alt->cls == kHid && !hid_descriptor_seen)
            fail(errors, "HID interface %u has no HID descriptor", alt->number);
        expect_cs_endpoint = false;
    }

    void interface(std::span<const uint8_t> x, size_t at)
    {
        close_alt();
        if (x.size() != 9) {
            fail(errors, "interface descriptor at %zu has bLength %zu", at, x.size());
            alt = nullptr;
            return;
        }
        alt_setting a;
        a.number = x[2];
        a.alternate = x[3];
        declared_endpoints = x[4];
        a.cls = x[5];
        a.subclass = x[6];
        a.protocol = x[7];
        for (const alt_setting& o : m.alts)
            if (o.number == a.number && o.alternate == a.alternate)
                fail(errors, "interface %u alternate %u appears twice", a.number, a.alternate);
        const bool first_of_interface = interfaces_seen.insert(a.number).second;
        if (first_of_interface && a.alternate != 0)
            fail(errors, "interface %u starts with alternate %u, not 0", a.number, a.alternate);
        if (!first_of_interface) {
            uint8_t last = 0;
            for (const alt_setting& o : m.alts)
                if (o.number == a.number)
                    last = std::max(last, o.alternate);
            if (a.alternate != last + 1)
                fail(errors, "interface %u alternate %u does not follow alternate %u", a.number, a.alternate, last);
        }
        if (a.cls == kAudio && a.subclass == kAudioControl) {
            if (m.audio_control_interface >= 0 && m.audio_control_interface != a.number)
                fail(errors, "second audio control interface %u", a.number);
            m.audio_control_interface = a.number;
        }
        if (a.cls == kHid && a.alternate == 0)
            m.hid_interface = a.number;
        hid_descriptor_seen = false;
        m.alts.push_back(a);
        alt = &m.alts.back();
        alt_at = at;
    }

    void endpoint(std::span<const uint8_t> x, size_t at)
    {
        if (alt == nullptr) {
            fail(errors, "endpoint descriptor at %zu outside any interface", at);
            return;
        }
        if (expect_cs_endpoint)
            fail(errors, "interface %u: isochronous endpoint without its audio endpoint descriptor", alt->number);
        const bool audio_streaming = alt->cls == kAudio && alt->subclass == kAudioStreaming;
        const size_t want = audio_streaming ? 9 : 7;
        if (x.size() != want) {
            fail(errors, "endpoint descriptor at %zu has bLength %zu, expected %zu", at, x.size(), want);
            if (x.size() < 7)
                return;
        }
        endpoint_info e{x[2], x[3], le16(x, 4), x[6]};
        if ((e.address & 0x0F) == 0)
            fail(errors, "endpoint descriptor at %zu names endpoint 0", at);
        if ((e.address & 0x70) != 0)
            fail(errors, "endpoint address 0x%02x has reserved bits set", e.address);
        for (const endpoint_info& o : alt->endpoints)
            if (o.address == e.address)
                fail(errors, "endpoint 0x%02x appears twice in interface %u", e.address, alt->number);
        for (const alt_setting& o : m.alts)
            if (o.number != alt->number)
                for (const endpoint_info& oe : o.endpoints)
                    if (oe.address == e.address)
                        fail(errors, "endpoint 0x%02x used by interfaces %u and %u", e.address, o.number, alt->number);
        const uint8_t type = e.attributes & 0x03;
        if (e.max_packet == 0 || e.max_packet > (type == kIso ? 1023 : 64))
            fail(errors, "endpoint 0x%02x has wMaxPacketSize %u", e.address, e.max_packet);
        if (audio_streaming) {
            if (type != kIso)
                fail(errors, "audio streaming endpoint 0x%02x is not isochronous", e.address);
            if (e.interval != 1)
                fail(errors, "audio endpoint 0x%02x has bInterval %u, full speed needs 1", e.address, e.interval);
            if (alt->alternate == 0)
                fail(errors, "audio streaming interface %u has an endpoint in alternate 0", alt->number);
            expect_cs_endpoint = true;
        }
        if (alt->cls == kHid) {
            if (!hid_descriptor_seen)
                fail(errors, "HID interface %u: endpoint before the HID descriptor", alt->number);
            if (type != kInterrupt)
                fail(errors, "HID endpoint 0x%02x is not an interrupt endpoint", e.address);
            if (e.interval == 0)
                fail(errors, "HID endpoint 0x%02x has bInterval 0", e.address);
            if ((e.address & 0x80) != 0 && type == kInterrupt)
                m.hid_in = e;
        }
        alt->endpoints.push_back(e);
    }

    void hid(std::span<const uint8_t> x, size_t at)
    {
        if (alt == nullptr || alt->cls != kHid) {
            fail(errors, "HID descriptor at %zu outside a HID interface", at);
            return;
        }
        hid_descriptor_seen = true;
        if (x.size() < 9 || x.size() != 6u + 3u * x[5]) {
            fail(errors, "HID descriptor at %zu has bLength %zu", at, x.size());
            return;
        }
        if (le16(x, 2) < 0x0100)
            fail(errors, "HID descriptor has bcdHID 0x%04x", le16(x, 2));
        bool report = false;
        for (size_t i = 0; i < x[5]; ++i) {
            if (x[6 + 3 * i] == 0x22) {
                report = true;
                m.hid_report_length = le16(x, 7 + 3 * i);
            }
        }
        if (!report)
            fail(errors, "HID descriptor names no report descriptor");
    }

    void entity(uint8_t id, size_t at)
    {
        if (id == 0)
            fail(errors, "audio entity at %zu has id 0", at);
        else if (!ac.ids.insert(id).second)
            fail(errors, "audio entity id %u used twice", id);
    }

    void audio_control(std::span<const uint8_t> x, size_t at)
    {
        ac.sum += x.size();
        if (x.size() < 3) {
            fail(errors, "audio control descriptor at %zu too short", at);
            return;
        }
        switch (x[2]) {
        case 1:  // header
            if (ac.header_at != 0 || ac.sum != x.size())
                fail(errors, "audio control header at %zu is not the first class descriptor", at);
            ac.header_at = at;
            if (x.size() < 8 || x.size() != 8u + x[7]) {
                fail(errors, "audio control header has bLength %zu", x.size());
                return;
            }
            if (le16(x, 3) != 0x0100)
                fail(errors, "audio control header has bcdADC 0x%04x", le16(x, 3));
            ac.announced = le16(x, 5);
            ac.collection.assign(x.begin() + 8, x.end());
            break;
        case 2:  // input terminal
            if (x.size() != 12) {
                fail(errors, "input terminal at %zu has bLength %zu", at, x.size());
                return;
            }
            entity(x[3], at);
            m.terminals[x[3]] = {true, le16(x, 4)};
            if (x[6] != 0)
                ac.assoc.emplace_back(x[3], x[6]);
            break;
        case 3:  // output terminal
            if (x.size() != 9) {
                fail(errors, "output terminal at %zu has bLength %zu", at, x.size());
                return;
            }
            entity(x[3], at);
            m.terminals[x[3]] = {false, le16(x, 4)};
            if (x[6] != 0)
                ac.assoc.emplace_back(x[3], x[6]);
            ac.sources.emplace_back(x[3], x[7]);
            break;
        case 6: {  // feature unit
            if (x.size() < 7 || x[5] == 0 || (x.size() - 7) % x[5] != 0 || (x.size() - 7) / x[5] < 1) {
                fail(errors, "feature unit at %zu has bLength %zu for bControlSize %u", at, x.size(),
                     x.size() > 5 ? x[5] : 0);
                return;
            }
            entity(x[3], at);
            ac.sources.emplace_back(x[3], x[4]);
            m.feature_units.push_back({x[3], x[6]});
            break;
        }
        default:
            fail(errors, "audio control descriptor subtype %u at %zu not understood", x[2], at);
            break;
        }
    }

    void audio_streaming(std::span<const uint8_t> x, size_t at)
    {
        if (x.size() < 3) {
            fail(errors, "audio streaming descriptor at %zu too short", at);
            return;
        }
        if (x[2] == 1) {  // general
            if (x.size() != 7) {
                fail(errors, "audio streaming general at %zu has bLength %zu", at, x.size());
                return;
            }
            alt->terminal_link = x[3];
            if (le16(x, 5) != 0x0001)
                fail(errors, "interface %u streams wFormatTag 0x%04x, not PCM", alt->number, le16(x, 5));
        } else if (x[2] == 2) {  // format type
            if (x.size() < 8 || x[3] != 1) {
                fail(errors, "format descriptor at %zu is not a valid type I format", at);
                return;
            }
            const uint8_t n = x[7];
            const size_t want = n == 0 ? 14 : 8u + 3u * n;
            if (x.size() != want) {
                fail(errors, "format type I at %zu has bLength %zu, expected %zu", at, x.size(), want);
                return;
            }
            alt->channels = x[4];
            alt->subframe = x[5];
            alt->bits = x[6];
            if (alt->subframe < 1 || alt->subframe > 4 || alt->bits > 8 * alt->subframe || alt->channels == 0)
                fail(errors, "format type I at %zu: %u channels, subframe %u, %u bits", at, alt->channels,
                     alt->subframe, alt->bits);
            for (size_t i = 0; i < (n == 0 ? 2u : n); ++i)
                alt->rates.push_back(le24(x, 8 + 3 * i));
        } else {
            fail(errors, "audio streaming descriptor subtype %u at %zu not understood", x[2], at);
        }
    }

    void class_endpoint(std::span<const uint8_t> x, size_t at)
    {
        if (!expect_cs_endpoint) {
            fail(errors, "audio endpoint descriptor at %zu follows no audio endpoint", at);
            return;
        }
        expect_cs_endpoint = false;
        if (x.size() != 7 || x[2] != 1)
            fail(errors, "audio endpoint descriptor at %zu is malformed", at);
    }

    void finish()
    {
        close_alt();
        // Interfaces: numbered 0 to n-1, as many as announced.
        const size_t count = interfaces_seen.size();
        if (count != m.num_interfaces)
            fail(errors, "bNumInterfaces is %u but %zu interfaces are described", m.num_interfaces, count);
        for (size_t i = 0; i < count; ++i)
            if (interfaces_seen.count(static_cast<uint8_t>(i)) == 0)
                fail(errors, "interface numbers are not 0 to %zu: %zu is missing", count - 1, i);
        for (const auto& [first, n, cls] : iads) {
            for (uint8_t i = first; i < first + n; ++i) {
                const auto it = std::find_if(m.alts.begin(), m.alts.end(), [i](const alt_setting& a) { return a.number == i; });
                if (it == m.alts.end())
                    fail(errors, "interface association names missing interface %u", i);
                else if (it->cls != cls)
                    fail(errors, "interface %u has class %u, its association says %u", i, it->cls, cls);
            }
        }
        // Audio control: total length, collection, the entity graph.
        if (m.audio_control_interface >= 0) {
            if (ac.header_at == 0)
                fail(errors, "audio control interface has no header");
            else if (ac.announced != ac.sum)
                fail(errors, "audio control header says wTotalLength %u, its descriptors sum to %zu", ac.announced,
                     ac.sum);
            for (uint8_t i : ac.collection) {
                const auto it = std::find_if(m.alts.begin(), m.alts.end(), [i](const alt_setting& a) { return a.number == i; });
                if (it == m.alts.end() || it->cls != kAudio || it->subclass != kAudioStreaming)
                    fail(errors, "audio collection names interface %u, which is no audio streaming interface", i);
            }
            for (const auto& [id, src] : ac.sources)
                if (ac.ids.count(src) == 0)
                    fail(errors, "audio entity %u takes its input from unknown entity %u", id, src);
            for (const auto& [id, other] : ac.assoc)
                if (m.terminals.count(other) == 0)
                    fail(errors, "terminal %u is associated with unknown terminal %u", id, other);
        }
        for (const alt_setting& a : m.alts) {
            if (a.cls != kAudio || a.subclass != kAudioStreaming)
                continue;
            const bool in_collection = std::count(ac.collection.begin(), ac.collection.end(), a.number) > 0;
            if (!in_collection && a.alternate == 0)
                fail(errors, "audio streaming interface %u is not in the audio collection", a.number);
            if (a.alternate == 0) {
                if (!a.endpoints.empty())
                    fail(errors, "audio streaming interface %u has bandwidth in alternate 0", a.number);
                continue;
            }
            if (a.endpoints.empty())
                continue;
            const bool in = (a.endpoints[0].address & 0x80) != 0;
            const auto t = m.terminals.find(a.terminal_link);
            if (t == m.terminals.end() || t->second.type != kUsbStreaming)
                fail(errors, "interface %u alternate %u links terminal %u, no USB streaming terminal", a.number,
                     a.alternate, a.terminal_link);
            else if (t->second.input == in)
                fail(errors, "interface %u streams %s but links %s terminal %u", a.number, in ? "IN" : "OUT",
                     t->second.input ? "input" : "output", a.terminal_link);
            if (a.rates.empty())
                fail(errors, "interface %u alternate %u has no format", a.number, a.alternate);
            for (uint32_t rate : a.rates) {
                const uint32_t need = (rate + 999) / 1000 * a.channels * a.subframe;
                if (a.endpoints[0].max_packet < need)
                    fail(errors, "endpoint 0x%02x carries %u bytes per packet, %u Hz needs %u", a.endpoints[0].address,
                         a.endpoints[0].max_packet, rate, need);
            }
        }
        if (m.hid_interface >= 0 && !m.hid_in)
            fail(errors, "HID interface %d has no interrupt IN endpoint", m.hid_interface);
    }
};

}  // namespace

const alt_setting* device_model::streaming(bool in) const
{
    for (const alt_setting& a : alts)
        if (a.cls == kAudio && a.subclass == kAudioStreaming && !a.endpoints.empty() &&
            ((a.endpoints[0].address & 0x80) != 0) == in)
            return &a;
    return nullptr;
}

void check_device_prefix(std::span<const uint8_t> d, error_list& errors)
{
    if (d.size() != 8) {
        fail(errors, "device descriptor prefix has %zu bytes, asked for 8", d.size());
        return;
    }
    if (d[0] != 18 || d[1] != 1)
        fail(errors, "device descriptor begins %02x %02x", d[0], d[1]);
    if (d[7] != 8 && d[7] != 16 && d[7] != 32 && d[7] != 64)
        fail(errors, "bMaxPacketSize0 %u is not 8, 16, 32 or 64", d[7]);
}

void check_device_descriptor(std::span<const uint8_t> d, std::span<const uint8_t> prefix, device_model& m,
                             error_list& errors)
{
    if (d.size() != 18 || d[0] != 18 || d[1] != 1) {
        fail(errors, "device descriptor has %zu bytes (bLength %u, type %u)", d.size(), d.empty() ? 0 : d[0],
             d.size() > 1 ? d[1] : 0);
        return;
    }
    if (!prefix.empty() && !std::equal(prefix.begin(), prefix.end(), d.begin()))
        fail(errors, "device descriptor changed between the 8-byte and the full read");
    const uint16_t usb = le16(d, 2);
    if (usb != 0x0100 && usb != 0x0110 && usb != 0x0200)
        fail(errors, "bcdUSB 0x%04x", usb);
    if (d[17] == 0)
        fail(errors, "bNumConfigurations is 0");
    m.device_class = d[4];
    m.max_packet0 = d[7];
    m.vendor = le16(d, 8);
    m.product = le16(d, 10);
    m.release = le16(d, 12);
    m.i_manufacturer = d[14];
    m.i_product = d[15];
    m.i_serial = d[16];
}

uint16_t check_config_header(std::span<const uint8_t> d, error_list& errors)
{
    if (d.size() != 9 || d[0] != 9 || d[1] != DT_CONFIG) {
        fail(errors, "configuration descriptor has %zu bytes (bLength %u)", d.size(), d.empty() ? 0 : d[0]);
        return 0;
    }
    return le16(d, 2);
}

void check_configuration(std::span<const uint8_t> d, uint16_t announced_total, device_model& m, error_list& errors)
{
    if (d.size() < 9 || d[0] != 9 || d[1] != DT_CONFIG) {
        fail(errors, "configuration set does not start with a configuration descriptor");
        return;
    }
    m.total_length = le16(d, 2);
    m.num_interfaces = d[4];
    m.configuration_value = d[5];
    if (m.total_length != d.size())
        fail(errors, "wTotalLength %u but %zu bytes were sent", m.total_length, d.size());
    if (announced_total != 0 && announced_total != m.total_length)
        fail(errors, "wTotalLength changed from %u to %u", announced_total, m.total_length);
    if (m.configuration_value == 0)
        fail(errors, "bConfigurationValue is 0");
    if ((d[7] & 0x80) == 0)
        fail(errors, "bmAttributes 0x%02x lacks the reserved bit 7", d[7]);

    walk w(m, errors);
    size_t pos = 9;
    while (pos < d.size()) {
        if (d.size() - pos < 2) {
            fail(errors, "descriptor at %zu is truncated", pos);
            break;
        }
        const size_t len = d[pos];
        const uint8_t type = d[pos + 1];
        if (len < 2) {
            fail(errors, "descriptor at %zu has bLength %zu", pos, len);
            break;
        }
        if (pos + len > d.size()) {
            fail(errors, "descriptor at %zu (bLength %zu) runs past the end", pos, len);
            break;
        }
        const auto x = d.subspan(pos, len);
        switch (type) {
        case DT_IAD:
            if (len != 8) {
                fail(errors, "interface association at %zu has bLength %zu", pos, len);
                break;
            }
            if (w.interfaces_seen.count(x[2]) != 0)
                fail(errors, "interface association at %zu comes after its first interface %u", pos, x[2]);
            w.iads.emplace_back(x[2], x[3], x[4]);
            m.has_iad = true;
            break;
        case DT_INTERFACE:
            w.interface(x, pos);
            break;
        case DT_ENDPOINT:
            w.endpoint(x, pos);
            break;
        case DT_HID:
            w.hid(x, pos);
            break;
        case DT_CS_INTERFACE:
            if (w.alt == nullptr || w.alt->cls != kAudio)
                fail(errors, "audio class descriptor at %zu outside an audio interface", pos);
            else if (w.alt->subclass == kAudioControl)
                w.audio_control(x, pos);
            else
                w.audio_streaming(x, pos);
            break;
        case DT_CS_ENDPOINT:
            w.class_endpoint(x, pos);
            break;
        case DT_CONFIG:
            fail(errors, "second configuration descriptor at %zu", pos);
            break;
        default:
            fail(errors, "descriptor type 0x%02x at %zu not understood", type, pos);
            break;
        }
        pos += len;
    }
    w.finish();
}

std::vector<uint16_t> check_languages(std::span<const uint8_t> d, error_list& errors)
{
    std::vector<uint16_t> ids;
    if (d.size() < 4 || d[0] != d.size() || d[1] != 3 || d.size() % 2 != 0) {
        fail(errors, "string 0 is malformed (%zu bytes)", d.size());
        return ids;
    }
    for (size_t i = 2; i + 1 < d.size(); i += 2)
        ids.push_back(le16(d, i));
    return ids;
}

std::string check_string(uint8_t index, std::span<const uint8_t> d, error_list& errors)
{
    std::string text;
    if (d.size() < 2 || d[0] != d.size() || d[1] != 3 || d.size() % 2 != 0) {
        fail(errors, "string %u is malformed (%zu bytes, bLength %u)", index, d.size(), d.empty() ? 0 : d[0]);
        return text;
    }
    for (size_t i = 2; i + 1 < d.size(); i += 2) {
        const uint16_t c = le16(d, i);
        text.push_back(c < 0x80 && c >= 0x20 ? static_cast<char>(c) : '?');
    }
    return text;
}

void check_report_descriptor(std::span<const uint8_t> d, device_model& m, error_list& errors)
{
    if (m.hid_report_length != 0 && d.size() != m.hid_report_length)
        fail(errors, "report descriptor has %zu bytes, the HID descriptor says %u", d.size(), m.hid_report_length);
    struct globals {
        uint32_t usage_page = 0;
        uint32_t report_size = 0;
        uint32_t report_count = 0;
        uint32_t report_id = 0;
        bool size_set = false;
        bool count_set = false;
    };
    globals g;
    std::vector<globals> stack;
    int depth = 0;
    bool ids_used = false;
    std::map<uint8_t, uint32_t> input_bits;
    std::map<uint8_t, uint32_t> output_bits;
    std::map<uint8_t, uint32_t> feature_bits;
    size_t i = 0;
    while (i < d.size()) {
        const uint8_t prefix = d[i];
        if (prefix == 0xFE) {  // long item
            if (i + 2 >= d.size() || i + 3 + d[i + 1] > d.size()) {
                fail(errors, "long item at %zu runs past the end", i);
                return;
            }
            i += 3 + d[i + 1];
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > d.size()) {
            fail(errors, "report item at %zu runs past the end", i);
            return;
        }
        uint32_t v = 0;
        for (size_t k = 0; k < size; ++k)
            v |= uint32_t{d[i + 1 + k]} << (8 * k);
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;
        if (type == 0) {  // main
            if (tag == 8 || tag == 9 || tag == 0xB) {
                if (!g.size_set || !g.count_set)
                    fail(errors, "main item at %zu before Report Size and Report Count", i);
                if (ids_used && g.report_id == 0)
                    fail(errors, "main item at %zu before any Report ID", i);
                auto& bits = tag == 8 ? input_bits : tag == 9 ? output_bits : feature_bits;
                bits[static_cast<uint8_t>(g.report_id)] += g.report_size * g.report_count;
            } else if (tag == 0xA) {
                ++depth;
            } else if (tag == 0xC) {
                if (--depth < 0) {
                    fail(errors, "End Collection at %zu without a collection", i);
                    depth = 0;
                }
            } else {
                fail(errors, "main item tag 0x%x at %zu not understood", tag, i);
            }
        } else if (type == 1) {  // global
            switch (tag) {
            case 0: g.usage_page = v; break;
            case 7: g.report_size = v; g.size_set = true; break;
            case 8:
                if (v == 0 || v > 255)
                    fail(errors, "Report ID %u at %zu", v, i);
                if (!ids_used && (!input_bits.empty() || !output_bits.empty() || !feature_bits.empty()))
                    fail(errors, "Report ID at %zu after reports without one", i);
                ids_used = true;
                g.report_id = v;
                break;
            case 9: g.report_count = v; g.count_set = true; break;
            case 0xA: stack.push_back(g); break;
            case 0xB:
                if (stack.empty())
                    fail(errors, "Pop at %zu without Push", i);
                else {
                    g = stack.back();
                    stack.pop_back();
                }
                break;
            default: break;
            }
        } else if (type == 2) {  // local
            if (tag == 0 && size < 4 && g.usage_page == 0)
                fail(errors, "Usage at %zu before any Usage Page", i);
        } else {
            fail(errors, "reserved item type at %zu", i);
        }
        i += 1 + size;
    }
    if (depth != 0)
        fail(errors, "report descriptor leaves %d collections open", depth);
    for (const auto* bits : {&input_bits, &output_bits, &feature_bits})
        for (const auto& [id, n] : *bits)
            if (n % 8 != 0)
                fail(errors, "report %u is %u bits, not whole bytes", id, n);
    for (const auto& [id, n] : input_bits)
        m.reports.input_ids.push_back(id);
    m.reports.output_bits = output_bits;
}

}  // namespace usbsim
