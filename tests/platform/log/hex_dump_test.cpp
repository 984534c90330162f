#include "platform/log/hex_dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using platform::HexStyle;
using platform::hex_bytes;

// The styles the log's dumps use, each against what those lines have always printed.
TEST(HexDump, EachStyleSpellsBytesAsTheLogAlwaysHas)
{
    const std::vector<uint8_t> bytes = {0x00, 0x0a, 0xA1, 0xff};
    struct Case {
        const char* what;
        HexStyle style;
        const char* expected;
    };
    const Case cases[] = {
        {"bare", {}, "000aa1ff"},
        {"setup packet", {.before = "0x", .between = " "}, "0x00 0x0a 0xa1 0xff"},
        {"packet line", {.before = " "}, " 00 0a a1 ff"},
        {"descriptor dump", {.before = "0x", .after = " "}, "0x00 0x0a 0xa1 0xff "},
        {"data bytes", {.between = " "}, "00 0a a1 ff"},
        {"control data", {.between = "-"}, "00-0a-a1-ff"},
        {"MAC address", {.between = ":", .upper = true}, "00:0A:A1:FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex_bytes(bytes, c.style), c.expected) << c.what;
        EXPECT_EQ(hex_bytes({}, c.style), "") << c.what << ": no bytes, no text";
        EXPECT_EQ(hex_bytes(std::span(bytes).first(1), c.style),
                  std::string(c.style.before) + "00" + std::string(c.style.after))
            << c.what << ": one byte, nothing between";
    }
}

// Every byte value maps to its own two digits, printf's spelling.
TEST(HexDump, EveryByteValue)
{
    std::vector<uint8_t> all(256);
    std::string expected;
    for (int v = 0; v < 256; ++v) {
        all[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
        char two[3];
        std::snprintf(two, sizeof two, "%02X", v);
        expected += two;
    }
    EXPECT_EQ(hex_bytes(all, {.upper = true}), expected);
}

}  // namespace
