// Names of objects shared between processes: the Windows-style names the programs use
// ("Global\\KALVEX_VUSB_WRITE_EVENT") become files of this user's in the user's runtime folder
// ("$XDG_RUNTIME_DIR/KALVEX_VUSB_WRITE_EVENT.1000"), optionally behind a prefix so that parallel
// test runs never meet each other's objects. The runtime folder (a tmpfs of the login session,
// 0700) is the user's alone: unlike /dev/shm, no other user can make a name there first.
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

// The folder of this user's objects: $XDG_RUNTIME_DIR when it names a real folder of this user's
// that is closed to everyone else. Empty otherwise, with *problem (when given) naming the variable,
// the folder and the cause.
std::string object_folder(std::string* problem = nullptr);

// The object folder + "/" + prefix + the name without its "Global\\" or "Local\\" namespace + "."
// + this user's id; empty when there is no object folder (last_error() kErrPathNotFound) or when the
// name is empty, too long or holds a character outside letters, digits, '_', '-' and '.'
// (kErrInvalidParameter).
std::string object_path(std::string_view object_name);

}  // namespace platform::shm
