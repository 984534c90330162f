#include "platform/registry/registry.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/log/log.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/user_dirs.h"

namespace platform::registry {

namespace {

// A hive is a small text file; anything bigger is not one.
constexpr size_t kMaxHiveBytes = 1u << 20;
constexpr size_t kMaxValueBytes = 64u * 1024u;

constexpr const char* kMachineDefault = "/etc/kalvex/machine.reg";

std::mutex g_mutex;
// Problems already reported about the hive files, so that every read of a broken file does not repeat
// them; a few at most (both hives), forgotten wholesale should they pile up.
std::set<std::string> g_reported;
constexpr size_t kMaxReported = 32;

uint32_t fail(uint32_t code)
{
    set_last_error(code);
    return code;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

void report_once(const std::string& what, const std::string& key)
{
    if (g_reported.count(key) != 0 || LOG_LEVEL.load() < DUVO_DBG_ERR)
        return;  // already said, or nobody listens yet (the next read says it)
    if (g_reported.size() >= kMaxReported)
        g_reported.clear();
    g_reported.insert(key);
    DUVO_ERR("%s", what.c_str());
}

uint32_t code_for_errno(int e)
{
    switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
        return kErrAccessDenied;
    case ENOENT:
    case ENOTDIR:
        return kErrFileNotFound;
    default:
        return kErrInvalidData;
    }
}

constexpr std::string_view kUtf16Bom = "\xFF\xFE";

struct Hivefile {
    std::string path;
    std::string text;   // as UTF-8
    bool wide = false;  // the file is UTF-16LE with its mark, as an export on Windows writes it
    bool exact = true;  // the UTF-8 form converts back to the very same bytes
    struct stat st {};
};

// The bytes to store for `text` in the file's own encoding.
std::string encode(const Hivefile& h, std::string_view text)
{
    return h.wide ? std::string(kUtf16Bom) + utf8_to_utf16le(text, false) : std::string(text);
}

uint32_t read_hive(Hive hive, Hivefile& h)
{
    h.path = hive_path(hive);
    if (h.path.empty())
        return kErrFileNotFound;
    const int fd = open(h.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e != ENOENT && e != ENOTDIR)
            report_once("Registry file " + h.path + " cannot be read: " + errno_text(e), h.path + ":open");
        return code_for_errno(e);
    }
    uint32_t res = kErrSuccess;
    if (fstat(fd, &h.st) != 0 || !S_ISREG(h.st.st_mode)) {
        report_once("Registry file " + h.path + " is not a regular file", h.path + ":type");
        res = kErrInvalidData;
    } else if (static_cast<uint64_t>(h.st.st_size) > kMaxHiveBytes) {
        report_once("Registry file " + h.path + " is larger than " + std::to_string(kMaxHiveBytes) +
                        " bytes; it is not read",
                    h.path + ":size");
        res = kErrInvalidData;
    } else {
        char buf[16384];
        while (h.text.size() <= kMaxHiveBytes) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                res = code_for_errno(errno);
                break;
            }
            if (n == 0)
                break;
            h.text.append(buf, static_cast<size_t>(n));
        }
        if (h.text.size() > kMaxHiveBytes)
            res = kErrInvalidData;
    }
    close(fd);
    if (res == kErrSuccess && std::string_view(h.text).starts_with(kUtf16Bom)) {
        const std::string raw = std::move(h.text);
        h.wide = true;
        h.text = utf16le_to_utf8(std::string_view(raw).substr(kUtf16Bom.size()), false);
        h.exact = encode(h, h.text) == raw;
    }
    return res;
}

RegFile parse_hive(Hive hive, const Hivefile& h)
{
    RegFile f = parse_reg(h.text, hive);
    if (f.bad_count == 0 || LOG_LEVEL.load() < DUVO_DBG_ERR)
        return f;  // nothing wrong, or nobody listens yet (the next read says it)
    // A person's typo: each bad line is said once for this text of the file.
    const std::string once = h.path + ":bad:" + std::to_string(std::hash<std::string>{}(h.text));
    if (g_reported.count(once) != 0)
        return f;
    if (g_reported.size() >= kMaxReported)
        g_reported.clear();
    g_reported.insert(once);
    for (const RegFile::BadLine& bad : f.bad_lines) {
        DUVO_TELL("Registry file %s: line %zu does not parse (%s); the line is ignored", h.path.c_str(), bad.line,
                  bad.reason.c_str());
    }
    if (f.bad_count > f.bad_lines.size()) {
        DUVO_TELL("Registry file %s: %zu more lines do not parse and are ignored", h.path.c_str(),
                  f.bad_count - f.bad_lines.size());
    }
    return f;
}

// Windows-style %NAME% and shell-style ${NAME}; a variable that is not set stays as written.
std::string expand_environment(std::string_view s)
{
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        size_t name_at = 0, end = std::string_view::npos;
        if (s[i] == '%') {
            name_at = i + 1;
            end = s.find('%', name_at);
        } else if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
            name_at = i + 2;
            end = s.find('}', name_at);
        }
        if (end == std::string_view::npos || end == name_at) {
            out += s[i++];
            continue;
        }
        const std::string name(s.substr(name_at, end - name_at));
        const char* v = name.find('=') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
        if (v != nullptr)
            out += v;
        else
            out += s.substr(i, end + 1 - i);
        i = end + 1;
    }
    return out;
}

// Finds a value; called with the lock held. `path` names the hive's file.
uint32_t lookup(Hive hive, std::string_view key, std::string_view name, RegValue& out, std::string& path)
{
    Hivefile h;
    const uint32_t res = read_hive(hive, h);
    path = h.path;
    if (res != kErrSuccess)
        return res;
    const RegFile f = parse_hive(hive, h);
    const auto k = f.keys.find(fold_key(key));
    if (k == f.keys.end())
        return kErrFileNotFound;
    const auto v = k->second.values.find(fold_name(name));
    if (v == k->second.values.end())
        return kErrFileNotFound;
    out = v->second;
    return kErrSuccess;
}

bool accepted(uint32_t type, uint32_t accept)
{
    switch (static_cast<ValueType>(type)) {
    case ValueType::string:
        return (accept & kAcceptString) != 0;
    case ValueType::expand_string:
        // Read expanded, it is a plain string to the caller.
        return (accept & (kAcceptExpandString | kAcceptString)) != 0;
    case ValueType::binary:
        return (accept & kAcceptBinary) != 0;
    case ValueType::dword:
        return (accept & kAcceptDword) != 0;
    default:
        return (accept & kAcceptAny) == kAcceptAny;
    }
}

// How a type is written in the file, for the person who edits it.
std::string type_text(uint32_t type)
{
    switch (static_cast<ValueType>(type)) {
    case ValueType::string:
        return "a string (\"...\")";
    case ValueType::expand_string:
        return "an expandable string (hex(2):)";
    case ValueType::binary:
        return "binary (hex:)";
    case ValueType::dword:
        return "a dword (dword:)";
    default:
        return std::string("of type ").append(std::to_string(type)).append(" (hex(").append(std::to_string(type)).append("):)");
    }
}

std::string accepted_text(uint32_t accept)
{
    std::string out;
    const auto add = [&out](uint32_t bit, const char* text, uint32_t mask) {
        if ((mask & bit) == 0)
            return;
        out += out.empty() ? "" : " or ";
        out += text;
    };
    add(kAcceptString, "a string (\"...\")", accept);
    add(kAcceptExpandString, "an expandable string (hex(2):)", accept & ~kAcceptString);
    add(kAcceptBinary, "binary (hex:)", accept);
    add(kAcceptDword, "a dword (dword:)", accept);
    return out;
}

// A value that the file holds in a form the program cannot use: said once per value and form.
void tell_wrong_type(const std::string& path, std::string_view key, std::string_view name, const RegValue& v,
                     const std::string& expected)
{
    const std::string found = v.type == static_cast<uint32_t>(ValueType::binary) && expected.find("dword") != std::string::npos
                                  ? type_text(v.type) + " of " + std::to_string(v.data.size()) + " bytes"
                                  : type_text(v.type);
    const std::string once = path + ":" + fold_key(key) + ":" + fold_name(name) + ":" + found;
    if (g_reported.count(once) != 0)
        return;
    if (g_reported.size() >= kMaxReported)
        g_reported.clear();
    g_reported.insert(once);
    DUVO_TELL("Registry file %s: value \"%.*s\" in [%.*s] is %s; %s is expected", path.c_str(),
              static_cast<int>(name.size()), name.data(), static_cast<int>(key.size()), key.data(), found.c_str(),
              expected.c_str());
}

uint32_t replace_file(Hive hive, const Hivefile& h, const std::string& text)
{
    char real[PATH_MAX];
    if (realpath(h.path.c_str(), real) == nullptr)
        return code_for_errno(errno);
    if (access(real, W_OK) != 0) {
        const int e = errno;
        DUVO_ERR("Registry file %s cannot be written: %s", real, errno_text(e).c_str());
        return code_for_errno(e);
    }
    const std::string path = real;
    const size_t slash = path.rfind('/');
    const std::string tmp_pattern = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    std::string tmp = tmp_pattern;
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        DUVO_ERR("Registry file %s: no temporary file beside it: %s", real, errno_text(e).c_str());
        return code_for_errno(e) == kErrAccessDenied ? kErrAccessDenied : kErrInvalidData;
    }
    int err = 0;
    size_t done = 0;
    while (done < text.size() && err == 0) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        else
            done += static_cast<size_t>(n);
    }
    const mode_t mode = hive == Hive::user ? 0600 : (h.st.st_mode & 07777);
    if (err == 0 && fchmod(fd, mode) != 0)
        err = errno;
    if (err == 0 && geteuid() == 0 && (h.st.st_uid != 0 || h.st.st_gid != 0)) {
        // Root editing someone else's file keeps its owner.
        if (fchown(fd, h.st.st_uid, h.st.st_gid) != 0)
            err = errno;
    }
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    close(fd);
    if (err == 0 && rename(tmp.c_str(), real) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        DUVO_ERR("Registry file %s could not be replaced: %s", real, errno_text(err).c_str());
        return code_for_errno(err) == kErrAccessDenied ? kErrAccessDenied : kErrInvalidData;
    }
    const int dfd = open(path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return kErrSuccess;
}

}  // namespace

std::string hive_path(Hive hive)
{
    if (hive == Hive::machine) {
        const char* p = std::getenv("KALVEX_MACHINE_REGISTRY");
        return (p != nullptr && p[0] != '\0') ? p : kMachineDefault;
    }
    const char* p = std::getenv("KALVEX_USER_REGISTRY");
    if (p != nullptr && p[0] != '\0')
        return p;
    const std::string dir = user_config_dir();
    return dir.empty() ? std::string() : dir + "/user.reg";
}

std::string hive_file_problem(Hive hive)
{
    const std::string what = hive == Hive::machine ? "Machine settings file " : "User settings file ";
    const std::string path = hive_path(hive);
    if (path.empty())
        return what + "has no place: neither XDG_CONFIG_HOME nor HOME is set";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return what + path + (e == ENOENT ? std::string(" does not exist") : " cannot be read: " + errno_text(e));
    }
    char byte;
    const ssize_t n = read(fd, &byte, 1);
    const int e = errno;
    close(fd);
    return n < 0 ? what + path + " cannot be read: " + errno_text(e) : std::string();
}

uint32_t get_value(Hive hive, std::string_view key, std::string_view name, uint32_t accept,
                   std::span<std::byte> out, uint32_t* size, ValueType* type)
{
    if (size == nullptr)
        return fail(kErrInvalidParameter);
    RegValue v;
    {
        std::lock_guard lock(g_mutex);
        std::string path;
        const uint32_t res = lookup(hive, key, name, v, path);
        if (res != kErrSuccess)
            return fail(res);
        if (!accepted(v.type, accept)) {
            tell_wrong_type(path, key, name, v, accepted_text(accept));
            return fail(kErrUnsupportedType);
        }
    }
    std::string payload;
    switch (static_cast<ValueType>(v.type)) {
    case ValueType::string:
        payload = v.data.substr(0, v.data.find('\0'));
        payload += '\0';
        break;
    case ValueType::expand_string:
        payload = expand_environment(v.data.substr(0, v.data.find('\0')));
        payload += '\0';
        break;
    default:
        payload = std::move(v.data);
        break;
    }
    if (payload.size() > out.size()) {
        *size = static_cast<uint32_t>(payload.size());
        return fail(kErrMoreData);
    }
    if (!payload.empty())  // an empty value meets an empty output, whose data may be null
        std::memcpy(out.data(), payload.data(), payload.size());
    *size = static_cast<uint32_t>(payload.size());
    if (type != nullptr)
        *type = static_cast<ValueType>(v.type);
    return kErrSuccess;
}

uint32_t get_dword(Hive hive, std::string_view key, std::string_view name, uint32_t* value)
{
    if (value == nullptr)
        return fail(kErrInvalidParameter);
    RegValue v;
    {
        std::lock_guard lock(g_mutex);
        std::string path;
        const uint32_t res = lookup(hive, key, name, v, path);
        if (res != kErrSuccess)
            return fail(res);
        const bool number = v.type == static_cast<uint32_t>(ValueType::dword) || v.type == static_cast<uint32_t>(ValueType::binary);
        if (!number || v.data.size() != 4)
            tell_wrong_type(path, key, name, v, "a dword (dword:)");
        if (!number)
            return fail(kErrUnsupportedType);
    }
    if (v.data.size() != 4)
        return fail(kErrInvalidData);
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i)
        n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
    *value = n;
    return kErrSuccess;
}

uint32_t open_key(Hive hive, std::string_view key)
{
    std::lock_guard lock(g_mutex);
    Hivefile h;
    const uint32_t res = read_hive(hive, h);
    if (res != kErrSuccess)
        return fail(res);
    if (!has_key(parse_hive(hive, h), fold_key(key)))
        return fail(kErrFileNotFound);
    return kErrSuccess;
}

uint32_t set_value(Hive hive, std::string_view key, std::string_view name, ValueType type,
                   std::span<const std::byte> data)
{
    if (data.size() > kMaxValueBytes)
        return fail(kErrInvalidParameter);
    RegValue v{static_cast<uint32_t>(type), std::string(reinterpret_cast<const char*>(data.data()), data.size())};
    if (type == ValueType::string || type == ValueType::expand_string)
        v.data.resize(std::min(v.data.size(), v.data.find('\0')));
    else if (type == ValueType::dword && data.size() != 4)
        return fail(kErrInvalidParameter);

    std::lock_guard lock(g_mutex);
    Hivefile h;
    const uint32_t res = read_hive(hive, h);
    if (res != kErrSuccess)
        return fail(res);
    const RegFile f = parse_hive(hive, h);
    if (!has_key(f, fold_key(key)))
        return fail(kErrFileNotFound);
    const std::string text = with_value(f, hive, key, name, v);
    if (text == h.text) {
        if (hive == Hive::user && (h.st.st_mode & 07777) != 0600)
            chmod(h.path.c_str(), 0600);
        return kErrSuccess;
    }
    if (!h.exact) {
        // Rewriting would change bytes the file holds (a broken UTF-16 sequence).
        report_once("Registry file " + h.path + " is not valid UTF-16; it is not rewritten", h.path + ":utf16");
        return fail(kErrInvalidData);
    }
    const std::string bytes = encode(h, text);
    if (bytes.size() > kMaxHiveBytes)
        return fail(kErrInvalidData);
    const uint32_t written = replace_file(hive, h, bytes);
    return written == kErrSuccess ? kErrSuccess : fail(written);
}

}  // namespace platform::registry
