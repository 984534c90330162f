#include "shell/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/last_error.h"
#include "shell/main_window.h"

namespace {

constexpr char kFallbackFolder[] = "/run/kalvex";
constexpr uint32_t kErrGenFailure = 31;  // a device or file error of no better number

// The descriptor that holds the lock until the clean-up is over.
std::atomic<int> s_claim{-1};

uint32_t error_of(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return platform::kErrAccessDenied;
    case ENOENT:
    case ENOTDIR:
        return platform::kErrPathNotFound;
    default:
        return kErrGenFailure;
    }
}

void close_fd(int fd)
{
    if (fd >= 0)
        ::close(fd);  // the lock goes with the last descriptor; never retried on EINTR
}

}  // namespace

std::string instance_guard_folder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return runtime;
    return kFallbackFolder;
}

std::string instance_guard_path(std::string_view folder, std::string_view name)
{
    for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    std::string file(name);
    for (char& c : file)
        if (c == '\\' || c == '/')
            c = '_';
    return std::string(folder) + "/" + file + ".lock";
}

instance_guard_result take_instance_guard(std::string_view name)
{
    const std::string folder = instance_guard_folder();
    if (folder == kFallbackFolder && ::mkdir(kFallbackFolder, 0755) != 0 && errno != EEXIST) {
        platform::set_last_error(error_of(errno));
        return instance_guard_result::failed;
    }
    const std::string path = instance_guard_path(folder, name);
    // Readable and writable by this user alone; a link planted under the name is not followed.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        platform::set_last_error(error_of(errno));
        return instance_guard_result::failed;
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int err = errno;
        close_fd(fd);
        if (err == EWOULDBLOCK) {
            platform::set_last_error(platform::kErrAlreadyExists);
            return instance_guard_result::already_running;
        }
        platform::set_last_error(error_of(err));
        return instance_guard_result::failed;
    }
    // A second descriptor of the same open file: closing it leaves the lock with the claim.
    const int handle = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (handle < 0) {
        platform::set_last_error(error_of(errno));
        close_fd(fd);
        return instance_guard_result::failed;
    }
    close_fd(s_claim.exchange(fd));
    close_instance_guard();
    hMutexOneInstance = handle;
    platform::set_last_error(platform::kErrSuccess);
    return instance_guard_result::acquired;
}

void release_instance_guard()
{
    close_instance_guard();
    close_fd(s_claim.exchange(-1));
}
