// Cuts the bytes the PC sends on the control link into its messages: one-byte keepalives (a zero
// byte) and XML requests or responses, which may arrive split or several in one read.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace phone_sim {

struct PcMessage {
    enum class Kind { keepalive, request, response, malformed };
    Kind kind = Kind::malformed;
    std::string name;  // the first element of the body ("ModeRequest"); empty when there is none
    std::string text;  // the whole message; for malformed input, the bytes dropped
};

class PcStream {
public:
    // A message that has not ended within this many bytes is dropped, so a PC that never ends its
    // message cannot grow the buffer without bound.
    static constexpr size_t kMaxMessage = 8192;

    void feed(std::span<const char> bytes);
    // The next complete message, or nothing until more bytes arrive.
    std::optional<PcMessage> next();
    void clear() { buf_.clear(); }

private:
    std::string buf_;
};

// The text between "<tag>" and "</tag>" (the first pair), or nothing.
std::optional<std::string_view> element_text(std::string_view msg, std::string_view tag);
// The value of name="value" in the message (the first occurrence), or nothing.
std::optional<std::string_view> attribute_value(std::string_view msg, std::string_view name);

}  // namespace phone_sim
