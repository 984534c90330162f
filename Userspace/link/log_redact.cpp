#include "link/log_redact.h"

#include <algorithm>
#include <string_view>

namespace {

void mask(std::span<char> text, size_t from, size_t to)
{
    for (size_t i = from; i < to && i < text.size(); ++i)
        if (text[i] != '\n')
            text[i] = '*';
}

// Every element that opens with start_tag: all of its contents (nested tags included) up to its
// end tag, or up to the end of the text when the end tag is not in it.
void mask_element_text(std::span<char> text, std::string_view start_tag, std::string_view end_tag)
{
    const std::string_view s(text.data(), text.size());
    for (size_t pos = s.find(start_tag); pos != std::string_view::npos; pos = s.find(start_tag, pos)) {
        const size_t start = pos + start_tag.size();
        const size_t end = std::min(s.find(end_tag, start), s.size());
        mask(text, start, end);
        pos = end;
    }
}

// Every "inline:" key text, wherever it stands: up to the next '<' or the end of the text.
void mask_inline_keys(std::span<char> text)
{
    constexpr std::string_view kInline = "inline:";
    const std::string_view s(text.data(), text.size());
    for (size_t pos = s.find(kInline); pos != std::string_view::npos; pos = s.find(kInline, pos)) {
        const size_t start = pos + kInline.size();
        const size_t end = std::min(s.find('<', start), s.size());
        mask(text, start, end);
        pos = end;
    }
}

// Every <Passcode ...> start tag: the value of its value="..." attribute.
void mask_passcode_value(std::span<char> text)
{
    constexpr std::string_view kTag = "<Passcode";
    constexpr std::string_view kAttr = "value=\"";
    const std::string_view s(text.data(), text.size());
    for (size_t pos = s.find(kTag); pos != std::string_view::npos; pos = s.find(kTag, pos)) {
        pos += kTag.size();
        const size_t tag_end = std::min(s.find('>', pos), s.size());
        const size_t attr = s.substr(0, tag_end).find(kAttr, pos);
        if (attr == std::string_view::npos)
            continue;
        const size_t start = attr + kAttr.size();
        const size_t end = std::min(s.find('"', start), s.size());
        mask(text, start, end);
        pos = end;
    }
}

}  // namespace

void mask_link_secrets(std::span<char> text)
{
    const std::string_view s(text.data(), text.size());
    mask(text, 0, std::min(s.find('<'), s.size()));
    mask_element_text(text, "<IppSrtpKey>", "</IppSrtpKey>");
    mask_element_text(text, "<PcAppSrtpKey>", "</PcAppSrtpKey>");
    mask_inline_keys(text);
    mask_passcode_value(text);
}
