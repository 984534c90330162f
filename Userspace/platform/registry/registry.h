// The registry: two hives of keys holding typed values, each hive a text file in the registry-export
// format ("Windows Registry Editor Version 5.00", "[key]" lines, "NAME"=dword:/"text"/hex:/hex(2):),
// so that an administrator edits it as on Windows. Files are UTF-8, or UTF-16LE with its byte-order
// mark as exported on Windows (a rewrite keeps the file's encoding).
//   machine hive: $KALVEX_MACHINE_REGISTRY, default /etc/kalvex/machine.reg
//   user hive:    $KALVEX_USER_REGISTRY, default ${XDG_CONFIG_HOME:-$HOME/.config}/kalvex/user.reg
// The paths are taken from the environment at each call. Key paths use backslashes, with or without a
// trailing one, and compare case-insensitively; value names too. Calls are serialised process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/last_error.h"

namespace platform::registry {

enum class Hive { machine, user };

enum class ValueType : uint32_t { none = 0, string = 1, expand_string = 2, binary = 3, dword = 4 };

// Which stored types a read accepts; any other gives kErrUnsupportedType. An expandable string is
// accepted by kAcceptString too, since it is expanded when read.
enum : uint32_t {
    kAcceptString = 1u << 0,
    kAcceptExpandString = 1u << 1,
    kAcceptBinary = 1u << 2,
    kAcceptDword = 1u << 3,
    kAcceptAny = 0xFFu,
};

// On success: returns kErrSuccess, copies the data into `out`, sets *size (and *type when given).
// On failure: returns the error and sets the thread's last error to it, leaving `out` untouched:
//   kErrFileNotFound     no such key, or no such value in it (as Windows reports both);
//   kErrMoreData         `out` too small; *size = the size needed;
//   kErrUnsupportedType  the value's type is not in `accept`;
//   kErrInvalidData      a dword read of a value that is not 4 bytes long;
//   kErrAccessDenied     the hive file cannot be read;
//   kErrInvalidParameter `size` is null.
// A size query is a call with an empty `out`: kErrMoreData and the size.
// Strings come back with their terminator (size counts it); an expandable string is expanded
// ($VAR, ${VAR} and %VAR% from the environment) when read and reported as ValueType::expand_string.
// A line of a hive file that does not parse is skipped and the rest is read; each such line is told
// (file, line, why) on standard error and in the log, once for each text of the file.
uint32_t get_value(Hive hive, std::string_view key, std::string_view name, uint32_t accept,
                   std::span<std::byte> out, uint32_t* size, ValueType* type = nullptr);

// A 32-bit number: a dword value, or 4 bytes of binary. Same errors as get_value; *value untouched on failure.
uint32_t get_dword(Hive hive, std::string_view key, std::string_view name, uint32_t* value);

// Writes into an existing key (never creates it): kErrFileNotFound when the key (or the hive file) is
// missing. Creates or replaces the value. The file is replaced atomically (temporary file and rename),
// keeping every other line as it stands (keys, values, comments, even lines that do not parse); the user
// hive is left at mode 0600. kErrAccessDenied when the file or its folder is not writable.
// Strings are stored up to their first terminator (a missing terminator is fine); a dword takes 4 bytes.
uint32_t set_value(Hive hive, std::string_view key, std::string_view name, ValueType type,
                   std::span<const std::byte> data);

// Opens a key for writing without creating it: kErrSuccess when the key exists, else kErrFileNotFound
// (kErrAccessDenied when the hive file cannot be read); sets the thread's last error likewise.
uint32_t open_key(Hive hive, std::string_view key);

// The file that holds the hive, from the environment as it is now.
std::string hive_path(Hive hive);

// One line for the user when the hive's file is missing or cannot be read (its path and why);
// empty when it can be read.
std::string hive_file_problem(Hive hive);

}  // namespace platform::registry
