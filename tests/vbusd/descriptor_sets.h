// The speakerphone's descriptors as the device layer builds them, ways to bend them into other
// devices, and a device that answers the bus's descriptor reads from a set.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "usbdev/descriptors.h"
#include "usbdev/stream_state.h"
#include "vbusd/descriptor_check.h"
#include "vbusd/wire_builders.h"

namespace vbtest {

using vbusd::device_descriptors;

// The set the device answers with at these stream rates.
inline device_descriptors speakerphone_set(uint32_t speaker_hz = 48000, uint32_t mic_hz = 48000)
{
    g_device_streams.pb_rate = speaker_hz;
    g_device_streams.cp_rate = mic_hz;
    device_descriptors d;
    const auto dev = device_descriptor();
    d.device.assign(dev.begin(), dev.end());
    d.configuration.resize(USB_CONFIG_SET_LEN);
    d.configuration.resize(assemble_config_descriptor_set(d.configuration));
    const auto report = hid_report_descriptor();
    d.report.assign(report.begin(), report.end());
    for (uint8_t i = 0; i < 4; ++i) {
        std::array<uint8_t, USB_STRING_DESCRIPTOR_MAX> buf{};
        if (const auto n = string_descriptor(i, buf)) {
            std::vector<uint8_t> s(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
            if (i == 0)
                d.languages = s;
            else
                d.strings[i] = s;
        }
    }
    return d;
}

// Where the first descriptor of a type that satisfies pred starts in a configuration (its size when
// there is none).
inline size_t find_descriptor(const std::vector<uint8_t>& c, uint8_t type,
                              const std::function<bool(std::span<const uint8_t>)>& pred = {})
{
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        const auto d = std::span<const uint8_t>(c).subspan(at, std::min<size_t>(c[at], c.size() - at));
        if (d[1] == type && (!pred || pred(d)))
            return at;
    }
    return c.size();
}

inline size_t find_interface(const std::vector<uint8_t>& c, uint8_t number, uint8_t alternate = 0)
{
    return find_descriptor(c, 0x04, [=](auto d) { return d[2] == number && d[3] == alternate; });
}

inline size_t find_endpoint(const std::vector<uint8_t>& c, uint8_t address)
{
    return find_descriptor(c, 0x05, [=](auto d) { return d[2] == address; });
}

// wTotalLength after the configuration grew or shrank.
inline void fix_total(std::vector<uint8_t>& c)
{
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
}

// The device's answer to one of the bus's requests, from the set: each descriptor cut to wLength.
inline std::vector<uint8_t> answer_from(const device_descriptors& d, std::span<const uint8_t> request)
{
    const kernel_request k = read_device_request(request);
    const auto& s = k.header.setup;
    const uint16_t length = static_cast<uint16_t>(s[6] | s[7] << 8);
    std::vector<uint8_t> data;
    if (s[1] == 6 && s[3] == 0x01)
        data = d.device;
    else if (s[1] == 6 && s[3] == 0x02)
        data = d.configuration;
    else if (s[1] == 6 && s[3] == 0x22)
        data = d.report;
    else if (s[1] == 6 && s[3] == 0x03 && s[2] == 0)
        data = d.languages;
    else if (s[1] == 6 && s[3] == 0x03 && d.strings.contains(s[2]))
        data = d.strings.at(s[2]);
    else
        return device_reply(vbusd::RET_SUBMIT, k.header.seqnum, 1, 0, -32, {});
    data.resize(std::min<size_t>(data.size(), length));
    return device_reply(vbusd::RET_SUBMIT, k.header.seqnum, 1, 0, 0, data);
}

}  // namespace vbtest
