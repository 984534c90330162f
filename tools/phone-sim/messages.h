// The phone's XML messages to the PC, in the envelope and spacing the PC's reader cuts them by:
// one message per write, each line ended by a line feed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace phone_sim {

// A phone-initiated message ("<request ...>" envelope) and an answer ("<response ...>" envelope).
std::string phone_request(std::string_view body);
std::string phone_response(std::string_view body);

struct ModeValues {
    std::string_view mode = "Normal";
    int mic_mute = 0;
    int mic_vol = 90;
    int speaker_mute = 0;
    int speaker_vol = 70;
    std::string_view serial = "PHSIM0001";
};

// Bodies of the answers and of the messages the phone starts.
std::string passcode_answer(bool accepted);
// The PC reads each attribute as a number right after its equals sign and the serial up to the
// next blank, so the values are unquoted and the serial is followed by a blank.
std::string mode_answer(const ModeValues& v);
std::string gruu_answer(std::string_view gruu);
std::string media_port_answer(uint16_t port);
std::string pb_start_answer();
std::string mic_start_answer();
std::string web_server_config_answer();
std::string qos_dscp_answer(int dscp);
std::string status_body(std::string_view status);   // "Paired", "Duvo", "UnPaired"
std::string hid_command_body(unsigned byte1, unsigned byte2);
std::string dtmf_body(int key);
std::string empty_element(std::string_view name);   // "<AnswerCall></AnswerCall>\n" and the like

}  // namespace phone_sim
