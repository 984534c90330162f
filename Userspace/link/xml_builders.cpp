#include "link/xml_builders.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/app_version.h"
#include "common/config_block.h"
#include "common/link_state.h"
#include "common/session_lock.h"
#include "link/control_link.h"
#include "media/media_link.h"
#include "platform/log/log.h"

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kRequestStart = "<request  protocolVersion=\"1\" requestId=\"2\">\n";
constexpr std::string_view kRequestEnd = "</request>\n";
constexpr std::string_view kResponseStart = "<response protocolVersion=\"1\" requestId=\"2\" status=\"0\">\n";
constexpr std::string_view kResponseEnd = "</response>\n";

constexpr size_t kRequestBufferSize = 1024;
constexpr size_t kResponseBufferSize = 2048;

// Where a body's variable part comes from.
enum class Value {
    none,        // the body is `open` alone
    text,        // the caller's text
    version,     // g_app_version
    pc_ip,       // g_media_link.pc_ip, dotted
    media_port,  // g_media_link.local_port, decimal
    lock,        // "true" or "false" from g_session_locked
    passcode,    // the cached pair code
    hid,         // the two report bytes, signed decimal
    srtp_reset,  // the reset record's two texts
};

struct Body {
    std::string_view open;   // text before the value (the whole body when there is no value)
    std::string_view close;  // text after the value
    Value value;
    bool rerouted;  // also known in the Audio Re-route mode
};

constexpr std::array<Body, 39> kBodies = {{
    /* 0 */ {{}, {}, Value::none, false},
    /* REQ_GRUU_REQUEST */ {"<GruuRequest></GruuRequest>\n", {}, Value::none, true},
    /* REQ_DESKPHONE_SIGNOUT */ {"<DeskphoneSignout>\n</DeskphoneSignout>\n", {}, Value::none, true},
    /* REQ_VERSION */ {"<Version></Version>\n", {}, Value::none, false},
    /* REQ_MEDIA_PORT */ {"<MediaPort></MediaPort>\n", {}, Value::none, false},
    /* REQ_NOTIFY_ENUMERATING_COMPLETED */ {"<Notify>Enumerating Completed</Notify>\n", {}, Value::none, true},
    /* REQ_NOTIFY_PAIRED */ {"<Notify>Paired</Notify>\n", {}, Value::none, true},
    /* REQ_PB_START */ {"<PBstart></PBstart>\n", {}, Value::none, false},
    /* REQ_PB_STOP */ {"<PBstop></PBstop>\n", {}, Value::none, false},
    /* REQ_MIC_START */ {"<MICstart></MICstart>\n", {}, Value::none, false},
    /* REQ_MIC_STOP */ {"<MICstop></MICstop>\n", {}, Value::none, false},
    /* REQ_LC_INCOMING_CALL */ {"<LCIncomingCall></LCIncomingCall>\n", {}, Value::none, false},
    /* REQ_LC_OUTGOING_CALL */ {"<LCOutgoingCall></LCOutgoingCall>\n", {}, Value::none, false},
    /* REQ_LC_IN_CALL */ {"<LCInCall></LCInCall>\n", {}, Value::none, false},
    /* REQ_LC_MUTE */ {"<LCMute></LCMute>\n", {}, Value::none, false},
    /* REQ_LC_UNMUTE */ {"<LCUnmute></LCUnmute>\n", {}, Value::none, false},
    /* REQ_LC_HOLD_CALL */ {"<LCHoldCall></LCHoldCall>\n", {}, Value::none, false},
    /* REQ_LC_RESUME_CALL */ {"<LCResumeCall></LCResumeCall>\n", {}, Value::none, false},
    /* REQ_LC_END_CALL */ {"<LCEndCall></LCEndCall>\n", {}, Value::none, false},
    /* REQ_LOCAL_USER_NAME */ {"<LocalUserName>", "</LocalUserName>\n", Value::text, false},
    /* REQ_CALL_STATUS */ {"<CallStatus>", "</CallStatus>\n", Value::text, false},
    /* REQ_OTHER_PARTY_NAME */ {"<OtherPartyName>", "</OtherPartyName>\n", Value::text, false},
    /* REQ_OTHER_PARTY_NUMBER */ {"<OtherPartyNumber>", "</OtherPartyNumber>\n", Value::text, false},
    /* REQ_LMB_VERSION */ {"<LMBVersion>", "</LMBVersion>\n", Value::version, false},
    /* REQ_CLIENT_IP_ADDRESS */ {"<ClientIPAddress>", "</ClientIPAddress>\n", Value::pc_ip, false},
    /* REQ_PC_APP_SRTP_KEY */ {"<PcAppSrtpKey>", "</PcAppSrtpKey>\n", Value::text, false},
    /* REQ_WEB_SERVER_CONFIG */ {"<WebServerConfig></WebServerConfig>\n", {}, Value::none, true},
    /* REQ_MRQ_DISPLAY_NAME */ {"<MRQDisplayName></MRQDisplayName>\n", {}, Value::none, true},
    /* REQ_PC_LOCK_STATUS */ {"<PCLockStatus>", "</PCLockStatus>\n", Value::lock, true},
    /* REQ_PASSCODE */ {"<Passcode version=\"1.0\" value=\"", "\">\n</Passcode>\n", Value::passcode, true},
    /* REQ_PASSCODE_ACK */ {"<PasscodeAck></PasscodeAck>\n", {}, Value::none, true},
    /* REQ_QOS_DSCP_VALUE */ {"<QoSDSCPValue></QoSDSCPValue>\n", {}, Value::none, true},
    /* REQ_MODE_REQUEST */ {"<ModeRequest></ModeRequest>\n", {}, Value::none, true},
    /* REQ_HID_SET_REPORT */ {"<HidSetReport id=\"", "\">\n</HidSetReport>\n", Value::hid, true},
    /* REQ_SPEAKER_VOLUME_SET */ {"<SpeakerVolumeSetReq vol=\"", "\">\n</SpeakerVolumeSetReq>\n", Value::text, true},
    /* REQ_SPEAKER_MUTE_SET */ {"<SpeakerMuteSetReq mute=\"", "\">\n</SpeakerMuteSetReq>\n", Value::text, true},
    /* REQ_MIC_VOLUME_SET */ {"<MicVolumeSetReq vol=\"", "\">\n</MicVolumeSetReq>\n", Value::text, true},
    /* REQ_MIC_MUTE_SET */ {"<MicMuteSetReq mute=\"", "\">\n</MicMuteSetReq>\n", Value::text, true},
    /* REQ_MIC_SRTP_RESET */ {"<MicSrtpResetReq errCode=\"", "\">\n</MicSrtpResetReq>\n", Value::srtp_reset, true},
}};
constexpr Body kClientMediaPort = {"<ClientMediaPort>", "</ClientMediaPort>\n", Value::media_port, false};

const Body& body_of(int32_t code)
{
    return code == REQ_CLIENT_MEDIA_PORT ? kClientMediaPort : kBodies[static_cast<size_t>(code)];
}

// A message buffer on the caller's stack that never writes past its end; N includes room for the
// terminating zero that is never sent.
template <size_t N>
class Message {
public:
    void add(std::string_view s)
    {
        if (s.size() > N - 1 - len_) {
            full_ = true;
            return;
        }
        std::memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    // A value inside an element or attribute: XML's special characters escaped, so that no
    // argument can end the element early or add markup of its own.
    void add_escaped(std::string_view s)
    {
        for (char c : s) {
            switch (c) {
            case '&': add("&amp;"); break;
            case '<': add("&lt;"); break;
            case '>': add("&gt;"); break;
            case '"': add("&quot;"); break;
            case '\'': add("&apos;"); break;
            default: add(std::string_view(&c, 1)); break;
            }
        }
    }
    void add_number(int v)
    {
        char num[12];
        const int n = std::snprintf(num, sizeof num, "%d", v);
        add(std::string_view(num, static_cast<size_t>(n)));
    }
    bool full() const { return full_; }
    std::span<const char> bytes() const { return {buf_, len_}; }

private:
    char buf_[N];
    size_t len_ = 0;
    bool full_ = false;
};

// A control character would break the phone's line-oriented reading of the message.
bool printable(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool has_body(int32_t code)
{
    return (code >= REQ_GRUU_REQUEST && code <= REQ_MIC_SRTP_RESET) || code == REQ_CLIENT_MEDIA_PORT;
}

bool known_request(int32_t code)
{
    return has_body(code) && (device_mode() || body_of(code).rerouted);
}

// False when the argument is not the kind the body needs (or holds a control character).
template <size_t N>
bool add_body(Message<N>& m, int32_t code, const request_arg& arg)
{
    const Body& body = body_of(code);
    m.add(body.open);
    switch (body.value) {
    case Value::none:
        return true;
    case Value::text: {
        const auto* text = std::get_if<std::string_view>(&arg);
        if (text == nullptr || !printable(*text))
            return false;
        m.add_escaped(*text);
        break;
    }
    case Value::version:
        m.add(g_app_version);
        break;
    case Value::pc_ip: {
        char dotted[INET_ADDRSTRLEN] = {};
        const uint32_t ip = g_media_link.pc_ip;
        inet_ntop(AF_INET, &ip, dotted, sizeof dotted);
        m.add(dotted);
        break;
    }
    case Value::media_port:
        m.add_number(g_media_link.local_port.load());
        break;
    case Value::lock:
        m.add(g_session_locked.load() != 0 ? "true" : "false");
        break;
    case Value::passcode: {
        const user_pairing& p = pairing_choices();
        m.add_escaped(std::string_view(p.code, strnlen(p.code, sizeof p.code)));
        break;
    }
    case Value::hid: {
        const auto* hid = std::get_if<hid_set_report_arg>(&arg);
        if (hid == nullptr)
            return false;
        m.add_number(static_cast<int8_t>(hid->id));
        m.add("\" value=\"");
        m.add_number(static_cast<int8_t>(hid->value));
        break;
    }
    case Value::srtp_reset: {
        const auto* reset = std::get_if<mic_srtp_reset_arg>(&arg);
        if (reset == nullptr || !printable(reset->errCode) || !printable(reset->count))
            return false;
        m.add_escaped(reset->errCode);
        m.add("\" count=\"");
        m.add_escaped(reset->count);
        break;
    }
    }
    m.add(body.close);
    return true;
}

// One write; a failed one ends the link so that the session ends.
int32_t send_message(std::span<const char> message, const char* builder)
{
    const int n = sendTLSData(message);
    if (n != -1)
        return n;
    const int write_error = errno;
    DUVO_ERR("Socket send failed");
    g_link_state.terminate_connection = 1;
    switch (g_conn_mode.load()) {
    case CONN_MODE_TLS:
        // The link is dead: the shutdown (not a close; the teardown closes the socket) wakes the
        // session's blocked read at once, and any thread still inside the TLS library with it,
        // so that freeing the TLS objects does not wait for the phone's next message.
        shutdown_control_link();
        cleanupTLS();
        break;
    case CONN_MODE_PLAIN_TCP:
        if (close_control_link() == SOCKET_ERROR)
            DUVO_ERR("%s:%d Error %d", builder, __LINE__, errno);
        break;
    default:
        break;
    }
    errno = write_error;
    return -1;
}

}  // namespace

int32_t prepare_and_send_request(int32_t code, request_arg arg)
{
    if (!known_request(code)) {
        // The Audio Re-route mode leaves out the requests of the phone's media on purpose.
        if (has_body(code))
            DUVO_LOG(DUVO_DBG_INFO, "unKnown request");
        else
            DUVO_ERR("unKnown request");
        return -1;
    }
    if (code == REQ_GRUU_REQUEST)
        std::memset(g_link_state.gruu, 0, sizeof g_link_state.gruu);

    Message<kRequestBufferSize> m;
    m.add(kDeclaration);
    m.add(kRequestStart);
    if (!add_body(m, code, arg)) {
        DUVO_ERR("Request %d needs an argument of its own kind, printable text", code);
        return -1;
    }
    m.add(kRequestEnd);
    if (m.full()) {
        DUVO_ERR("Request %d does not fit in %zu characters", code, kRequestBufferSize - 1);
        return -1;
    }
    return send_message(m.bytes(), __func__);
}

int32_t prepare_and_send_response(int32_t code)
{
    if (code != RSP_SIGNIN_ENUMERATING) {
        DUVO_ERR("Unknown response code");
        return -1;
    }
    Message<kResponseBufferSize> m;
    m.add(kDeclaration);
    m.add(kResponseStart);
    m.add("<SignIn>Enumerating</SignIn>\n");
    m.add(kResponseEnd);
    return send_message(m.bytes(), __func__);
}
