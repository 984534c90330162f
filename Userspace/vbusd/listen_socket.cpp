#include "vbusd/listen_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bus/packet_socket.h"
#include "platform/fs/folder_check.h"

namespace vbusd {

using platform::detail::UniqueFd;

namespace {

std::string cause(const std::string& what, const std::string& path, int err)
{
    return what + " " + path + ": " + std::strerror(err);
}

// The folder of the socket, open; made when missing.
UniqueFd open_folder(const std::string& folder, gid_t group, std::string& problem)
{
    const bool made = ::mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        problem = cause("cannot make the folder", folder, errno);
        return {};
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        // A link where the folder should be reads as ELOOP or ENOTDIR: the check names it.
        problem = platform::fs::folder_problem(folder, {::geteuid()}, 0022);
        if (problem.empty())
            problem = cause("cannot open the folder", folder, errno);
        return {};
    }
    // Made here: as the package makes it, the group's to reach the socket and no one else's.
    if (made && (::fchown(dir.get(), static_cast<uid_t>(-1), group) != 0 || ::fchmod(dir.get(), 0750) != 0)) {
        problem = cause("cannot give the group its access to the folder", folder, errno);
        return {};
    }
    problem = platform::fs::folder_problem_fd(dir.get(), folder, {::geteuid()}, 0022);
    if (!problem.empty())
        return {};
    return dir;
}

}  // namespace

listening_socket inherited_socket(std::string& problem)
{
    problem.clear();
    const int n = ::sd_listen_fds(1);
    if (n == 0)
        return {};
    if (n != 1) {
        problem = n < 0 ? std::string("the service manager's sockets cannot be read: ") + std::strerror(-n)
                        : "the service manager passed " + std::to_string(n) + " sockets; the service takes one";
        return {};
    }
    const int fd = SD_LISTEN_FDS_START;
    if (::sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) <= 0) {
        problem = "the service manager's socket is not a listening Unix SOCK_SEQPACKET socket";
        return {};
    }
    // Passed blocking and inheritable: the loop accepts until none waits, and modprobe needs none of it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return {UniqueFd(fd), true};
}

listening_socket bind_socket(const std::string& path, gid_t group, std::string& problem)
{
    problem.clear();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
        problem = "the socket " + path + " must be an absolute path below a folder";
        return {};
    }
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const UniqueFd dir = open_folder(folder, group, problem);
    if (!dir.valid())
        return {};
    // Nobody else writes to the folder, so the name stays ours from the bind to the chown. Born 0660:
    // no chmod afterwards, and the chown never follows a link.
    const mode_t old_mask = ::umask(0117);
    listening_socket s{platform::bus::packet_listen(path), false};
    const int listen_err = errno;
    ::umask(old_mask);
    if (!s.fd.valid()) {
        problem = cause("cannot listen at", path, listen_err);
        return {};
    }
    struct stat st{};
    if (::fchownat(dir.get(), name.c_str(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        problem = cause("cannot give the group its access to", path, errno);
        return {};
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || st.st_gid != group || (st.st_mode & 0777) != 0660) {
        problem = "the socket " + path + " changed under the service";
        return {};
    }
    return s;
}

size_t refuse_waiting(int fd)
{
    // Bounded: members connecting all the while must not keep the service from ending.
    constexpr size_t kMostRefused = 1024;
    size_t refused = 0;
    while (refused < kMostRefused && platform::bus::packet_accept(fd).valid())
        ++refused;
    return refused;
}

}  // namespace vbusd
