#include "link/incoming_messages.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "common/config_block.h"
#include "common/link_state.h"
#include "common/media_flags.h"
#include "common/session_state.h"
#include "common/web_page_flags.h"
#include "link/gruu.h"
#include "link/keepalive.h"
#include "link/log_redact.h"
#include "link/xml_builders.h"
#include "media/media_qos.h"
#include "platform/log/log.h"
#include "resources/resource.h"
#include "usbdev/interrupt_endpoint.h"
#include "usbdev/hid_report_queue.h"
#include "usbdev/ui_notices.h"

std::atomic<int32_t> g_phone_sign_in_state{0};

namespace {

constexpr size_t npos = std::string_view::npos;

// The session thread owns the state and GRUU lines of this file.
constexpr const char* kSessionFn = "discovery_server";

// ---- Reading fields.

constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s begins with word, compared without regard to case; false when s is shorter.
bool starts_nocase(std::string_view s, std::string_view word)
{
    if (s.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(s[i]) != lower(word[i]))
            return false;
    return true;
}

// s (shorter than word) could still grow into word.
bool may_become_nocase(std::string_view s, std::string_view word)
{
    return s.size() < word.size() && starts_nocase(word, s);
}

// Where a field after tag begins: right after the tag, one line feed directly after it skipped.
size_t field_start(std::string_view msg, size_t tag_pos, std::string_view tag)
{
    size_t p = tag_pos + tag.size();
    if (p < msg.size() && msg[p] == '\n')
        ++p;
    return p;
}

// The text from the field's start up to end_text, which is searched from the start of the
// message. None when the end is missing (or lies before the start) or the text has `limit`
// characters or more.
std::optional<std::string_view> bounded_field(std::string_view msg, size_t tag_pos, std::string_view tag,
                                              std::string_view end_text, size_t limit)
{
    const size_t start = field_start(msg, tag_pos, tag);
    const size_t end = msg.find(end_text);
    if (end == npos || end < start || end - start >= limit)
        return std::nullopt;
    return msg.substr(start, end - start);
}

// A decimal integer as the C library's atoi reads it (leading blanks, an optional sign, digits;
// none gives 0), held to the 32-bit range.
int32_t read_decimal(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i)
        value = std::min(value * 10 + (text[i] - '0'), kLimit);
    if (negative)
        return static_cast<int32_t>(-value);
    return static_cast<int32_t>(std::min(value, kLimit - 1));
}

// One unsigned number as scanf's %u takes it: leading blanks, an optional sign, at least one
// digit; the value wraps modulo 2^32. Advances pos past it.
std::optional<uint32_t> scan_unsigned(std::string_view text, size_t& pos)
{
    size_t i = pos;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || !is_digit(text[i]))
        return std::nullopt;
    uint32_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i)
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    pos = i;
    return negative ? 0u - value : value;
}

// "byte1=%u;byte2=%u;": how many of the two numbers were read.
int scan_hid_command(std::string_view text, uint32_t& byte1, uint32_t& byte2)
{
    size_t pos = 0;
    auto literal = [&](std::string_view word) {
        if (text.substr(pos, word.size()) != word)
            return false;
        pos += word.size();
        return true;
    };
    if (!literal("byte1="))
        return 0;
    const std::optional<uint32_t> first = scan_unsigned(text, pos);
    if (!first)
        return 0;
    byte1 = *first;
    if (!literal(";byte2="))
        return 1;
    const std::optional<uint32_t> second = scan_unsigned(text, pos);
    if (!second)
        return 1;
    byte2 = *second;
    return 2;
}

// Standard Base64 (RFC 4648): characters outside the alphabet, padding included, are skipped; each
// four symbols give three bytes, a closing group of two or three symbols one or two. Never writes
// beyond out. Returns the bytes written.
size_t decode_base64(std::string_view text, std::span<uint8_t> out)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    size_t written = 0;
    auto put = [&](uint32_t byte) {
        if (written < out.size())
            out[written++] = static_cast<uint8_t>(byte & 0xFF);
    };
    uint32_t acc = 0;
    int symbols = 0;
    for (const char c : text) {
        const int v = value(c);
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++symbols == 4) {
            put(acc >> 16);
            put(acc >> 8);
            put(acc);
            acc = 0;
            symbols = 0;
        }
    }
    if (symbols == 2) {
        put(acc >> 4);
    } else if (symbols == 3) {
        put(acc >> 10);
        put(acc >> 2);
    }
    return written;
}

// Phone text for the log at level 2, with keys and pair codes masked.
void log_phone_text(std::string_view text)
{
    if (LOG_LEVEL.load(std::memory_order_relaxed) < DUVO_DBG_WRN)
        return;
    std::array<char, kPhoneMessageMax> shown;
    const size_t n = std::min(text.size(), shown.size());
    std::memcpy(shown.data(), text.data(), n);
    mask_link_secrets(std::span<char>(shown.data(), n));
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "%.*s", static_cast<int>(n), shown.data());
}

void queue_event(uint16_t type, uint16_t value, uint32_t flag)
{
    hid_request rec;
    rec.type = type;
    rec.value = value;
    rec.flag = flag;
    queue_hid_request(rec);
}

// ---- The elements, in the order they are looked for.

using element_handler = void (*)(std::string_view msg, size_t tag_pos);

void on_sign_in(std::string_view msg, size_t pos)
{
    const std::string_view rest = msg.substr(field_start(msg, pos, "<SignIn>"));
    if (rest.starts_with("</SignIn>")) {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Recv Sign in request from IP-Phone");
        const uint32_t state = soft_device_state.load();
        if (state == PAIRED || state == DUVO_MODE) {
            DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Set signin_request variable");
            queue_event(HID_REQ_SIGNIN, 0, 1);
            return;
        }
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "LC not signed in");
        if ((state == ENUMERATING || state == ENUMERATING_COMPLETED) &&
            prepare_and_send_response(RSP_SIGNIN_ENUMERATING) == -1)
            DUVO_ERR_LIMITED("Failed to send response to IPP");
    } else if (rest.starts_with("Success")) {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Sign in Success, then Send Gruu Request to IP-Phone");
    } else if (rest.starts_with("Failed")) {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Signin Failed Request: Send Signin failed status to LC");
        queue_event(HID_REQ_SIGNIN_FAILED, 0, 1);
    }
}

void on_gruu(std::string_view msg, size_t pos)
{
    if (take_gruu(msg, pos) != GruuField::stored)
        return;
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received Gruu:%s", g_link_state.gruu);
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT", kSessionFn, __LINE__);
}

void on_dtmf(std::string_view msg, size_t pos)
{
    const std::optional<std::string_view> text = bounded_field(msg, pos, "<Dtmf>", "</Dtmf>\n", 20);
    if (!text)
        return;
    const int32_t key = read_decimal(*text);
    if (key < 0 || key > 11)
        return;
    queue_event(HID_REQ_DTMF, static_cast<uint16_t>(key + 1), 0);
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received DTMF key: %d", key);
}

void on_deskphone_signout(std::string_view, size_t) { queue_event(HID_REQ_DESKPHONE_SIGNOUT, 0, 1); }

void on_status(std::string_view msg, size_t pos)
{
    const std::string_view rest = msg.substr(field_start(msg, pos, "<Status>"));
    if (rest.starts_with("Paired")) {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "In Paired mode: recv from Phone");
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Invalidate the old gruu");
        g_link_state.gruu_valid = 0;
        std::memset(g_link_state.gruu, 0, sizeof g_link_state.gruu);
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT", kSessionFn, __LINE__);
        // The balloon is shown only when notifications are on; leaving the Duvo mode says so.
        tell_ui(ui_notice::tray_state, {.icon = IDI_TRAY_PAIRED,
                                        .text = "Pellucor - Paired",
                                        .balloon = soft_device_state.load() == DUVO_MODE ? "Deactivated" : ""});
        soft_device_state = PAIRED;
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "%s: %d Soft_device_state PAIRED", kSessionFn, __LINE__);
    } else if (rest.starts_with("Duvo")) {
        soft_device_state = DUVO_MODE;
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "%s: %d Soft_device_state DUVO_MODE", kSessionFn, __LINE__);
        tell_ui(ui_notice::tray_state, {.icon = IDI_TRAY_DUVO_MODE, .text = "Kalvex Virtual USB - V_USB Mode", .balloon = "Activated"});
    } else if (rest.starts_with("UnPaired")) {
        // The teardown decides the state.
        g_link_state.terminate_connection = 1;
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "%s: %d Soft_device_state UNPAIRED (recvd UNPAIRED from IPP)", kSessionFn, __LINE__);
    } else {
        DUVO_ERR_LIMITED("Unknown Status received from Phone");
    }
}

void on_pb_start(std::string_view msg, size_t pos)
{
    DUVO_LOG(DUVO_DBG_DBG, "Received response to PBstart req from IP-Phone");
    const std::string_view rest = msg.substr(pos + std::string_view("<PBstart>").size());
    if (rest.find("PBDone") != npos) {
        if (g_media_flags.spk_active.load() != 0) {
            DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received <PBDone>");
            // The phone's first packet of an accepted stream opens a talk spurt (marker, fresh
            // time stamp), whatever went before it; a repeated PBDone changes nothing.
            if (g_media_flags.playback_acked.load() == 0)
                g_media_flags.new_talkspurt = 1;
            g_media_flags.playback_acked = 1;
        } else {
            DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Ignoring received <PBDone>");
        }
    } else if (rest.find("PBFail") != npos) {
        DUVO_ERR_LIMITED("MRQ is failed to create media session for playback");
        g_media_flags.playback_acked = 0;
    }
}

void on_mic_start(std::string_view msg, size_t pos)
{
    DUVO_LOG(DUVO_DBG_DBG, "Received response to MICstart req from IP-Phone");
    const std::string_view rest = msg.substr(pos + std::string_view("<MICstart>").size());
    if (rest.find("MICDone") != npos) {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received <MICDone>");
        g_media_flags.mic_ready = 1;
    } else if (rest.find("MICFail") != npos) {
        DUVO_ERR_LIMITED("MRQ is failed to create media session for MIC data");
        g_media_flags.mic_ready = 0;
    }
}

void on_pause(std::string_view, size_t)
{
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received Pause request from IP-Phone");
    g_media_flags.playback_acked = 0;
}

void on_resume(std::string_view, size_t)
{
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received Resume request from IP-Phone");
    g_media_flags.playback_acked = 1;
    g_media_flags.new_talkspurt = 1;
}

void on_srtp_key(std::string_view msg, size_t pos)
{
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received Srtp Key from IP-Phone");
    constexpr std::string_view kInline = "inline:";
    const std::string_view rest = msg.substr(pos + std::string_view("<IppSrtpKey>").size());
    const size_t at = rest.find(kInline);
    if (at == npos) {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "TX SRTP Key is not valid");
        return;
    }
    // Forty Base64 characters: the 30 bytes of the master key and salt. A shorter key ends at its
    // lifetime ('|'), a blank or the end tag.
    std::string_view key_text = rest.substr(at + kInline.size(), 40);
    key_text = key_text.substr(0, key_text.find_first_of("|< \t\r\n"));

    // Decoded into a local; the hand-off publishes it only when the phone sent a different one.
    std::array<uint8_t, SRTP_MASTER_LEN> decoded{};
    const size_t length = decode_base64(key_text, decoded);
    const bool changed = hand_over_phone_key(std::span<const uint8_t>(decoded).first(length));
    OPENSSL_cleanse(decoded.data(), decoded.size());
    if (!changed) {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "TX SRTP Key is not changed. Using the old SRTP session");
    } else {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "TX SRTP Key change is detected");
    }
}

void on_srtp_encryption(std::string_view msg, size_t pos)
{
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received SRTPEncryption from IP-Phone");
    const std::string_view rest = msg.substr(pos + std::string_view("<SRTPEncryption>").size());
    if (rest.find("TRUE") != npos) {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received SRTPEncryption (TRUE)");
        g_media_flags.srtp_enabled = 1;
    } else if (rest.find("FALSE") != npos) {
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received SRTPEncryption (FALSE)");
        g_media_flags.srtp_enabled = 0;
    }
}

void on_sign_in_state(std::string_view msg, size_t pos)
{
    const std::optional<std::string_view> text =
        bounded_field(msg, pos, "<SignInState>", "</SignInState>\n", 20);
    if (!text)
        return;
    g_phone_sign_in_state = read_decimal(*text);
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received phone signin state %d", g_phone_sign_in_state.load());
}

void on_hid_command(std::string_view msg, size_t pos)
{
    const size_t start = field_start(msg, pos, "<HidCommand>");
    const size_t end = msg.find("</HidCommand>", pos + std::string_view("<HidCommand>").size());
    if (end == npos || end < start)
        return;
    const std::string_view text = msg.substr(start, end - start);
    uint32_t byte1 = 0;
    uint32_t byte2 = 0;
    if (scan_hid_command(text, byte1, byte2) < 2) {
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_WRN) {
            // Masked within the whole message, where the secrets' own tags show.
            std::array<char, kPhoneMessageMax> shown;
            const size_t n = std::min(msg.size(), shown.size());
            std::memcpy(shown.data(), msg.data(), n);
            mask_link_secrets(std::span<char>(shown.data(), n));
            const std::string_view masked = std::string_view(shown.data(), n).substr(start, end - start);
            DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Could not parse HID command \"%.*s\"", static_cast<int>(masked.size()),
                     masked.data());
        }
        return;
    }
    DUVO_LOG(DUVO_DBG_DUMP, "Adding Raw HID bytes %u %u", byte1, byte2);
    hid_request rec;
    rec.type = HID_REQ_RAW;
    rec.value = 2;  // report length
    rec.flag = 1;
    rec.data[0] = static_cast<uint8_t>(byte1 & 0xFF);
    rec.data[1] = static_cast<uint8_t>(byte2 & 0xFF);
    queue_hid_request(rec);  // wakes the interrupt endpoint for a raw report
}

void on_web_server_config(std::string_view msg, size_t)
{
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Received WebServerConfig from IP-Phone");
    // The one digit just before each end tag; a missing tag keeps the value it had.
    auto digit_before = [msg](std::string_view end_tag, std::atomic<uint32_t>& value) {
        const size_t at = msg.find(end_tag);
        if (at == npos)
            return;
        value = at > 0 && is_digit(msg[at - 1]) ? static_cast<uint32_t>(msg[at - 1] - '0') : 0u;
    };
    digit_before("</httpd.enabled>", g_phone_web_server);
    digit_before("</httpd.cfg.enabled>", g_phone_web_config_mode);
    digit_before("</httpd.cfg.secured>", g_phone_web_secured);
    g_web_ui_available = 1;
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "WebServer settings: %d %d %d", static_cast<int>(g_phone_web_server.load()),
             static_cast<int>(g_phone_web_config_mode.load()), static_cast<int>(g_phone_web_secured.load()));
}

void on_qos_dscp(std::string_view msg, size_t pos)
{
    const std::optional<std::string_view> text =
        bounded_field(msg, pos, "<QoSDSCPValue>", "</QoSDSCPValue>\n", 10);
    if (!text)
        return;
    const int32_t dscp = read_decimal(*text);
    // The Audio Re-route mode sends no media of its own: there is nothing to mark.
    if (!device_mode()) {
        DUVO_LOG_LIMITED(DUVO_DBG_INFO, "DSCP value %d (0x%X) not set: the Audio Re-route mode has no media socket",
                         dscp, static_cast<unsigned>(dscp));
        return;
    }
    if (setPlaybackQoS(qos_traffic_type_for_dscp(dscp)) == 1)
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Set DSCP value to %d (0x%X) is succesfull", dscp, static_cast<unsigned>(dscp));
    else
        DUVO_ERR_LIMITED("Set DSCP value to %d (0x%X) is Failed", dscp, static_cast<unsigned>(dscp));
}

// A request the phone only passes on to the host: logged, then queued as a HID event.
struct host_event {
    const char* line = nullptr;  // the log line
    uint16_t type = 0;           // HID_REQ_*
};

struct element {
    std::string_view tag;
    element_handler handler;  // none: the row's host event is all there is to do
    host_event event{};
};

// The first of these found anywhere in a message decides; nothing after it is tried.
constexpr std::array<element, 21> kElements{{
    {"<SignIn>", on_sign_in},
    {"<Gruu>", on_gruu},
    {"<Dtmf>", on_dtmf},
    {"<SeekForDeskphoneSignout>", on_deskphone_signout},
    {"<Status>", on_status},
    {"<PBstart>", on_pb_start},
    {"<MICstart>", on_mic_start},
    {"<AnswerCall>", nullptr, {"Received AnswerCall request from IP-Phone", HID_REQ_ANSWER_CALL}},
    {"<HoldCall>", nullptr, {"Received HoldCall request from IP-Phone", HID_REQ_HOLD_CALL}},
    {"<ResumeCall>", nullptr, {"Received ResumeCall request from IP-Phone", HID_REQ_RESUME_CALL}},
    {"<Mute>", nullptr, {"Received Mute request from IP-Phone", HID_REQ_MUTE}},
    {"<Unmute>", nullptr, {"Received UnMute request from IP-Phone", HID_REQ_UNMUTE}},
    {"<EndCall>", nullptr, {"Received EndCall request from IP-Phone", HID_REQ_END_CALL}},
    {"<Pause>", on_pause},
    {"<Resume>", on_resume},
    {"<IppSrtpKey>", on_srtp_key},
    {"<SRTPEncryption>", on_srtp_encryption},
    {"<SignInState>", on_sign_in_state},
    {"<HidCommand>", on_hid_command},
    {"<WebServerConfig>", on_web_server_config},
    {"<QoSDSCPValue>", on_qos_dscp},
}};

// Each row's lines keep to their own limit, as the handlers' lines do.
std::array<LogLimit, kElements.size()> s_element_limits;

void pass_on_to_host(const host_event& event, LogLimit& limit)
{
    DUVO_LOG_LIMITED_BY(limit, DUVO_DBG_WRN, "%s", event.line);
    queue_event(event.type, 0, 0);
}

// ---- Cutting.

constexpr std::string_view kRequestStart = "<request";
constexpr std::string_view kResponseStart = "<response";
constexpr std::string_view kRequestEnd = "</request>";
constexpr std::string_view kResponseEnd = "</response>";
constexpr std::string_view kDtmfEnd = "</Dtmf>";
constexpr std::string_view kDeclarationStart = "<?";

enum class wrapper { request, response, none, undecided };

// The element right after the XML declaration: a request, a response, neither, or too little
// has arrived to tell.
wrapper wrapper_of(std::string_view body)
{
    if (starts_nocase(body, kRequestStart))
        return wrapper::request;
    if (starts_nocase(body, kResponseStart))
        return wrapper::response;
    if (may_become_nocase(body, kRequestStart) || may_become_nocase(body, kResponseStart))
        return wrapper::undecided;
    return wrapper::none;
}

// Bytes between messages: line ends and blanks are skipped, a zero byte is the phone's keepalive.
bool is_gap_byte(char c) { return c == '\0' || is_blank(c); }

// Dispatches every whole message in the pending bytes and keeps what is left for the next read.
void cut_messages(phone_message_cutter& c)
{
    const std::string_view all(c.pending.data(), c.length);
    size_t p = 0;
    for (;;) {
        if (c.resync) {
            const size_t next = all.find(kDeclarationStart, p);
            if (next == npos) {
                // A final '<' may begin the next declaration.
                p = (all.size() > p && all.back() == '<') ? all.size() - 1 : all.size();
                break;
            }
            p = next;
            c.resync = false;
        }
        while (p < all.size() && is_gap_byte(all[p])) {
            if (all[p] == '\0')
                phone_keepalive_received();
            ++p;
        }
        if (p == all.size())
            break;

        const std::string_view view = all.substr(p);
        const size_t declaration = view.find("?>");
        if (declaration == npos)
            break;
        // Past "?>" and the line end that follows it.
        size_t body = declaration + 2;
        while (body < view.size() && is_blank(view[body]))
            ++body;
        const wrapper kind = wrapper_of(view.substr(body));
        if (kind == wrapper::undecided)
            break;
        const bool request = kind == wrapper::request || (kind == wrapper::none && c.request_kind);
        const std::string_view end_tag = request ? kRequestEnd : kResponseEnd;

        // A message never runs into the next one's declaration.
        const size_t next = view.find(kDeclarationStart, body);
        const std::string_view region = view.substr(0, next);
        size_t end = region.find(end_tag, body);
        std::string_view found = end_tag;
        // A bare element (no wrapper) may end with its own end tag; a wrapped message does so only
        // when the next message shows that its wrapper is never closed.
        if (end == npos && (kind == wrapper::none || next != npos)) {
            end = region.find(kDtmfEnd, body);
            found = kDtmfEnd;
            // Its key is read only with the line end after the tag: wait for the byte that follows.
            if (end != npos && end + found.size() == view.size())
                break;
        }
        if (end == npos) {
            if (next == npos)
                break;  // its end is still to come
            DUVO_ERR_LIMITED("Unknown request received");
            log_phone_text(region);
            p += next;
            continue;
        }

        size_t stop = end + found.size();
        if (stop < view.size() && (view[stop] == '\n' || view[stop] == '\r'))
            ++stop;
        if (kind == wrapper::request) {
            c.request_kind = true;
            DUVO_LOG(DUVO_DBG_DBG, "Found Request");
        } else if (kind == wrapper::response) {
            c.request_kind = false;
            DUVO_LOG(DUVO_DBG_DBG, "Found Response");
        }
        if (found == kRequestEnd || found == kDtmfEnd)
            c.request_kind = false;

        p += stop;
        if (all.size() > p)
            DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Found multiple requests %d", static_cast<int>(all.size() - p));
        dispatch_phone_message(view.substr(0, stop));
    }
    if (p > 0) {
        std::memmove(c.pending.data(), c.pending.data() + p, c.length - p);
        c.length -= p;
    }
}

// The pending bytes filled the buffer without a whole message among them.
void drop_overlong(phone_message_cutter& c)
{
    const std::string_view all(c.pending.data(), c.length);
    if (all.find("?>") == npos)
        DUVO_ERR_LIMITED("Not able to parse Recv request from MRQ len %d", static_cast<int>(all.size()));
    else
        DUVO_ERR_LIMITED("Unknown request received");
    log_phone_text(all);
    c.length = 0;
    c.resync = true;
}

}  // namespace

void phone_cutter_reset(phone_message_cutter& cutter)
{
    cutter.length = 0;
    cutter.request_kind = true;
    cutter.resync = false;
}

void process_phone_read(phone_message_cutter& cutter, std::span<const char> read)
{
    if (read.size() == 1 && cutter.length == 0) {
        phone_keepalive_received();
        return;
    }
    while (!read.empty()) {
        const size_t take = std::min(read.size(), cutter.pending.size() - cutter.length);
        std::memcpy(cutter.pending.data() + cutter.length, read.data(), take);
        cutter.length += take;
        read = read.subspan(take);
        cut_messages(cutter);
        if (cutter.length == cutter.pending.size())
            drop_overlong(cutter);
    }
}

void dispatch_phone_message(std::string_view message)
{
    for (size_t row = 0; row < kElements.size(); ++row) {
        const element& e = kElements[row];
        const size_t pos = message.find(e.tag);
        if (pos == npos)
            continue;
        if (e.handler != nullptr)
            e.handler(message, pos);
        else
            pass_on_to_host(e.event, s_element_limits[row]);
        return;
    }
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Unknown XML request from the IP-Phone len %d", static_cast<int>(message.size()));
    log_phone_text(message);
}
