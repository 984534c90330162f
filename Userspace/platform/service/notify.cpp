#include "platform/service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/last_error.h"
#include "platform/sync/unique_fd.h"

namespace platform::service {

namespace {

constexpr size_t kMaxStateSize = 4096;

}  // namespace

std::string notify_socket_address()
{
    const char* env = std::getenv("NOTIFY_SOCKET");
    return env != nullptr ? std::string(env) : std::string();
}

bool notify_service_manager(std::string_view state)
{
    const std::string address = notify_socket_address();
    if (address.empty()) {
        set_last_error(kErrFileNotFound);
        return false;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Paths and abstract names only; the abstract name's leading '@' stands for a zero byte.
    if ((address[0] != '/' && address[0] != '@') || address.size() > sizeof sa.sun_path ||
        state.empty() || state.size() > kMaxStateSize) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (address[0] == '@') sa.sun_path[0] = '\0';
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                                 (address[0] == '/' && address.size() < sizeof sa.sun_path ? 1 : 0));

    detail::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        set_last_error(kErrNotEnoughMemory);
        return false;
    }
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), len);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(state.size())) {
        set_last_error(errno == EACCES || errno == EPERM ? kErrAccessDenied : kErrFileNotFound);
        return false;
    }
    set_last_error(kErrSuccess);
    return true;
}

}  // namespace platform::service
