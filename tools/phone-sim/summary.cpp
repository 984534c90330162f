#include "summary.h"

#include <cstdio>

namespace phone_sim {
namespace {

void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_item(std::string& out, const std::string& s) { append_string(out, s); }
void append_item(std::string& out, int v) { out += std::to_string(v); }

template <typename T>
void append_list(std::string& out, const std::vector<T>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        append_item(out, list[i]);
    }
    out += ']';
}

void key(std::string& out, const char* name) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
}

}  // namespace

std::string summary_json(const Summary& s) {
    std::string o = "{";
    auto b = [&o](const char* name, bool v) { key(o, name); o += v ? "true" : "false"; };
    auto n = [&o](const char* name, long v) { key(o, name); o += std::to_string(v); };
    auto t = [&o](const char* name, const std::string& v) { key(o, name); append_string(o, v); };
    b("linked", s.linked);
    t("transport", s.transport);
    t("mode", s.mode);
    n("links", s.links);
    n("tls_handshake_failures", s.tls_handshake_failures);
    key(o, "requests");
    append_list(o, s.requests);
    key(o, "speaker_volumes");
    append_list(o, s.speaker_volumes);
    key(o, "mic_volumes");
    append_list(o, s.mic_volumes);
    n("keepalives_received", s.keepalives_received);
    n("keepalives_sent", s.keepalives_sent);
    b("enumeration_completed", s.enumeration_completed);
    b("paired_sent", s.paired_sent);
    b("pair_code_rejected", s.pair_code_rejected);
    key(o, "injected");
    append_list(o, s.injected);
    n("malformed_received", s.malformed_received);
    n("control_port", s.control_port);
    n("media_port", s.media_port);
    n("pc_media_port", s.pc_media_port);
    n("pc_rtp_port", s.pc_rtp_port);
    n("media_packets_received", s.media_packets_received);
    b("srtp", s.srtp);
    t("mic_codec", s.mic_codec);
    n("rtp_received", static_cast<long>(s.rtp_received));
    n("rtp_lost", static_cast<long>(s.rtp_lost));
    n("rtp_dropped", static_cast<long>(s.rtp_dropped));
    n("speaker_tone_hz", static_cast<long>(s.speaker_tone_hz));
    key(o, "speaker_interval_p99_ms");
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", s.speaker_interval_p99_ms);
    o += ms;
    key(o, "speaker_spurt_packets");
    append_list(o, s.speaker_spurt_packets);
    key(o, "speaker_spurt_audible");
    append_list(o, s.speaker_spurt_audible);
    n("rtp_sent", static_cast<long>(s.rtp_sent));
    if (!s.error.empty()) t("error", s.error);
    o += '}';
    return o;
}

}  // namespace phone_sim
