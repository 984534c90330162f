#include "link/pair_code.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "link_test_support.h"

namespace {

using link_test::LogCapture;

uint32_t addr(const char* dotted)
{
    return inet_addr(dotted);
}

std::string encode(uint32_t a, uint32_t minute, uint32_t r)
{
    std::array<char, kPairCodeLength> code{};
    encode_pair_code(a, minute, r, code);
    return std::string(code.data(), code.size());
}

// Every address pattern below has distinct bytes and distinct nibbles somewhere, so a swapped
// byte, nibble or bit order cannot decode back by accident.
constexpr const char* kAddresses[] = {"0.0.0.0", "255.255.255.255", "1.2.3.4", "192.168.10.37", "18.52.86.120", "128.1.254.127"};

TEST(PairCode, RoundTripOverEveryMinuteAndRandomValue)
{
    LogCapture log(0);
    for (const char* a : kAddresses) {
        for (uint32_t minute = 0; minute < 60; ++minute) {
            for (uint32_t r = 0; r < 1024; ++r) {
                const std::string code = encode(addr(a), minute, r);
                uint32_t decoded = 0;
                ASSERT_EQ(PasscodeToIPDecoder(code, &decoded), 1) << a << " m=" << minute << " r=" << r;
                ASSERT_EQ(decoded, addr(a)) << a << " m=" << minute << " r=" << r << " code " << code;
            }
        }
    }
}

// Codes worked out by hand from the format (tables, bit layout, scrambling order), so that the
// encoder and decoder cannot agree on a wrong format between themselves.
TEST(PairCode, KnownCodes)
{
    struct Case {
        const char* address;
        uint32_t minute;
        uint32_t r;
        const char* code;
    };
    const Case cases[] = {
        {"1.2.3.4", 0, 0x000, "10C20G0A"},        // no scrambling, table 0
        {"192.168.10.37", 59, 0x3FF, "KOZsmwVf"},  // all four steps, table 1, unused bit 5 set
        {"10.0.0.1", 17, 0x15A, "O0hAcAKn"},       // byte swap and bit reversal, table 1
        {"172.16.254.3", 30, 0x2C7, "xp01fyhu"},   // byte reversal, swap and nibbles, table 0
    };
    LogCapture log(0);
    for (const Case& c : cases) {
        EXPECT_EQ(encode(addr(c.address), c.minute, c.r), c.code) << c.address;
        uint32_t decoded = 0;
        EXPECT_EQ(PasscodeToIPDecoder(c.code, &decoded), 1);
        EXPECT_EQ(decoded, addr(c.address)) << c.code;
    }
}

TEST(PairCode, MinuteAndHighRandomBitsChangeTheCodeNotTheAddress)
{
    LogCapture log(0);
    const uint32_t a = addr("10.20.30.40");
    const std::string base = encode(a, 5, 0x0AB);
    for (const std::string& other : {encode(a, 6, 0x0AB), encode(a, 5, 0x1AB), encode(a, 5, 0x3AB)}) {
        EXPECT_NE(other, base);
        uint32_t decoded = 0;
        ASSERT_EQ(PasscodeToIPDecoder(other, &decoded), 1);
        EXPECT_EQ(decoded, a);
    }
}

TEST(PairCode, AnyTableSymbolsDecodeAndTheOptionCharacterPicksTheTable)
{
    LogCapture log(0);
    // c1..c7 drawn across the whole table, with option characters of either table selector.
    for (size_t start = 0; start < 64; start += 7) {
        for (char option : {g_pair_code_table1[0], g_pair_code_table1[16], g_pair_code_table1[31], g_pair_code_table1[63]}) {
            std::string code;
            for (size_t i = 0; i < 7; ++i)
                code += g_pair_code_table0[(start + i * 9) % 64];
            code += option;
            uint32_t decoded = 0;
            EXPECT_EQ(PasscodeToIPDecoder(code, &decoded), 1) << code;
        }
    }
}

TEST(PairCode, BadCodesFailAndLeaveTheTargetAlone)
{
    struct Case {
        std::string code;
        const char* logged;  // nullptr: nothing logged
    };
    const std::string good = "10C20G0A";
    const Case cases[] = {
        {"10C2 G0A", "Failure to obtain the index for  [0]."},  // blank, table 0 selected by 'A'
        {"10C20G0\"", "Failure to obtain the index for \"[1]."},  // option char in no table: table 1 picked
        {"10<20G0A", "Failure to obtain the index for <[0]."},
        {"", nullptr},
        {"10C20G0", "must be 8 characters"},   // would decode to an unrelated address
        {"10C20G0AA", "must be 8 characters"},
    };
    for (const Case& c : cases) {
        LogCapture log(DUVO_DBG_FULL);
        uint32_t target = 0xDEADBEEF;
        EXPECT_EQ(PasscodeToIPDecoder(c.code, &target), -1) << c.code;
        EXPECT_EQ(target, 0xDEADBEEFu);
        const std::string text = log.text();
        if (c.logged == nullptr)
            EXPECT_EQ(text, "");
        else
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
}

TEST(PairCode, DecodeLogsTheAddressNeverTheCode)
{
    LogCapture log(DUVO_DBG_FULL);
    uint32_t decoded = 0;
    ASSERT_EQ(PasscodeToIPDecoder("10C20G0A", &decoded), 1);
    char code[9] = {};
    ASSERT_EQ(IPToPasscodeEncoderAt("1.2.3.4", 1'800'000'000, code), 1);
    const std::string text = log.text();
    // 1.2.3.4 with its first octet as the least significant byte: 0x04030201.
    EXPECT_NE(text.find("IP = 1.2.3.4 (67305985d)"), std::string::npos) << text;
    EXPECT_EQ(text.find("10C20G0A"), std::string::npos) << text;
    EXPECT_EQ(text.find(code), std::string::npos) << text;
}

TEST(PairCode, EncoderIsAFunctionOfTheSecond)
{
    LogCapture log(0);
    char a[9] = {}, b[9] = {}, c[9] = {};
    ASSERT_EQ(IPToPasscodeEncoderAt("192.168.1.20", 1'700'000'000, a), 1);
    ASSERT_EQ(IPToPasscodeEncoderAt("192.168.1.20", 1'700'000'000, b), 1);
    ASSERT_EQ(IPToPasscodeEncoderAt("192.168.1.20", 1'700'000'061, c), 1);
    EXPECT_STREQ(a, b);
    EXPECT_EQ(std::strlen(a), kPairCodeLength);
    for (const char* code : {a, c}) {
        uint32_t decoded = 0;
        ASSERT_EQ(PasscodeToIPDecoder(code, &decoded), 1);
        EXPECT_EQ(decoded, addr("192.168.1.20"));
    }

    char now[9] = {};
    ASSERT_EQ(IPToPasscodeEncoder("192.168.1.20", now), 1);
    uint32_t decoded = 0;
    ASSERT_EQ(PasscodeToIPDecoder(now, &decoded), 1);
    EXPECT_EQ(decoded, addr("192.168.1.20"));
}

TEST(PairCode, EncoderEdges)
{
    LogCapture log(0);
    // Text that is no address becomes the all-ones address.
    char code[9] = {};
    ASSERT_EQ(IPToPasscodeEncoderAt("not-an-address", 1'700'000'000, code), 1);
    uint32_t decoded = 0;
    ASSERT_EQ(PasscodeToIPDecoder(code, &decoded), 1);
    EXPECT_EQ(decoded, 0xFFFFFFFFu);
    // A buffer without room for the terminator is refused, not overrun.
    char small[8];
    EXPECT_EQ(IPToPasscodeEncoderAt("1.2.3.4", 1'700'000'000, small), -1);
}

TEST(PairCode, ReverseBitsPerByte)
{
    struct Case {
        uint64_t in, out;
    };
    const Case cases[] = {
        {0x01, 0x80},
        {0x0102, 0x8040},
        {0xF0'0F'A5'3C'01ull, 0x0F'F0'A5'3C'80ull},
        {0xFFFF'FF00'0000'0001ull, 0x80},  // bits above 39 are dropped
    };
    for (const Case& c : cases)
        EXPECT_EQ(reverse_bits_per_byte(c.in), c.out) << std::hex << c.in;
}

}  // namespace
