#include "pc_stream.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace phone_sim {
namespace {

constexpr std::string_view kRequestEnd = "</request>";
constexpr std::string_view kResponseEnd = "</response>";

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
}

// The first element name after the envelope's start tag.
std::string body_name(std::string_view msg, size_t start_tag) {
    const size_t close = msg.find('>', start_tag);
    if (close == std::string_view::npos) return {};
    const size_t open = msg.find('<', close);
    if (open == std::string_view::npos) return {};
    size_t end = open + 1;
    while (end < msg.size() && is_name_char(msg[end])) ++end;
    const std::string_view name = msg.substr(open + 1, end - open - 1);
    if (name == "/request" || name == "/response") return {};
    return std::string(name);
}

}  // namespace

void PcStream::feed(std::span<const char> bytes) { buf_.append(bytes.data(), bytes.size()); }

std::optional<PcMessage> PcStream::next() {
    // Line ends and blanks between messages carry nothing.
    size_t skip = 0;
    while (skip < buf_.size() && (buf_[skip] == '\n' || buf_[skip] == '\r' || buf_[skip] == ' ')) ++skip;
    buf_.erase(0, skip);
    if (buf_.empty()) return std::nullopt;

    if (buf_[0] == '\0') {
        buf_.erase(0, 1);
        return PcMessage{PcMessage::Kind::keepalive, {}, {}};
    }

    if (buf_[0] != '<') {
        // Resynchronise on the next declaration or keepalive byte.
        size_t resume = std::min(buf_.find("<?xml"), buf_.find('\0'));
        if (resume == std::string::npos) resume = buf_.size();
        PcMessage m{PcMessage::Kind::malformed, {}, buf_.substr(0, resume)};
        buf_.erase(0, resume);
        return m;
    }

    const size_t req_end = buf_.find(kRequestEnd);
    const size_t rsp_end = buf_.find(kResponseEnd);
    if (req_end == std::string::npos && rsp_end == std::string::npos) {
        if (buf_.size() <= kMaxMessage) return std::nullopt;
        PcMessage m{PcMessage::Kind::malformed, {}, std::move(buf_)};
        buf_.clear();
        return m;
    }
    size_t end = req_end < rsp_end ? req_end + kRequestEnd.size() : rsp_end + kResponseEnd.size();
    if (end < buf_.size() && buf_[end] == '\n') ++end;

    PcMessage m;
    m.text = buf_.substr(0, end);
    buf_.erase(0, end);
    const size_t req_start = m.text.find("<request");
    const size_t rsp_start = m.text.find("<response");
    if (req_start != std::string::npos && (rsp_start == std::string::npos || req_start < rsp_start)) {
        m.kind = PcMessage::Kind::request;
        m.name = body_name(m.text, req_start);
    } else if (rsp_start != std::string::npos) {
        m.kind = PcMessage::Kind::response;
        m.name = body_name(m.text, rsp_start);
    }
    return m;
}

namespace {

// Texts are built by appending: GCC 12 warns falsely (restrict) on a literal plus a string at -O2.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out.append(p);
    return out;
}

}  // namespace

std::optional<std::string_view> element_text(std::string_view msg, std::string_view tag) {
    const std::string open = joined({"<", tag, ">"});
    const std::string close = joined({"</", tag, ">"});
    const size_t a = msg.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    const size_t from = a + open.size();
    const size_t b = msg.find(close, from);
    if (b == std::string_view::npos) return std::nullopt;
    return msg.substr(from, b - from);
}

std::optional<std::string_view> attribute_value(std::string_view msg, std::string_view name) {
    const std::string key = joined({" ", name, "=\""});
    const size_t a = msg.find(key);
    if (a == std::string_view::npos) return std::nullopt;
    const size_t from = a + key.size();
    const size_t b = msg.find('"', from);
    if (b == std::string_view::npos) return std::nullopt;
    return msg.substr(from, b - from);
}

}  // namespace phone_sim
