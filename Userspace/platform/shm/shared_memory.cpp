/*
 * Creates, maps and removes named shared-memory objects at the path object_path() gives for a
 * name. Creating replaces any object already there, sizes and maps the new one, lets init fill it,
 * and sets its group and mode last; opening checks the object before mapping it. Both return a
 * move-only SharedMemory that unmaps on close, and the creator's handle also keeps the path,
 * device and inode by which it recognises its own name. Failures return an empty handle, with the
 * code in last_error() and the stage in failed_at.
 */
#include "platform/shm/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/last_error.h"
#include "platform/shm/names.h"
#include "platform/shm/open_retry.h"
#include "platform/sync/unique_fd.h"

namespace platform::shm {

namespace {

using detail::UniqueFd;

// 1 MiB (1048576 bytes); create and open both refuse 0 and anything above this.
constexpr size_t kMaxObjectSize = 1u << 20;

// Codes without a case become kErrInvalidParameter, for example the ELOOP that O_NOFOLLOW gives
// when the path is a symbolic link.
uint32_t error_from_errno(int e)
{
    switch (e) {
    case ENOENT:
        return kErrFileNotFound;
    case EACCES:
    case EPERM:
        return kErrAccessDenied;
    case EEXIST:
        return kErrAlreadyExists;
    case ENOMEM:
    case ENOSPC:
        return kErrNotEnoughMemory;
    default:
        return kErrInvalidParameter;
    }
}

void fail(FailedAt* failed_at, FailedAt where, uint32_t code)
{
    if (failed_at != nullptr) *failed_at = where;
    set_last_error(code);
}

}  // namespace

// Retries when a signal interrupts the call. Returns -1 with errno set on failure; otherwise the
// caller owns the descriptor.
int open_object(const std::string& path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      unlink_name_(std::move(other.unlink_name_)),
      dev_(other.dev_),
      ino_(other.ino_)
{
    // A moved-from string may still hold text, and a name left here would let other's close()
    // remove the object this handle now owns.
    other.unlink_name_.clear();
}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept
{
    if (this != &other) {
        close();
        addr_ = std::exchange(other.addr_, nullptr);
        size_ = std::exchange(other.size_, 0);
        unlink_name_ = std::move(other.unlink_name_);
        dev_ = other.dev_;
        ino_ = other.ino_;
        other.unlink_name_.clear();
    }
    return *this;
}

void SharedMemory::close()
{
    if (addr_ != nullptr) ::munmap(addr_, size_);
    addr_ = nullptr;
    size_ = 0;
    if (!unlink_name_.empty()) {
        // Only our own object: a name that now stands for another one is left to its maker.
        UniqueFd fd(open_object(unlink_name_, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
        struct stat st {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
            ::unlink(unlink_name_.c_str());
    }
    unlink_name_.clear();
}

SharedMemory create_shared_memory(std::string_view name, size_t size, const ObjectAccess& access,
                                  const std::function<bool(std::span<uint8_t>)>& init, FailedAt* failed_at)
{
    if (failed_at != nullptr) *failed_at = FailedAt::kNone;
    const std::string pname = object_path(name);
    if (pname.empty()) {
        fail(failed_at, FailedAt::kObject, last_error());
        return {};
    }
    if (size == 0 || size > kMaxObjectSize) {
        fail(failed_at, FailedAt::kObject, kErrInvalidParameter);
        return {};
    }
    // A stale object (a service that died) is replaced, never reused: its contents are unknown.
    if (::unlink(pname.c_str()) != 0 && errno != ENOENT) {
        fail(failed_at, FailedAt::kObject, error_from_errno(errno));
        return {};
    }
    // O_EXCL refuses an object that another process made since the unlink; that ends in
    // kErrAlreadyExists.
    UniqueFd fd(open_object(pname, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        fail(failed_at, FailedAt::kObject, error_from_errno(errno));
        return {};
    }
    SharedMemory mem;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        ::unlink(pname.c_str());
        fail(failed_at, FailedAt::kObject, error_from_errno(errno));
        return {};
    }
    mem.unlink_name_ = pname;  // from here on, a failure removes the name again
    // close() compares these before it unlinks, so without them a failed create would leave the
    // name behind.
    mem.dev_ = st.st_dev;
    mem.ino_ = st.st_ino;
    int rc;
    do {
        // The new object has length 0; growing it fills it with zero bytes, which is what init
        // sees.
        rc = ::ftruncate(fd.get(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        fail(failed_at, FailedAt::kObject, error_from_errno(errno));
        return {};
    }
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) {
        fail(failed_at, FailedAt::kMapping, error_from_errno(errno));
        return {};
    }
    // Set before init runs, because bytes() reads both fields and a failing init must still get
    // the memory unmapped.
    mem.addr_ = addr;
    mem.size_ = size;
    if (init && !init(mem.bytes())) {
        fail(failed_at, FailedAt::kObject, kErrInvalidData);
        return {};
    }
    // Group before mode: the other way round, the creator's default group would briefly have the
    // access meant for access.group. The uid of -1 leaves the owner unchanged.
    if (access.group && ::fchown(fd.get(), static_cast<uid_t>(-1), *access.group) != 0) {
        fail(failed_at, FailedAt::kObject, error_from_errno(errno));
        return {};
    }
    // A mode of 0666 becomes 0660 here. Unlike the mode given to open, this one is not reduced by
    // the umask.
    if (::fchmod(fd.get(), access.mode & 0770) != 0) {
        fail(failed_at, FailedAt::kObject, error_from_errno(errno));
        return {};
    }
    set_last_error(kErrSuccess);
    return mem;
}

SharedMemory open_shared_memory(std::string_view name, size_t size, FailedAt* failed_at)
{
    if (failed_at != nullptr) *failed_at = FailedAt::kNone;
    const std::string pname = object_path(name);
    if (pname.empty()) {
        fail(failed_at, FailedAt::kObject, last_error());
        return {};
    }
    if (size == 0 || size > kMaxObjectSize) {
        fail(failed_at, FailedAt::kObject, kErrInvalidParameter);
        return {};
    }
    UniqueFd fd(open_object(pname, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd.valid()) {
        fail(failed_at, FailedAt::kObject, error_from_errno(errno));
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        fail(failed_at, FailedAt::kObject, error_from_errno(errno));
        return {};
    }
    // Only this user may have made it (the service runs as the user), and never open to everybody.
    if (st.st_uid != ::geteuid() || (st.st_mode & 0007) != 0 || !S_ISREG(st.st_mode)) {
        fail(failed_at, FailedAt::kObject, kErrAccessDenied);
        return {};
    }
    // Touching mapped pages beyond the object's end raises SIGBUS, so a short object is refused. A
    // larger one passes, with only its first size bytes in view.
    if (st.st_size < static_cast<off_t>(size)) {
        fail(failed_at, FailedAt::kObject, kErrInvalidData);
        return {};
    }
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) {
        fail(failed_at, FailedAt::kMapping, error_from_errno(errno));
        return {};
    }
    // unlink_name_ stays empty, so closing this handle only unmaps.
    SharedMemory mem;
    mem.addr_ = addr;
    mem.size_ = size;
    set_last_error(kErrSuccess);
    return mem;
}

}  // namespace platform::shm
