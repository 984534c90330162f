// The simulated host's own reading of a device's descriptors: it parses them as a host does and
// records every rule of USB 2.0 chapter 9, Audio Device Class 1.0 and HID 1.11 they break.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace usbsim {

struct endpoint_info {
    uint8_t address = 0;     // bit 7: IN
    uint8_t attributes = 0;  // bits 0-1: transfer type
    uint16_t max_packet = 0;
    uint8_t interval = 0;
};

// One alternate setting of one interface, with what its class descriptors said.
struct alt_setting {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0, subclass = 0, protocol = 0;
    std::vector<endpoint_info> endpoints;
    // Audio streaming: the linked terminal and the type I format.
    uint8_t terminal_link = 0;
    uint8_t channels = 0, subframe = 0, bits = 0;
    std::vector<uint32_t> rates;
};

struct feature_unit {
    uint8_t id = 0;
    uint8_t master_controls = 0;  // bit 0 mute, bit 1 volume
};

struct terminal {
    bool input = false;
    uint16_t type = 0;
};

struct hid_report_info {
    std::vector<uint8_t> input_ids;
    std::map<uint8_t, uint32_t> output_bits;  // report id -> data bits of the output report
};

struct device_model {
    // Device descriptor.
    uint16_t vendor = 0, product = 0, release = 0;
    uint8_t device_class = 0;
    uint8_t max_packet0 = 0;
    uint8_t i_manufacturer = 0, i_product = 0, i_serial = 0;
    // Configuration.
    uint16_t total_length = 0;
    uint8_t num_interfaces = 0;
    uint8_t configuration_value = 0;
    bool has_iad = false;
    std::vector<alt_setting> alts;
    int audio_control_interface = -1;
    std::vector<feature_unit> feature_units;
    std::map<uint8_t, terminal> terminals;
    int hid_interface = -1;
    uint16_t hid_report_length = 0;
    std::optional<endpoint_info> hid_in;
    hid_report_info reports;

    // The alternate setting of an audio streaming interface with an isochronous endpoint of this direction.
    const alt_setting* streaming(bool in) const;
};

using error_list = std::vector<std::string>;

// The first 8 bytes a host reads: enough for bMaxPacketSize0.
void check_device_prefix(std::span<const uint8_t> d, error_list& errors);
void check_device_descriptor(std::span<const uint8_t> d, std::span<const uint8_t> prefix, device_model& m,
                             error_list& errors);
// The 9-byte configuration descriptor alone; returns wTotalLength (0 when unusable).
uint16_t check_config_header(std::span<const uint8_t> d, error_list& errors);
void check_configuration(std::span<const uint8_t> d, uint16_t announced_total, device_model& m, error_list& errors);
// String 0: the language ids.
std::vector<uint16_t> check_languages(std::span<const uint8_t> d, error_list& errors);
// Any other string, decoded (code units above 0x7F become '?').
std::string check_string(uint8_t index, std::span<const uint8_t> d, error_list& errors);
void check_report_descriptor(std::span<const uint8_t> d, device_model& m, error_list& errors);

}  // namespace usbsim
