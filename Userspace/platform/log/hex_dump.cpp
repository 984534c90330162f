#include "platform/log/hex_dump.h"

namespace platform {

std::string hex_bytes(std::span<const uint8_t> bytes, const HexStyle& style)
{
    const std::string_view digits = style.upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * (2 + style.before.size() + style.between.size() + style.after.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0)
            out += style.between;
        out += style.before;
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
        out += style.after;
    }
    return out;
}

}  // namespace platform
