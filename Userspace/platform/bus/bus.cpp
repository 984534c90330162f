/*
 * Chooses the bus backend for the process and passes device listing and opening on to it. An
 * installed backend wins over the KALVEX_BUS setting, which is read anew on each call; a backend
 * built from it is not kept here. bus_setting_problem parses the setting on its own and tests the
 * socket step by step, so a change to the address form has to be made there too.
 */
#include "platform/bus/bus.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/bus/unix_bus.h"
#include "platform/bus/unix_bus_protocol.h"
#include "platform/last_error.h"

namespace platform::bus {

namespace {

// Guards g_installed_backend. Callers get their own shared_ptr, so replacing the backend does not
// destroy one still in use.
std::mutex g_backend_lock;
std::shared_ptr<BusBackend> g_installed_backend;

}  // namespace

std::shared_ptr<BusBackend> backend_for_spec(std::string_view spec)
{
    constexpr std::string_view kUnix = "unix:";
    // A bare "unix:" names no path and counts as an unknown form.
    if (spec.starts_with(kUnix) && spec.size() > kUnix.size())
        return make_unix_bus_backend({std::string(spec.substr(kUnix.size()))});
    return nullptr;
}

std::shared_ptr<BusBackend> bus_backend()
{
    {
        std::lock_guard lock(g_backend_lock);
        if (g_installed_backend)
            return g_installed_backend;
    }
    const char* spec = std::getenv("KALVEX_BUS");
    // Unset: the bus service kalvex-vbusd at its own socket.
    std::shared_ptr<BusBackend> backend =
        backend_for_spec(spec != nullptr ? std::string(spec) : std::string("unix:") + kDefaultBusSocket);
    // Set here because backend_for_spec itself sets no error for an unknown form.
    if (!backend)
        set_last_error(kErrFileNotFound);
    return backend;
}

void set_bus_backend(std::shared_ptr<BusBackend> backend)
{
    std::lock_guard lock(g_backend_lock);
    // If this was the last owner of the previous backend, its destructor runs with the lock held,
    // so it must not call back into bus_backend.
    g_installed_backend = std::move(backend);
}

std::string bus_setting_problem()
{
    {
        std::lock_guard lock(g_backend_lock);
        if (g_installed_backend)
            return {};
    }
    constexpr std::string_view kUnix = "unix:";
    const std::string should = std::string("it should be unix:PATH of the bus service's socket (kalvex-vbusd; default unix:") +
                               kDefaultBusSocket + ")";
    const char* spec = std::getenv("KALVEX_BUS");
    const bool set = spec != nullptr && spec[0] != '\0';
    std::string path = kDefaultBusSocket;
    if (set) {
        const std::string_view v(spec);
        if (!v.starts_with(kUnix) || v.size() == kUnix.size())
            return std::string("KALVEX_BUS=") + spec + " is not a bus address; " + should;
        path = std::string(v.substr(kUnix.size()));
    }
    // "KALVEX_BUS=unix:P names P, which ..." or "KALVEX_BUS is not set and the default socket P ...".
    const auto about = [&](const std::string& predicate, const std::string& advice) {
        return (set ? std::string("KALVEX_BUS=") + spec + " names " + path + ", which "
                    : "KALVEX_BUS is not set and the default socket " + path + " ") +
               predicate + "; " + advice;
    };
    const std::string running = "is the bus service kalvex-vbusd running?";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, as building the strings below may change errno.
        const int e = errno;
        return about(e == ENOENT ? std::string("does not exist") : "cannot be reached (" + std::string(std::strerror(e)) + ")",
                     running + (set ? " " + should : std::string(" KALVEX_BUS=unix:PATH names another socket")));
    }
    if (!S_ISSOCK(st.st_mode))
        return about("is not a socket", should);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its closing NUL, which the copy below includes: with a sun_path
    // of 108 bytes, 107 characters still fit.
    if (path.size() >= sizeof addr.sun_path)
        return about("is too long a path for a socket", should);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket file can outlive its service, so only a connection shows that someone listens.
    // Non-blocking makes a full backlog give EAGAIN at once instead of holding the caller.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {};
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    // Taken before close, which may overwrite errno.
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    if (err == 0 || err == EAGAIN)
        return {};  // a service answers (a busy one too)
    if (err == EACCES || err == EPERM)
        return about("this user may not reach (" + std::string(std::strerror(err)) + ")",
                     "the user must be in the socket's group (kalvex)");
    // A refused connection ends here, for example when the socket file is left over from a service
    // that has ended.
    return about("no bus service answers at (" + std::string(std::strerror(err)) + ")", running);
}

std::optional<std::vector<BusDeviceInfo>> list_bus_devices(std::string_view interface_class)
{
    // This reference keeps the backend alive through the call even if another one is installed
    // meanwhile. On null, bus_backend has already set the error for an unknown form.
    const std::shared_ptr<BusBackend> backend = bus_backend();
    if (!backend)
        return std::nullopt;
    return backend->list_devices(interface_class);
}

std::unique_ptr<BusDevice> open_bus_device(std::string_view interface_path)
{
    const std::shared_ptr<BusBackend> backend = bus_backend();
    if (!backend)
        return nullptr;
    return backend->open(interface_path);
}

}  // namespace platform::bus
