#include "platform/session/session_events.h"

#include <cstdlib>

namespace platform::session {

namespace {

constexpr std::string_view kSessionPathPrefix = "/org/freedesktop/login1/session/";

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string session_object_path(std::string_view session_id)
{
    if (session_id.empty())
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string path(kSessionPathPrefix);
    for (size_t i = 0; i < session_id.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(session_id[i]);
        if (is_alnum(static_cast<char>(c)) && !(i == 0 && c >= '0' && c <= '9')) {
            path.push_back(static_cast<char>(c));
        } else {
            path.push_back('_');
            path.push_back(kHex[c >> 4]);
            path.push_back(kHex[c & 0xF]);
        }
    }
    return path;
}

std::string own_session_id()
{
    const char* id = std::getenv("XDG_SESSION_ID");
    return id != nullptr ? std::string(id) : std::string();
}

}  // namespace platform::session
