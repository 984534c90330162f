// The 8-character pair code: the phone's IPv4 address, scrambled, with a few time and random bits.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

inline constexpr size_t kPairCodeLength = 8;

// Two orders of the same 64 symbols; a symbol's position is its 6-bit value. Codes that users
// type are made with these same tables, so they never change.
inline constexpr std::string_view g_pair_code_table0 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
inline constexpr std::string_view g_pair_code_table1 =
    "AKCVotJuhj0L1G8MBsrgOTIXUSnzieHmcx-dE7apkZlFvQR52DWwbN6Yq43_P9yf";

// Decodes `code` into `target` (network byte order, first octet first in memory).
// 1 on success; -1 when the code is not 8 characters or holds a character outside the table
// its option character selects; `target` is then left unwritten. The code itself is never logged.
int PasscodeToIPDecoder(std::string_view code, uint32_t* target);

// Makes a code for a dotted IPv4 address from the current time. `code` needs room for 8
// characters and a terminating zero. 1 on success, -1 when the clock fails or the buffer is short.
int IPToPasscodeEncoder(std::string_view address, std::span<char> code);

// The encoder for a given moment (seconds since 1970): the same second always gives the same code.
int IPToPasscodeEncoderAt(std::string_view address, int64_t seconds, std::span<char> code);

// The encoder's core: `address` in network byte order, `minute` 0 to 59, `r` the 10 random bits.
void encode_pair_code(uint32_t address, uint32_t minute, uint32_t r, std::span<char, kPairCodeLength> code);

// Bits 0 to 39 with the bit order reversed within each of the five bytes; bits 40 to 63 zero.
uint64_t reverse_bits_per_byte(uint64_t value);
