// The text form of a hive: the registry-export format, parsed into keys and values, and edited line by
// line so that a write keeps everything else in the file exactly as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace platform::registry {

// The header a hive file starts with.
inline constexpr std::string_view kRegHeader = "Windows Registry Editor Version 5.00";

// One value: type number as Windows numbers them; strings (types 1 and 2) as UTF-8 text without a
// terminator, everything else as the raw bytes.
struct RegValue {
    uint32_t type = 0;
    std::string data;
    bool operator==(const RegValue&) const = default;
};

struct RegFile {
    // The file's lines without their '\n' (a '\r' of a CRLF file stays on the line).
    std::vector<std::string> lines;
    bool crlf = false;
    bool final_newline = true;
    bool header_seen = false;

    // The lines that do not parse (1-based, the first kMaxBadLines of them, in order) and how many
    // there are: each is skipped and the reading goes on, except past a missing header.
    struct BadLine {
        size_t line = 0;
        std::string reason;
    };
    static constexpr size_t kMaxBadLines = 16;
    std::vector<BadLine> bad_lines;
    size_t bad_count = 0;
    size_t valid_end = 0;  // index of the first line not read (the end unless the header is missing)

    struct Lines {
        size_t first = 0, last = 0;  // inclusive line indices
        std::string name;            // as the file spells it (a rewrite keeps the spelling)
    };
    struct Section {
        size_t header = 0;                    // line index of "[key]"
        size_t last_content = 0;              // last value line of the section (or the header)
        std::map<std::string, Lines> defs;    // folded name -> its last line range in this section
    };
    std::vector<Section> sections;

    struct Key {
        std::map<std::string, RegValue> values;         // folded name -> value
        std::optional<size_t> section;                   // the key's last section, where writes go
    };
    std::map<std::string, Key> keys;                     // folded key path -> key
};

// Folds a key path for lookup: backslash-separated, empty components dropped, ASCII lower case.
std::string fold_key(std::string_view key);
std::string fold_name(std::string_view name);

// Parses the text of `hive`; sections that name another hive's root are read but not kept.
RegFile parse_reg(std::string_view text, Hive hive);

// True when the folded key exists: it has a section, or a key below it has one.
bool has_key(const RegFile& file, const std::string& folded_key);

// The text of the file with `name` in `key` set to `value` (the key must exist, see has_key).
std::string with_value(const RegFile& file, Hive hive, std::string_view key, std::string_view name,
                       const RegValue& value);

// The lines that state one value, as an export writes them (hex data wrapped with "\" continuations).
std::vector<std::string> render_value(std::string_view name, const RegValue& value);

// UTF-16LE to UTF-8 and back: for value data (up to the first NUL; back with a terminating NUL),
// or for a whole text (`value` false: NULs are characters like any other, nothing is added).
std::string utf16le_to_utf8(std::string_view bytes, bool value = true);
std::string utf8_to_utf16le(std::string_view text, bool value = true);

}  // namespace platform::registry
