#include "platform/registry/reg_file.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace platform::registry {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Root names a key line may start with; a section under another hive's root is not ours.
constexpr std::array<std::string_view, 2> kMachineRoots = {"hkey_local_machine", "hklm"};
constexpr std::array<std::string_view, 2> kUserRoots = {"hkey_current_user", "hkcu"};
constexpr std::array<std::string_view, 6> kOtherRoots = {"hkey_classes_root", "hkcr", "hkey_users",
                                                         "hku", "hkey_current_config", "hkcc"};

// The widest line an export writes for hex data, continuation backslash included.
constexpr size_t kHexLineWidth = 79;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (is_space(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const size_t cut = path.find('\\');
        const std::string_view part = path.substr(0, cut);
        if (!part.empty())
            out.push_back(part);
        if (cut == std::string_view::npos)
            break;
        path.remove_prefix(cut + 1);
    }
    return out;
}

std::string join(const std::vector<std::string_view>& parts, size_t from)
{
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (!out.empty())
            out += '\\';
        out += parts[i];
    }
    return out;
}

template <size_t N>
bool one_of(std::string_view folded, const std::array<std::string_view, N>& names)
{
    return std::find(names.begin(), names.end(), folded) != names.end();
}

struct SectionKey {
    bool foreign = false;
    std::string folded;
};

// A key line's path relative to `hive`: the hive's own root name is dropped, another root marks the
// section as belonging elsewhere, and a path without a root is relative to the hive.
SectionKey section_key(std::string_view path, Hive hive)
{
    const auto parts = components(path);
    SectionKey k;
    size_t from = 0;
    if (!parts.empty()) {
        const std::string first = to_lower(parts[0]);
        const bool machine = one_of(first, kMachineRoots), user = one_of(first, kUserRoots);
        if (machine || user || one_of(first, kOtherRoots)) {
            from = 1;
            k.foreign = hive == Hive::machine ? !machine : !user;
        }
    }
    k.folded = to_lower(join(parts, from));
    return k;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 1 to 8 hex digits, nothing else.
std::optional<uint32_t> parse_hex32(std::string_view s)
{
    if (s.empty() || s.size() > 8)
        return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        if (d < 0)
            return std::nullopt;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

// Comma-separated bytes of one or two hex digits each; a trailing comma is allowed.
std::optional<std::string> parse_hex_bytes(std::string_view s)
{
    std::string out;
    s = trim(s);
    if (s.empty())
        return out;
    while (true) {
        const size_t cut = s.find(',');
        const std::string_view tok = trim(s.substr(0, cut));
        const bool last = cut == std::string_view::npos;
        if (tok.empty() && last && !out.empty())
            break;  // trailing comma
        if (tok.empty() || tok.size() > 2)
            return std::nullopt;
        const auto v = parse_hex32(tok);
        if (!v)
            return std::nullopt;
        out += static_cast<char>(*v);
        if (last)
            break;
        s.remove_prefix(cut + 1);
    }
    return out;
}

// A quoted text at s[pos] ('"'), with the export's two escapes (\\ and \"); pos ends past the quote.
std::optional<std::string> parse_quoted(std::string_view s, size_t& pos)
{
    if (pos >= s.size() || s[pos] != '"')
        return std::nullopt;
    std::string out;
    for (size_t i = pos + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            pos = i + 1;
            return out;
        }
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
                return std::nullopt;
            out += s[++i];
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

std::string quote(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

struct ValueLine {
    std::string name;
    bool remove = false;  // "NAME"=-
    RegValue value;
};

std::optional<ValueLine> parse_value_line(std::string_view t, std::string& reason)
{
    ValueLine v;
    size_t pos = 0;
    if (t[0] == '@') {
        pos = 1;
    } else {
        auto name = parse_quoted(t, pos);
        if (!name) {
            reason = "bad value name";
            return std::nullopt;
        }
        v.name = std::move(*name);
    }
    while (pos < t.size() && is_space(t[pos]))
        ++pos;
    if (pos >= t.size() || t[pos] != '=') {
        reason = "'=' expected after the value name";
        return std::nullopt;
    }
    std::string_view data = trim(t.substr(pos + 1));
    if (data == "-") {
        v.remove = true;
        return v;
    }
    if (!data.empty() && data[0] == '"') {
        size_t p = 0;
        auto text = parse_quoted(data, p);
        if (!text || !trim(data.substr(p)).empty()) {
            reason = "bad string data";
            return std::nullopt;
        }
        v.value = {static_cast<uint32_t>(ValueType::string), std::move(*text)};
        return v;
    }
    const std::string head = to_lower(data.substr(0, std::min<size_t>(data.size(), 6)));
    if (head == "dword:") {
        const auto n = parse_hex32(trim(data.substr(6)));
        if (!n) {
            reason = "bad dword data";
            return std::nullopt;
        }
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<char>((*n >> (8 * i)) & 0xFF);
        v.value = {static_cast<uint32_t>(ValueType::dword), std::move(bytes)};
        return v;
    }
    uint32_t type = 0;
    std::string_view body;
    if (to_lower(data.substr(0, 4)) == "hex:") {
        type = static_cast<uint32_t>(ValueType::binary);
        body = data.substr(4);
    } else if (to_lower(data.substr(0, 4)) == "hex(") {
        const size_t close = data.find(')');
        const auto n = close == std::string_view::npos ? std::nullopt : parse_hex32(data.substr(4, close - 4));
        if (!n || close + 1 >= data.size() || data[close + 1] != ':') {
            reason = "bad hex(type) data";
            return std::nullopt;
        }
        type = *n;
        body = data.substr(close + 2);
    } else {
        reason = "unknown data type";
        return std::nullopt;
    }
    auto bytes = parse_hex_bytes(body);
    if (!bytes) {
        reason = "bad hex bytes";
        return std::nullopt;
    }
    if (type == static_cast<uint32_t>(ValueType::string) || type == static_cast<uint32_t>(ValueType::expand_string))
        v.value = {type, utf16le_to_utf8(*bytes)};
    else
        v.value = {type, std::move(*bytes)};
    return v;
}

void append_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_utf16(std::string& out, uint32_t unit)
{
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
}

constexpr uint32_t kReplacement = 0xFFFD;

bool printable(std::string_view s)
{
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// `lead` followed by the bytes as "xx,xx,...", wrapped as an export wraps them.
std::vector<std::string> hex_lines(std::string lead, std::string_view bytes)
{
    std::vector<std::string> out;
    std::string cur = std::move(lead);
    for (size_t i = 0; i < bytes.size(); ++i) {
        char tok[4];
        std::snprintf(tok, sizeof tok, "%02x", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        std::string piece = tok;
        if (i + 1 < bytes.size())
            piece += ',';
        if (cur.size() + piece.size() + 1 > kHexLineWidth && cur.size() > 2) {
            out.push_back(cur + "\\");
            cur = "  ";
        }
        cur += piece;
    }
    out.push_back(cur);
    return out;
}

}  // namespace

std::string fold_key(std::string_view key) { return to_lower(join(components(key), 0)); }

std::string fold_name(std::string_view name) { return to_lower(name); }

std::string utf16le_to_utf8(std::string_view bytes, bool value)
{
    std::string out;
    const size_t units = bytes.size() / 2;
    auto unit_at = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
    };
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = unit_at(i);
        if (u == 0 && value)
            break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const uint32_t lo = unit_at(i + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    return out;
}

std::string utf8_to_utf16le(std::string_view text, bool value)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        uint32_t cp = kReplacement;
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else {
            const size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
            if (need != 0 && i + need <= text.size()) {
                uint32_t v = b & (0x7F >> need);
                bool ok = true;
                for (size_t k = 1; k < need; ++k) {
                    const auto c = static_cast<unsigned char>(text[i + k]);
                    ok = ok && (c & 0xC0) == 0x80;
                    v = (v << 6) | (c & 0x3F);
                }
                constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
                if (ok && v >= kMin[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    cp = v;
                    len = need;
                }
            }
        }
        if (cp >= 0x10000) {
            append_utf16(out, 0xD800 + ((cp - 0x10000) >> 10));
            append_utf16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            append_utf16(out, cp);
        }
        i += len;
    }
    if (value)
        append_utf16(out, 0);
    return out;
}

RegFile parse_reg(std::string_view text, Hive hive)
{
    RegFile f;
    f.final_newline = text.empty() || text.back() == '\n';
    while (!text.empty()) {
        const size_t cut = text.find('\n');
        f.lines.emplace_back(text.substr(0, cut));
        if (cut == std::string_view::npos)
            break;
        text.remove_prefix(cut + 1);
    }
    f.crlf = !f.lines.empty() && !f.lines[0].empty() && f.lines[0].back() == '\r';

    enum class Where { nowhere, ours, foreign, deleted, bad_key };
    Where where = Where::nowhere;
    std::string current;  // folded key of the section being read
    size_t section = 0;
    const size_t n = f.lines.size();
    auto skip = [&](size_t index, std::string reason) {
        ++f.bad_count;
        if (f.bad_lines.size() < RegFile::kMaxBadLines)
            f.bad_lines.push_back({index + 1, std::move(reason)});
    };

    size_t i = 0;
    bool no_header = false;
    for (; i < n; ++i) {
        std::string_view t = trim(f.lines[i]);
        if (i == 0 && t.starts_with(kUtf8Bom))
            t = trim(t.substr(kUtf8Bom.size()));
        if (t.empty() || t[0] == ';')
            continue;
        if (!f.header_seen) {
            if (t != kRegHeader) {
                skip(i, "not a registry file (\"" + std::string(kRegHeader) + "\" expected); the file is ignored");
                no_header = true;
                break;
            }
            f.header_seen = true;
            continue;
        }
        if (t[0] == '[') {
            if (t.size() < 2 || t.back() != ']') {
                skip(i, "bad key line, ']' missing; the values under it are ignored");
                where = Where::bad_key;
                continue;
            }
            std::string_view inner = t.substr(1, t.size() - 2);
            const bool remove = !inner.empty() && inner[0] == '-';
            if (remove)
                inner.remove_prefix(1);
            const SectionKey key = section_key(inner, hive);
            if (remove) {
                where = Where::deleted;
                if (!key.foreign) {
                    const std::string below = key.folded + "\\";
                    std::erase_if(f.keys, [&](const auto& kv) {
                        return key.folded.empty() || kv.first == key.folded || kv.first.starts_with(below);
                    });
                }
                continue;
            }
            section = f.sections.size();
            f.sections.push_back({i, i, {}});
            where = key.foreign ? Where::foreign : Where::ours;
            if (!key.foreign) {
                f.keys[key.folded].section = section;
                current = key.folded;
            }
            continue;
        }
        if (t[0] != '"' && t[0] != '@') {
            skip(i, "neither a key nor a value line");
            continue;
        }
        // Hex data continues on the next line after a final backslash.
        const size_t first = i;
        std::string logical(t);
        bool cut_short = false;
        while (!logical.empty() && logical.back() == '\\') {
            if (i + 1 >= n) {
                cut_short = true;
                break;
            }
            logical.pop_back();
            logical += trim(f.lines[++i]);
        }
        if (where == Where::bad_key)
            continue;  // said with its key line
        if (where == Where::nowhere) {
            skip(first, "value line before the first key");
            continue;
        }
        if (cut_short) {
            skip(first, "continuation at the end of the file");
            continue;
        }
        std::string reason;
        auto v = parse_value_line(logical, reason);
        if (!v) {
            skip(first, reason);
            continue;
        }
        if (where == Where::ours) {
            RegFile::Section& s = f.sections[section];
            const std::string name = fold_name(v->name);
            s.defs[name] = {first, i, v->name};
            s.last_content = i;
            auto& values = f.keys[current].values;
            if (v->remove)
                values.erase(name);
            else
                values[name] = std::move(v->value);
        }
    }
    f.valid_end = no_header ? i : n;
    return f;
}

bool has_key(const RegFile& file, const std::string& folded_key)
{
    if (folded_key.empty() || file.keys.count(folded_key) != 0)
        return true;
    const std::string below = folded_key + "\\";
    auto it = file.keys.lower_bound(below);
    return it != file.keys.end() && it->first.starts_with(below);
}

std::vector<std::string> render_value(std::string_view name, const RegValue& value)
{
    const std::string lead = (name.empty() ? std::string("@") : quote(name)) + "=";
    const auto type = static_cast<ValueType>(value.type);
    if (type == ValueType::string && printable(value.data))
        return {lead + quote(value.data)};
    if (type == ValueType::dword && value.data.size() == 4) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(value.data[static_cast<size_t>(i)]);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", v);
        return {lead + buf};
    }
    char head[24];
    if (type == ValueType::binary)
        std::snprintf(head, sizeof head, "hex:");
    else
        std::snprintf(head, sizeof head, "hex(%x):", value.type);
    const bool text = type == ValueType::string || type == ValueType::expand_string;
    const std::string bytes = text ? utf8_to_utf16le(value.data) : value.data;
    return hex_lines(lead + head, bytes);
}

std::string with_value(const RegFile& file, Hive hive, std::string_view key, std::string_view name,
                       const RegValue& value)
{
    std::vector<std::string> lines = file.lines;
    std::vector<std::string> add;
    const std::string folded = fold_key(key);
    const auto it = file.keys.find(folded);
    size_t at = 0;
    if (it != file.keys.end() && it->second.section) {
        const RegFile::Section& s = file.sections[*it->second.section];
        const auto def = s.defs.find(fold_name(name));
        if (def != s.defs.end()) {
            add = render_value(def->second.name, value);
            at = def->second.first;
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at),
                        lines.begin() + static_cast<std::ptrdiff_t>(def->second.last + 1));
        } else {
            add = render_value(name, value);
            at = s.last_content + 1;
        }
    } else {
        // A key that exists only as the parent of others gets a section of its own, placed where the
        // file is still read.
        const std::string root = hive == Hive::machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
        const std::string path = join(components(key), 0);
        add = render_value(name, value);
        std::vector<std::string> block;
        if (!file.header_seen)
            block.emplace_back(kRegHeader);
        block.emplace_back("");
        block.push_back("[" + root + (path.empty() ? "" : "\\" + path) + "]");
        block.insert(block.end(), add.begin(), add.end());
        if (file.valid_end < lines.size())
            block.emplace_back("");
        add = std::move(block);
        at = file.valid_end;
    }
    if (file.crlf) {
        for (std::string& l : add)
            l += '\r';
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
    std::string out;
    const size_t count = lines.size();
    for (size_t i = 0; i < count; ++i) {
        out += lines[i];
        if (i + 1 < count || file.final_newline)
            out += '\n';
    }
    return out;
}

}  // namespace platform::registry
