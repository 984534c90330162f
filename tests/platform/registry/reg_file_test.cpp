#include "platform/registry/reg_file.h"

#include <gtest/gtest.h>

#include <string>

namespace reg = platform::registry;

namespace {

TEST(RegFileText, Utf16ConversionsRoundTripAndReplaceBadInput)
{
    struct Case {
        std::string utf8;
        std::string utf16;  // without the terminator
    };
    const Case cases[] = {
        {"A", std::string("A\0", 2)},
        {"\xc3\xa9", std::string("\xe9\0", 2)},                       // U+00E9
        {"\xe2\x82\xac", std::string("\xac\x20", 2)},                 // U+20AC
        {"\xf0\x9f\x98\x80", std::string("\x3d\xd8\x00\xde", 4)},     // U+1F600, a surrogate pair
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reg::utf8_to_utf16le(c.utf8), c.utf16 + std::string(2, '\0'));
        EXPECT_EQ(reg::utf16le_to_utf8(c.utf16), c.utf8);
    }
    // Bad UTF-8 (a stray continuation byte, a cut sequence, an encoded surrogate) and a lone surrogate
    // become U+FFFD; reading stops at the terminator.
    EXPECT_EQ(reg::utf8_to_utf16le("\x80" "a\xe2\x82"), std::string("\xfd\xff" "a\0\xfd\xff\xfd\xff\0\0", 10));
    EXPECT_EQ(reg::utf8_to_utf16le("\xed\xa0\x80"), std::string("\xfd\xff\xfd\xff\xfd\xff\0\0", 8));
    EXPECT_EQ(reg::utf16le_to_utf8(std::string("\x00\xd8" "b\0\0\0c\0", 8)), "\xef\xbf\xbd" "b");
}

TEST(RegFileText, RenderedValuesParseBackUnchanged)
{
    struct Case {
        std::string name;
        reg::RegValue value;
    };
    const Case cases[] = {
        {"q\"uo\\te", {1, "C:\\dir \"x\""}},
        {"", {1, "default"}},
        {"ctl", {1, "tab\there"}},
        {"exp", {2, "%HOME%/\xe2\x82\xac"}},
        {"bin", {3, std::string(300, '\x7f')}},
        {"empty", {3, ""}},
        {"dw", {4, std::string("\x01\x00\x00\x80", 4)}},
        {"short dword", {4, std::string("\x01\x02", 2)}},
        {"qword", {0xb, std::string(8, '\x11')}},
    };
    for (const Case& c : cases) {
        std::string text = std::string(reg::kRegHeader) + "\n[K]\n";
        for (const std::string& line : reg::render_value(c.name, c.value)) {
            EXPECT_LE(line.size(), 80u) << line;
            text += line + "\n";
        }
        const reg::RegFile f = reg::parse_reg(text, reg::Hive::user);
        ASSERT_EQ(f.bad_count, 0u) << text << (f.bad_lines.empty() ? "" : f.bad_lines[0].reason);
        const auto& values = f.keys.at("k").values;
        ASSERT_EQ(values.count(reg::fold_name(c.name)), 1u) << text;
        EXPECT_EQ(values.at(reg::fold_name(c.name)), c.value) << text;
    }
}

}  // namespace
