#include "injections.h"

#include <array>
#include <charconv>

#include "messages.h"

namespace phone_sim {
namespace {

struct SimpleKind {
    std::string_view kind;
    std::string_view body_element;  // sent as an empty element
};

constexpr std::array<SimpleKind, 10> kSimpleKinds{{
    {"answercall", "AnswerCall"},
    {"holdcall", "HoldCall"},
    {"resumecall", "ResumeCall"},
    {"mute", "Mute"},
    {"unmute", "Unmute"},
    {"endcall", "EndCall"},
    {"pause", "Pause"},
    {"resume", "Resume"},
    {"signin", "SignIn"},
    {"deskphonesignout", "SeekForDeskphoneSignout"},
}};

struct StatusKind {
    std::string_view kind;
    std::string_view status;
};

constexpr std::array<StatusKind, 3> kStatusKinds{{
    {"unpaired", "UnPaired"},
    {"paired", "Paired"},
    {"duvo", "Duvo"},
}};

template <typename T>
bool parse_number(std::string_view s, T& out) {
    if (s.empty()) return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view s) {
    // Whole seconds and an optional fraction of up to three digits.
    const size_t dot = s.find('.');
    unsigned long whole = 0;
    if (!parse_number(s.substr(0, dot), whole) || whole > 86400UL * 365) return std::nullopt;
    unsigned long ms = 0;
    if (dot != std::string_view::npos) {
        std::string frac(s.substr(dot + 1));
        if (frac.empty() || frac.size() > 3) return std::nullopt;
        frac.resize(3, '0');
        if (!parse_number(std::string_view(frac), ms)) return std::nullopt;
    }
    return std::chrono::milliseconds(whole * 1000 + ms);
}

std::optional<std::string> body_for(std::string_view kind, std::string_view arg, std::string& error) {
    for (const SimpleKind& k : kSimpleKinds)
        if (kind == k.kind && arg.empty()) return empty_element(k.body_element);
    for (const StatusKind& k : kStatusKinds)
        if (kind == k.kind && arg.empty()) return status_body(k.status);
    if (kind == "hid") {
        const size_t comma = arg.find(',');
        unsigned b1 = 0;
        unsigned b2 = 0;
        if (comma != std::string_view::npos && parse_number(arg.substr(0, comma), b1) &&
            parse_number(arg.substr(comma + 1), b2))
            return hid_command_body(b1, b2);
        error = "hid needs two numbers: hid:B1,B2";
        return std::nullopt;
    }
    if (kind == "dtmf") {
        int key = 0;
        if (parse_number(arg, key)) return dtmf_body(key);
        error = "dtmf needs a number: dtmf:KEY";
        return std::nullopt;
    }
    if (kind == "srtp") {
        if (arg == "on") return std::string("<SRTPEncryption>TRUE</SRTPEncryption>\n");
        if (arg == "off") return std::string("<SRTPEncryption>FALSE</SRTPEncryption>\n");
        error = "srtp takes on or off";
        return std::nullopt;
    }
    if (kind == "xml") {
        if (arg.empty()) {
            error = "xml needs a body";
            return std::nullopt;
        }
        std::string body(arg);
        if (body.back() != '\n') body += '\n';
        return body;
    }
    error = "unknown kind \"" + std::string(kind) + "\"";
    return std::nullopt;
}

}  // namespace

std::optional<Injection> parse_injection(std::string_view spec, std::string& error) {
    const size_t c1 = spec.find(':');
    if (c1 == std::string_view::npos) {
        error = "expected SECONDS:KIND[:ARG]";
        return std::nullopt;
    }
    const auto at = parse_seconds(spec.substr(0, c1));
    if (!at) {
        error = "bad time \"" + std::string(spec.substr(0, c1)) + "\"";
        return std::nullopt;
    }
    const std::string_view rest = spec.substr(c1 + 1);
    const size_t c2 = rest.find(':');
    const std::string_view kind = rest.substr(0, c2);
    const std::string_view arg = c2 == std::string_view::npos ? std::string_view() : rest.substr(c2 + 1);
    auto body = body_for(kind, arg, error);
    if (!body) return std::nullopt;
    return Injection{*at, std::string(rest), phone_request(*body)};
}

}  // namespace phone_sim
