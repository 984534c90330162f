// Bytes spelled as hex for the log. Every byte dump the log holds goes through here, so its
// formats differ only in the style a caller passes.
// Never give it key material or pair codes: the log must not hold them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Each byte becomes two hex digits; the texts around them make the caller's format.
struct HexStyle {
    std::string_view before{};   // in front of every byte ("0x")
    std::string_view between{};  // between two neighbours (" ", "-", ":")
    std::string_view after{};    // behind every byte, the last one too
    bool upper = false;        // digits A-F rather than a-f
};

// The bytes in that style; empty for no bytes.
std::string hex_bytes(std::span<const uint8_t> bytes, const HexStyle& style = {});

}  // namespace platform
