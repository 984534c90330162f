// Data protection bound to the current user: what one user protects, only that user can read back.
// AES-256-GCM under a random 32-byte key of the user's own, kept in user_config_dir()/protect.key
// (mode 0600, created on first use). A blob is: version (1 byte) | nonce (12) | ciphertext | tag (16);
// the version byte is authenticated with the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/last_error.h"

namespace platform::protect {

inline constexpr std::byte kBlobVersion{1};
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kBlobOverhead = 1 + kNonceBytes + kTagBytes;
inline constexpr size_t kMaxPlainBytes = 64u * 1024u;

// Returns kErrSuccess and the blob, or (setting the thread's last error, blob untouched):
// kErrInvalidParameter (too much data), kErrAccessDenied (the key cannot be made or is not the
// user's own: another owner, or readable by others), kErrInvalidData (the cipher failed).
uint32_t protect(std::span<const std::byte> plain, std::vector<std::byte>& blob);

// Returns kErrSuccess and the data, or (plain untouched): kErrInvalidData for a blob that is
// truncated, tampered with, of another version or made under another key; kErrFileNotFound when the
// user has no key yet; kErrAccessDenied as above.
uint32_t unprotect(std::span<const std::byte> blob, std::vector<std::byte>& plain);

// Overwrites secret bytes in a way the compiler does not remove.
void wipe(std::span<std::byte> bytes);

// The user's key file, from the environment as it is now (empty when there is no home).
std::string key_path();

}  // namespace platform::protect
