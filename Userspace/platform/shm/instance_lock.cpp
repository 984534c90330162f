#include "platform/shm/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include "platform/last_error.h"
#include "platform/shm/names.h"
#include "platform/shm/open_retry.h"

namespace platform::shm {

namespace {

using detail::UniqueFd;

// Open-file-description locks: owned by the descriptor, not the process, so that another look at
// the same object from the holder's own process never drops the holder's lock.
flock whole_file(short type)
{
    flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

bool own_private_object(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

pid_t noted_holder(int fd)
{
    char buf[24] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    pid_t pid = 0;
    if (n > 0) std::from_chars(buf, buf + n, pid);
    return pid;
}

// True when the name stands for the object open at fd: a holder that released the lock between
// our open and our lock took the name, and the object we locked then guards nothing.
bool name_is_object(const std::string& pname, int fd)
{
    UniqueFd named(open_object(pname, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    struct stat by_name {};
    struct stat by_fd {};
    return named.valid() && ::fstat(named.get(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

// A released holder's object goes only this often in a row under one taker's feet.
constexpr int kTakeAttempts = 8;

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::move(other.fd_)), posix_name_(std::exchange(other.posix_name_, {}))
{
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        posix_name_ = std::exchange(other.posix_name_, {});
    }
    return *this;
}

void InstanceLock::release()
{
    // Under the lock nobody else removes the name, so it is still ours when it stands for our object.
    if (fd_.valid() && !posix_name_.empty() && name_is_object(posix_name_, fd_.get()))
        ::unlink(posix_name_.c_str());
    posix_name_.clear();
    fd_.reset();
}

bool take_instance_lock(std::string_view name, InstanceLock& lock, pid_t* holder)
{
    if (holder != nullptr) *holder = 0;
    const std::string pname = object_path(name);
    if (pname.empty())
        return false;
    for (int attempt = 0;; ++attempt) {
        UniqueFd fd(open_object(pname, O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.valid()) {
            set_last_error(errno == EACCES || errno == EPERM ? kErrAccessDenied : kErrInvalidParameter);
            return false;
        }
        if (!own_private_object(fd.get())) {
            set_last_error(kErrAccessDenied);
            return false;
        }
        flock fl = whole_file(F_WRLCK);
        int rc;
        do {
            rc = ::fcntl(fd.get(), F_OFD_SETLK, &fl);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            if (errno == EAGAIN || errno == EACCES) {
                if (holder != nullptr) *holder = noted_holder(fd.get());
                set_last_error(kErrAlreadyExists);
            } else {
                set_last_error(kErrInvalidParameter);
            }
            return false;
        }
        if (!name_is_object(pname, fd.get())) {
            if (attempt + 1 < kTakeAttempts) continue;
            set_last_error(kErrAlreadyExists);
            return false;
        }
        std::string pid = std::to_string(::getpid());
        pid += '\n';
        if (::ftruncate(fd.get(), 0) != 0 ||
            ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            // The note is only for messages; the lock itself holds.
        }
        lock.release();
        lock.fd_ = std::move(fd);
        lock.posix_name_ = pname;
        set_last_error(kErrSuccess);
        return true;
    }
}

LockState instance_lock_state(std::string_view name)
{
    const std::string pname = object_path(name);
    if (pname.empty()) return LockState::kMissing;
    UniqueFd fd(open_object(pname, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd.valid() || !own_private_object(fd.get())) return LockState::kMissing;
    flock fl = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return LockState::kMissing;
    return fl.l_type != F_UNLCK ? LockState::kHeld : LockState::kFree;
}

}  // namespace platform::shm
