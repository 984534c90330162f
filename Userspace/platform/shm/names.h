// Names of objects shared between processes: the Windows-style names the programs use
// ("Global\\KALVEX_VUSB_WRITE_EVENT") become POSIX shared-memory names of this user
// ("/KALVEX_VUSB_WRITE_EVENT.1000": every user has a set of their own), optionally behind a prefix
// so that parallel test runs never meet each other's objects.
#pragma once

#include <string>
#include <string_view>

namespace platform::shm {

// Longest prefix accepted; it may hold letters, digits, '_', '-' and '.'.
inline constexpr size_t kMaxNamePrefix = 48;

// The prefix starts as $KALVEX_SHM_PREFIX (empty when unset or not a valid prefix).
std::string name_prefix();
// False (and the prefix unchanged) for a prefix that is too long or holds other characters.
bool set_name_prefix(std::string_view prefix);

// "/" + prefix + the name without its "Global\\" or "Local\\" namespace + "." + this user's id;
// empty when the name is empty, too long or holds a character outside letters, digits, '_', '-'
// and '.'.
std::string posix_name(std::string_view object_name);

}  // namespace platform::shm
