#include "platform/fs/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::fs {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset()
{
    // No retry on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

namespace {

int open_retrying(const std::string& path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool is_directory(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

OpenResult open_or_create_for_write(const std::string& path)
{
    OpenResult r;
    r.fd = UniqueFd(open_retrying(path, O_WRONLY | O_CREAT, 0600));
    if (!r.fd)
        r.error = errno;
    return r;
}

bool can_open_for_reading(const std::string& path)
{
    const UniqueFd fd(open_retrying(path, O_RDONLY, 0));
    return static_cast<bool>(fd);
}

std::optional<uint64_t> file_size(const UniqueFd& fd)
{
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size < 0)
        return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

int create_directory(const std::string& path)
{
    return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
}

int create_directories(const std::string& path)
{
    if (path.empty())
        return ENOENT;
    if (is_directory(path))
        return 0;
    // Make the parent first; a path of one component has only the root or the working folder above it.
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return 0;  // "/" itself
    const size_t slash = path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
        if (const int e = create_directories(path.substr(0, slash)); e != 0)
            return e;
    }
    const int e = create_directory(path);
    if (e == EEXIST)
        return is_directory(path) ? 0 : ENOTDIR;
    return e;
}

int remove_file(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int rename_file(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace platform::fs
