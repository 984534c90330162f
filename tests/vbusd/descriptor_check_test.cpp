// The bus's read of a plugged-in device's descriptors and their check: the speakerphone at every
// stream rate fits; a keyboard, a mouse, a storage device or a bent speakerphone does not, and the
// refusal names what did not fit.
#include "vbusd/descriptor_check.h"

#include <gtest/gtest.h>

#include "usbdev/device_identity.h"
#include "usbdev/hid_report_descriptor.h"
#include "vbusd/descriptor_read.h"
#include "vbusd/descriptor_sets.h"

namespace {

using namespace vbtest;
using vbusd::accepted_device;

struct read_result {
    std::string refusal;
    accepted_device device;
    std::vector<kernel_request> requests;  // as the device read them
};

// The whole read against a device that answers from d.
read_result read_all(const device_descriptors& d)
{
    read_result r;
    vbusd::descriptor_read read;
    std::vector<uint8_t> request = vbusd::read_begin(read, 1);
    for (int i = 0; i < 64 && !request.empty(); ++i) {
        r.requests.push_back(read_device_request(request));
        const vbusd::read_step step = vbusd::read_reply_in(read, answer_from(d, request), r.device);
        r.refusal = step.refusal;
        request = step.request;
    }
    EXPECT_TRUE(request.empty()) << "the read never ends";
    return r;
}

TEST(DescriptorCheck, TheSpeakerphoneFitsAtEveryStreamRate)
{
    const uint32_t speaker[] = {48000, 16000};
    const uint32_t mic[] = {48000, 16000, 8000};
    for (uint32_t s : speaker) {
        for (uint32_t m : mic) {
            SCOPED_TRACE(std::to_string(s) + " / " + std::to_string(m) + " Hz");
            const device_descriptors set = speakerphone_set(s, m);
            const read_result r = read_all(set);
            ASSERT_EQ(r.refusal, "");
            // What the kernel will be answered is what the device gave, and only that.
            EXPECT_EQ(r.device.descriptors.device, set.device);
            EXPECT_EQ(r.device.descriptors.configuration, set.configuration);
            EXPECT_EQ(r.device.descriptors.report, set.report);
            EXPECT_EQ(r.device.descriptors.strings, set.strings);
            const auto& shape = r.device.shape;
            EXPECT_EQ(shape.hid_interface, 3);
            EXPECT_EQ(shape.audio_interfaces, (std::vector<uint8_t>{0, 1, 2}));
            ASSERT_EQ(shape.endpoints.size(), 3u);
            EXPECT_EQ(shape.endpoints[0].address, 0x01);
            EXPECT_EQ(shape.endpoints[1].address, 0x82);
            EXPECT_EQ(shape.endpoints[2].address, 0x83);
            EXPECT_EQ(shape.endpoints[2].kind, vbusd::endpoint_kind::interrupt);
        }
    }
    // Device, configuration head, configuration, report, languages, three strings; numbered on.
    const read_result r = read_all(speakerphone_set());
    ASSERT_EQ(r.requests.size(), 8u);
    for (size_t i = 0; i < r.requests.size(); ++i) {
        EXPECT_EQ(r.requests[i].header.seqnum, i + 1);
        EXPECT_EQ(r.requests[i].header.ep, 0u);
        EXPECT_EQ(r.requests[i].header.devid, 0u) << "a read of the bus, not of the host";
        EXPECT_EQ(r.requests[i].header.setup[1], 6) << "only GET_DESCRIPTOR";
    }
    EXPECT_EQ(r.requests[2].header.transfer_buffer_length, USB_CONFIG_SET_LEN);
    EXPECT_EQ(r.requests[3].header.setup[0], 0x81);
    EXPECT_EQ(r.requests[3].header.setup[4], 3) << "the HID interface's report";
}

// Report descriptors of other devices.
const std::vector<uint8_t> kKeyboardReport = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0,
                                              0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08,
                                              0x81, 0x02, 0xC0};
const std::vector<uint8_t> kMouseReport = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,
                                           0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x81, 0x02, 0xC0, 0xC0};

void set_report(device_descriptors& d, const std::vector<uint8_t>& report)
{
    d.report = report;
    const size_t hid = find_descriptor(d.configuration, 0x21);
    d.configuration[hid + 7] = static_cast<uint8_t>(report.size());
    d.configuration[hid + 8] = static_cast<uint8_t>(report.size() >> 8);
}

void set_hid_interface(device_descriptors& d, uint8_t subclass, uint8_t protocol)
{
    const size_t at = find_interface(d.configuration, 3);
    d.configuration[at + 6] = subclass;
    d.configuration[at + 7] = protocol;
}

// The HID interface and its descriptors replaced by a mass-storage interface with two bulk endpoints.
void make_mass_storage(device_descriptors& d)
{
    auto& c = d.configuration;
    c.resize(find_interface(c, 3));
    const std::vector<uint8_t> storage = {
        9, 0x04, 3, 0, 2, 0x08, 0x06, 0x50, 0,  // interface 3: mass storage, SCSI, bulk-only
        7, 0x05, 0x84, 0x02, 64, 0, 0,          // bulk IN 4
        7, 0x05, 0x05, 0x02, 64, 0, 0,          // bulk OUT 5
    };
    c.insert(c.end(), storage.begin(), storage.end());
    fix_total(c);
}

TEST(DescriptorCheck, OtherDevicesAreRefusedWithWhatDidNotFit)
{
    struct Case {
        const char* what;
        std::function<void(device_descriptors&)> bend;
        const char* refusal;  // part of the line
    };
    const Case cases[] = {
        {"boot keyboard",
         [](auto& d) {
             set_hid_interface(d, 1, 1);
             set_report(d, kKeyboardReport);
         },
         "HID interface 3 has the boot subclass 1 (protocol 1)"},
        {"keyboard without the boot subclass", [](auto& d) { set_report(d, kKeyboardReport); },
         "usage page 0x01 (generic desktop)"},
        {"boot mouse", [](auto& d) { set_hid_interface(d, 1, 2); }, "boot subclass 1 (protocol 2)"},
        {"mouse report", [](auto& d) { set_report(d, kMouseReport); }, "usage page 0x01 (generic desktop)"},
        {"HID protocol without the boot subclass", [](auto& d) { set_hid_interface(d, 0, 1); },
         "protocol 1 (boot keyboard or mouse)"},
        {"keyboard page in the telephony report",
         [](auto& d) {
             auto r = d.report;
             r[1] = 0x07;  // Usage Page (Consumer) becomes (Keyboard)
             set_report(d, r);
         },
         "usage page 0x07 (keyboard)"},
        {"keyboard usage named with its page",
         [](auto& d) {
             auto r = d.report;
             // Usage (Volume Increment) becomes the extended usage 0x00070004 (keyboard a).
             const std::vector<uint8_t> extended = {0x0B, 0x04, 0x00, 0x07, 0x00};
             r.erase(r.begin() + 12, r.begin() + 14);
             r.insert(r.begin() + 12, extended.begin(), extended.end());
             set_report(d, r);
         },
         "usage 0x0004 of page 0x07 (keyboard)"},
        {"mass storage", make_mass_storage, "interface 3 has class 0x08 (mass storage)"},
        {"mass storage device class", [](auto& d) { d.device[4] = 0x08; }, "device class 0x08"},
        {"second configuration", [](auto& d) { d.device[17] = 2; }, "the device has 2 configurations"},
        {"extra interface",
         [](auto& d) {
             auto& c = d.configuration;
             const std::vector<uint8_t> extra = {9, 0x04, 4, 0, 0, 0x03, 0, 0, 0};
             c.insert(c.end(), extra.begin(), extra.end());
             c[4] = 5;
             fix_total(c);
         },
         "interface 4: the speakerphone has interfaces 0 to 3"},
        {"interface count beyond the interfaces", [](auto& d) { d.configuration[4] = 5; },
         "the configuration counts 5 interfaces"},
        {"fifth interface of a known class",
         [](auto& d) {
             auto& c = d.configuration;
             const std::vector<uint8_t> extra = {9, 0x04, 4, 0, 0, 0x01, 0x02, 0, 0};
             c.insert(c.end(), extra.begin(), extra.end());
             fix_total(c);
         },
         "interface 4: the speakerphone has interfaces 0 to 3"},
        {"keyboard alone",
         [](auto& d) {
             // One boot keyboard interface with its HID descriptor and interrupt endpoint.
             d.configuration = {9, 2, 34, 0, 1, 1, 0, 0xA0, 50, 9, 4, 0, 0, 1, 3, 1, 1, 0,
                                9, 0x21, 0x11, 0x01, 0, 1, 0x22, 23, 0, 7, 5, 0x81, 3, 8, 0, 10};
             d.report = kKeyboardReport;
         },
         "HID interface 0 has the boot subclass 1 (protocol 1)"},
        {"oversize report descriptor",
         [](auto& d) {
             auto r = d.report;
             r.resize(300, 0xC0);
             set_report(d, r);
         },
         "HID report descriptor of 300 bytes (at most 256)"},
        {"bulk speaker endpoint", [](auto& d) { d.configuration[find_endpoint(d.configuration, 0x01) + 3] = 0x02; },
         "endpoint 0x01 of interface 1 is bulk"},
        {"bulk HID endpoint", [](auto& d) { d.configuration[find_endpoint(d.configuration, 0x83) + 3] = 0x02; },
         "endpoint 0x83 of HID interface 3 is bulk IN"},
        {"interrupt OUT for the HID", [](auto& d) { d.configuration[find_endpoint(d.configuration, 0x83) + 2] = 0x03; },
         "is interrupt OUT"},
        {"microphone endpoint reused by the HID",
         [](auto& d) { d.configuration[find_endpoint(d.configuration, 0x83) + 2] = 0x82; },
         "endpoint 0x82 appears in two interfaces"},
        {"another vendor", [](auto& d) { d.device[8] ^= 0xFF; }, "is not the speakerphone"},
        {"another product", [](auto& d) { d.device[10] ^= 0xFF; }, "is not the speakerphone"},
        {"vendor interface",
         [](auto& d) {
             const size_t at = find_interface(d.configuration, 2);
             d.configuration[at + 5] = 0xFF;
         },
         "interface 2 has class 0xff (vendor specific)"},
        {"unknown descriptor type",
         [](auto& d) {
             auto& c = d.configuration;
             const std::vector<uint8_t> odd = {4, 0x0F, 0, 0};
             c.insert(c.end(), odd.begin(), odd.end());
             fix_total(c);
         },
         "descriptor type 0x0f in the configuration"},
        {"descriptor running past the configuration",
         [](auto& d) { d.configuration[find_descriptor(d.configuration, 0x21)] = 60; }, "runs past the configuration"},
        {"configuration larger than its bound",
         [](auto& d) {
             auto& c = d.configuration;
             c[2] = 0x00;
             c[3] = 0x04;  // 1024 bytes said; the read stops at the head
         },
         "configuration of 1024 bytes (at most 512)"},
        {"long item in the report",
         [](auto& d) {
             auto r = d.report;
             r.insert(r.begin(), {0xFE, 0x00, 0x00});
             set_report(d, r);
         },
         "long item at byte 0"},
        {"string with a control character", [](auto& d) { d.strings.at(2)[2] = 0x1B; },
         "string 2 holds control character 0x1b"},
        {"string whose length lies", [](auto& d) { d.strings.at(3)[0] = 200; }, "string 3 of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device_descriptors set = speakerphone_set();
        c.bend(set);
        const read_result r = read_all(set);
        EXPECT_NE(r.refusal.find(c.refusal), std::string::npos) << r.refusal;
    }
}

// The speakerphone's report descriptor with `n` bytes from `at` replaced by `with`.
std::vector<uint8_t> report_with(size_t at, size_t n, const std::vector<uint8_t>& with)
{
    std::vector<uint8_t> r(g_hid_report_descriptor.begin(), g_hid_report_descriptor.end());
    r.erase(r.begin() + static_cast<ptrdiff_t>(at), r.begin() + static_cast<ptrdiff_t>(at + n));
    r.insert(r.begin() + static_cast<ptrdiff_t>(at), with.begin(), with.end());
    return r;
}

// Keys beyond the speakerphone's own, behind its own device and configuration: only its report
// descriptor's bytes pass, and the refusal names the usage, or else the first item, that differs.
TEST(DescriptorCheck, OnlyTheSpeakerphonesOwnReportsPass)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> report;
        const char* refusal;
    };
    const Case cases[] = {
        {"consumer page array of 16-bit usages",
         {
             0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,  // consumer control
             0x85, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x03,  // report 1: values 0 to 1023
             0x19, 0x00, 0x2A, 0xFF, 0x03,  // usages 0 to 0x3FF
             0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0,  // one 16-bit array field
         },
         "usage minimum 0x0000 of page 0x0c (consumer) at byte 13 of the report descriptor: the speakerphone "
         "names its usages one by one"},
        {"AL Terminal Lock for volume up", report_with(12, 2, {0x0A, 0x9E, 0x01}),
         "usage 0x019e of page 0x0c (consumer) at byte 12 of the report descriptor: not a usage of the "
         "speakerphone's"},
        {"mute to volume down as a range", report_with(12, 4, {0x19, 0xE2, 0x29, 0xEA}),
         "usage minimum 0x00e2 of page 0x0c (consumer) at byte 12"},
        {"telephony keypad for flash", report_with(45, 2, {0x19, 0xB0, 0x29, 0xBB}),
         "usage minimum 0x00b0 of page 0x0b (telephony) at byte 45"},
        {"phone key 1 for flash", report_with(45, 2, {0x09, 0xB1}),
         "usage 0x00b1 of page 0x0b (telephony) at byte 45 of the report descriptor: not a usage of the "
         "speakerphone's"},
        {"a seventh report of its own usages",
         report_with(103, 0, {0x85, 0x07, 0x95, 0x01, 0x09, 0x20, 0x81, 0x02, 0x95, 0x07, 0x81, 0x03}),
         "report id 7 at byte 103 of the report descriptor where the speakerphone's has end of collection"},
        {"16-bit volume fields", report_with(19, 1, {0x10}),
         "report size 16 at byte 18 of the report descriptor where the speakerphone's has report size 1"},
        {"volume keys as an array", report_with(21, 1, {0x00}),
         "input 0x00 at byte 20 of the report descriptor where the speakerphone's has input 0x06"},
        {"one item more", report_with(104, 0, {0xC0}),
         "end of collection at byte 104, past the end of the speakerphone's report descriptor"},
        {"its last item missing", report_with(103, 1, {}),
         "report descriptor of 103 bytes ends inside the speakerphone's 104"},
        {"item cut short", report_with(103, 1, {0x26, 0xFF}), "report descriptor item at byte 103 runs past its end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device_descriptors set = speakerphone_set();
        set_report(set, c.report);
        const read_result r = read_all(set);
        EXPECT_NE(r.refusal.find(c.refusal), std::string::npos) << r.refusal;
    }
}

TEST(DescriptorCheck, AMisfitStopsTheReadBeforeItSteersAnother)
{
    // A configuration that is refused is never followed to its report descriptor.
    device_descriptors set = speakerphone_set();
    set_hid_interface(set, 1, 1);
    const read_result r = read_all(set);
    EXPECT_FALSE(r.refusal.empty());
    EXPECT_EQ(r.requests.size(), 3u) << "device, configuration head, configuration";

    // A configuration whose whole says another length than its head did.
    struct shifting {
        device_descriptors set = speakerphone_set();
        int config_reads = 0;
    } dev;
    vbusd::descriptor_read read;
    accepted_device out;
    std::vector<uint8_t> request = vbusd::read_begin(read, 1);
    std::string refusal;
    while (!request.empty()) {
        device_descriptors answering = dev.set;
        if (read_device_request(request).header.setup[3] == 0x02 && dev.config_reads++ == 1) {
            answering.configuration.resize(answering.configuration.size() - 9);  // one interface fewer
            fix_total(answering.configuration);
        }
        const vbusd::read_step step = vbusd::read_reply_in(read, answer_from(answering, request), out);
        refusal = step.refusal;
        request = step.request;
    }
    EXPECT_NE(refusal.find("configuration of 216 bytes where its head said 225"), std::string::npos) << refusal;

    // An answer to a request the bus never made, or a stall.
    const auto first_answer = [](std::vector<uint8_t> reply) {
        vbusd::descriptor_read read;
        accepted_device out;
        vbusd::read_begin(read, 1);
        return vbusd::read_reply_in(read, reply, out).refusal;
    };
    const auto& dd = speakerphone_set().device;
    EXPECT_NE(first_answer(device_reply(vbusd::RET_SUBMIT, 7, 1, 0, 0, dd)).find("did not make"), std::string::npos);
    EXPECT_NE(first_answer(device_reply(vbusd::RET_SUBMIT, 1, 1, 0, -32, {})).find("refused its device descriptor"),
              std::string::npos);
    EXPECT_NE(first_answer({1, 2, 3}).find("shorter than a header"), std::string::npos);
}

}  // namespace
