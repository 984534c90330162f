#include "messages.h"

namespace phone_sim {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

}  // namespace

std::string phone_request(std::string_view body) {
    std::string m(kDeclaration);
    m += "<request protocolVersion=\"1\" requestId=\"1\">\n";
    m += body;
    m += "</request>\n";
    return m;
}

std::string phone_response(std::string_view body) {
    std::string m(kDeclaration);
    m += "<response protocolVersion=\"1\" requestId=\"2\" status=\"0\">\n";
    m += body;
    m += "</response>\n";
    return m;
}

std::string passcode_answer(bool accepted) {
    return std::string("<Passcode>\n") + (accepted ? "Success" : "Failed") + "</Passcode>\n";
}

std::string mode_answer(const ModeValues& v) {
    return "<ModeResp micMute=" + std::to_string(v.mic_mute) + " micVol=" + std::to_string(v.mic_vol) +
           " speakerMute=" + std::to_string(v.speaker_mute) + " speakerVol=" + std::to_string(v.speaker_vol) +
           " serial=" + std::string(v.serial) + " >" + std::string(v.mode) + "</ModeResp>\n";
}

std::string gruu_answer(std::string_view gruu) { return "<Gruu>\n" + std::string(gruu) + "\n</Gruu>\n"; }

std::string media_port_answer(uint16_t port) {
    return "<MediaPort>\n" + std::to_string(port) + "\n</MediaPort>\n";
}

std::string pb_start_answer() { return "<PBstart>PBDone</PBstart>\n"; }
std::string mic_start_answer() { return "<MICstart>MICDone</MICstart>\n"; }

std::string web_server_config_answer() {
    return "<WebServerConfig>\n"
           "<httpd.enabled>1</httpd.enabled>\n"
           "<httpd.cfg.enabled>1</httpd.cfg.enabled>\n"
           "<httpd.cfg.secured>1</httpd.cfg.secured>\n"
           "</WebServerConfig>\n";
}

std::string qos_dscp_answer(int dscp) { return "<QoSDSCPValue>" + std::to_string(dscp) + "</QoSDSCPValue>\n"; }

std::string status_body(std::string_view status) { return "<Status>" + std::string(status) + "</Status>\n"; }

std::string hid_command_body(unsigned byte1, unsigned byte2) {
    return "<HidCommand>byte1=" + std::to_string(byte1) + ";byte2=" + std::to_string(byte2) + ";</HidCommand>\n";
}

std::string dtmf_body(int key) { return "<Dtmf>" + std::to_string(key) + "</Dtmf>\n"; }

std::string empty_element(std::string_view name) {
    const std::string n(name);
    return "<" + n + "></" + n + ">\n";
}

}  // namespace phone_sim
