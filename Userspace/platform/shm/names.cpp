#include "platform/shm/names.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/fs/folder_check.h"
#include "platform/last_error.h"

namespace platform::shm {

namespace {

constexpr size_t kMaxPosixName = 200;

bool valid_chars(std::string_view s)
{
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool valid_prefix(std::string_view p) { return p.size() <= kMaxNamePrefix && valid_chars(p); }

std::mutex g_prefix_lock;
std::string g_prefix;
bool g_prefix_read = false;

std::string prefix_locked()
{
    if (!g_prefix_read) {
        g_prefix_read = true;
        const char* env = std::getenv("KALVEX_SHM_PREFIX");
        if (env != nullptr && valid_prefix(env)) g_prefix = env;
    }
    return g_prefix;
}

}  // namespace

std::string name_prefix()
{
    std::lock_guard lock(g_prefix_lock);
    return prefix_locked();
}

bool set_name_prefix(std::string_view prefix)
{
    if (!valid_prefix(prefix)) return false;
    std::lock_guard lock(g_prefix_lock);
    g_prefix_read = true;
    g_prefix.assign(prefix);
    return true;
}

std::string object_folder(std::string* problem)
{
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    std::string why;
    if (env == nullptr || env[0] == '\0') {
        why = "XDG_RUNTIME_DIR is not set: the shared objects of vorndel and the tray program live in the "
              "user's runtime folder, which the login session sets up (log in as the user, not with su)";
    } else if (env[0] != '/') {
        why = std::string("XDG_RUNTIME_DIR (") + env + ") is not an absolute path";
    } else if (std::string p = fs::folder_problem(env, {::geteuid()}, 0077); !p.empty()) {
        why = p + " (XDG_RUNTIME_DIR)";
    } else {
        return env;
    }
    if (problem != nullptr)
        *problem = why;
    return {};
}

std::string object_path(std::string_view object_name)
{
    for (std::string_view ns : {std::string_view("Global\\"), std::string_view("Local\\")}) {
        if (object_name.substr(0, ns.size()) == ns) {
            object_name.remove_prefix(ns.size());
            break;
        }
    }
    if (object_name.empty() || object_name.size() > kMaxPosixName || !valid_chars(object_name)) {
        set_last_error(kErrInvalidParameter);
        return {};
    }
    std::string name = object_folder();
    if (name.empty()) {
        set_last_error(kErrPathNotFound);
        return {};
    }
    name += '/';
    name += name_prefix();
    name += object_name;
    name += '.';
    name += std::to_string(::geteuid());
    return name;
}

}  // namespace platform::shm
