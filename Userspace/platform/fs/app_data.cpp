#include "platform/fs/app_data.h"

#include <cstdlib>
#include <string_view>

namespace platform::fs {

namespace {

std::optional<std::string_view> env(const char* name)
{
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return std::nullopt;
    return std::string_view(v);
}

}  // namespace

std::optional<std::string> local_app_data_folder()
{
    if (const auto v = env("LOCALAPPDATA"))
        return std::string(*v);
    // A relative XDG_STATE_HOME is invalid and ignored, as the base-directory rules say.
    if (const auto v = env("XDG_STATE_HOME"); v && v->front() == '/')
        return std::string(*v);
    if (const auto home = env("HOME"))
        return std::string(*home) + "/.local/state";
    return std::nullopt;
}

}  // namespace platform::fs
