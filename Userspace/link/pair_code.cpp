#include "link/pair_code.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/log/log.h"

namespace {

constexpr std::string_view kForbidden = "\"<>&'";

// Each table: 64 printable, non-blank symbols, none twice, none that XML would need escaped,
// and both tables hold the same set.
constexpr bool table_is_valid(std::string_view t)
{
    if (t.size() != 64)
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] <= ' ' || t[i] > '~' || kForbidden.find(t[i]) != std::string_view::npos)
            return false;
        if (t.find(t[i], i + 1) != std::string_view::npos)
            return false;
    }
    return true;
}

constexpr bool same_symbols(std::string_view a, std::string_view b)
{
    for (char c : a)
        if (b.find(c) == std::string_view::npos)
            return false;
    return a.size() == b.size();
}

static_assert(table_is_valid(g_pair_code_table0));
static_assert(table_is_valid(g_pair_code_table1));
static_assert(same_symbols(g_pair_code_table0, g_pair_code_table1));
static_assert(g_pair_code_table0 != g_pair_code_table1);

// Symbol -> position, -1 for a character that is not in the table.
constexpr std::array<int8_t, 256> make_index(std::string_view t)
{
    std::array<int8_t, 256> index{};
    index.fill(-1);
    for (size_t i = 0; i < t.size(); ++i)
        index[static_cast<unsigned char>(t[i])] = static_cast<int8_t>(i);
    return index;
}

constexpr auto kIndex0 = make_index(g_pair_code_table0);
constexpr auto kIndex1 = make_index(g_pair_code_table1);

constexpr uint64_t kMask40 = 0xFF'FFFF'FFFFull;

uint8_t byte_of(uint64_t v, int i) { return static_cast<uint8_t>(v >> (8 * i)); }

uint64_t from_bytes(const std::array<uint8_t, 5>& b)
{
    uint64_t v = 0;
    for (int i = 4; i >= 0; --i)
        v = (v << 8) | b[static_cast<size_t>(i)];
    return v;
}

std::array<uint8_t, 5> to_bytes(uint64_t v)
{
    return {byte_of(v, 0), byte_of(v, 1), byte_of(v, 2), byte_of(v, 3), byte_of(v, 4)};
}

uint64_t reverse_byte_order(uint64_t v)
{
    auto b = to_bytes(v);
    return from_bytes({b[4], b[3], b[2], b[1], b[0]});
}

uint64_t swap_bytes_0_3_and_1_4(uint64_t v)
{
    auto b = to_bytes(v);
    return from_bytes({b[3], b[4], b[2], b[0], b[1]});
}

uint64_t swap_nibbles(uint64_t v)
{
    v &= kMask40;
    return ((v & 0x0F'0F0F'0F0Full) << 4) | ((v & 0xF0'F0F0'F0F0ull) >> 4);
}

enum : uint32_t {
    kOptReverseBytes = 1u << 0,
    kOptSwapBytes = 1u << 1,
    kOptSwapNibbles = 1u << 2,
    kOptReverseBits = 1u << 3,
    kOptTable1 = 1u << 4,
};

}  // namespace

uint64_t reverse_bits_per_byte(uint64_t value)
{
    uint64_t out = 0;
    for (int byte = 0; byte < 5; ++byte) {
        const uint8_t b = byte_of(value, byte);
        uint8_t r = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (b & (1u << bit))
                r |= static_cast<uint8_t>(0x80u >> bit);
        out |= static_cast<uint64_t>(r) << (8 * byte);
    }
    return out;
}

int PasscodeToIPDecoder(std::string_view code, uint32_t* target)
{
    if (code.empty())
        return -1;
    // Any other length decodes to some unrelated address that the session would then connect to.
    if (code.size() != kPairCodeLength) {
        DUVO_ERR("A pair code must be %zu characters, this one has %zu.", kPairCodeLength, code.size());
        return -1;
    }

    const int8_t opt_pos = kIndex1[static_cast<unsigned char>(code.back())];
    const uint32_t o = opt_pos < 0 ? 0x3Fu : static_cast<uint32_t>(opt_pos);
    const bool table1 = (o & kOptTable1) != 0;
    const auto& index = table1 ? kIndex1 : kIndex0;

    uint64_t acc = 0;
    for (char c : code) {
        const int8_t i = index[static_cast<unsigned char>(c)];
        if (i < 0) {
            DUVO_ERR("Failure to obtain the index for %c[%d].", c, table1 ? 1 : 0);
            return -1;
        }
        acc = acc * 64 + static_cast<uint64_t>(i);
    }

    uint64_t y = (acc >> 8) & kMask40;
    if (o & kOptReverseBits)
        y = reverse_bits_per_byte(y);
    if (o & kOptSwapNibbles)
        y = swap_nibbles(y);
    if (o & kOptSwapBytes)
        y = swap_bytes_0_3_and_1_4(y);
    if (o & kOptReverseBytes)
        y = reverse_byte_order(y);

    const uint8_t octets[4] = {byte_of(y, 1), byte_of(y, 2), byte_of(y, 3), byte_of(y, 4)};
    std::memcpy(target, octets, sizeof octets);

    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, octets, dotted, sizeof dotted);
    const uint32_t as_number = octets[0] | (octets[1] << 8) | (octets[2] << 16) | (static_cast<uint32_t>(octets[3]) << 24);
    DUVO_LOG(DUVO_DBG_WRN, "IP = %s (%ud)", dotted, as_number);
    return 1;
}

void encode_pair_code(uint32_t address, uint32_t minute, uint32_t r, std::span<char, kPairCodeLength> code)
{
    r &= 0x3FF;
    uint8_t octets[4];
    std::memcpy(octets, &address, sizeof octets);
    uint64_t w = from_bytes({static_cast<uint8_t>(minute * 4 + (r >> 8)), octets[0], octets[1], octets[2], octets[3]});

    if (r & kOptReverseBytes)
        w = reverse_byte_order(w);
    if (r & kOptSwapBytes)
        w = swap_bytes_0_3_and_1_4(w);
    if (r & kOptSwapNibbles)
        w = swap_nibbles(w);
    if (r & kOptReverseBits)
        w = reverse_bits_per_byte(w);

    const std::string_view table = (r & kOptTable1) ? g_pair_code_table1 : g_pair_code_table0;
    uint64_t x = (w << 8) | (r & 0xFF);
    code[7] = g_pair_code_table1[x % 64];
    x >>= 6;
    for (int i = 6; i >= 0; --i) {
        code[static_cast<size_t>(i)] = table[x % 64];
        x >>= 6;
    }
}

int IPToPasscodeEncoderAt(std::string_view address, int64_t seconds, std::span<char> code)
{
    if (code.size() < kPairCodeLength + 1) {
        DUVO_ERR("The pair code buffer holds %zu bytes, %zu are needed.", code.size(), kPairCodeLength + 1);
        return -1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) {
        DUVO_ERR("Failure to obtain the current time in gmt.");
        return -1;
    }
    // A generator of our own, seeded with the second: the same second gives the same code, and the
    // process's rand() is left alone.
    std::minstd_rand gen(static_cast<std::minstd_rand::result_type>(seconds));
    const uint32_t r = static_cast<uint32_t>(gen() % 1024);

    // Text that does not parse becomes the all-ones address, as inet_addr gives.
    char text[64] = {};
    in_addr_t a = INADDR_NONE;
    if (address.size() < sizeof text) {
        address.copy(text, address.size());
        a = inet_addr(text);
    }
    encode_pair_code(a, static_cast<uint32_t>(utc.tm_min), r, code.first<kPairCodeLength>());
    code[kPairCodeLength] = '\0';
    return 1;
}

int IPToPasscodeEncoder(std::string_view address, std::span<char> code)
{
    const std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) {
        DUVO_ERR("Failure to obtain the current time.");
        return -1;
    }
    return IPToPasscodeEncoderAt(address, static_cast<int64_t>(now), code);
}
