// One running instance per user: a lock on a named object of this user's (see names.h), held for
// the holder's lifetime and released by the kernel when the holder ends, however it ends. Others
// can ask whether it is held without taking it, so their look never stands in a new holder's way.
// A holder that releases it (or ends cleanly) takes the object's name with it; one that dies leaves
// the object behind, free, for the next holder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/sync/unique_fd.h"

namespace platform::shm {

class InstanceLock {
public:
    InstanceLock() noexcept = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock() { release(); }

    bool held() const { return fd_.valid(); }
    // Removes the object's name while the lock is still held, then lets the lock go.
    void release();

private:
    friend bool take_instance_lock(std::string_view, InstanceLock&, pid_t*);
    detail::UniqueFd fd_;
    std::string posix_name_;
};

// Takes the lock of that name (its object made 0600 when missing) and notes this process in it.
// False when it cannot be taken: kErrAlreadyExists when another process holds it (*holder its id,
// 0 when unknown), kErrAccessDenied when the object is not this user's alone, other errors as found.
bool take_instance_lock(std::string_view name, InstanceLock& lock, pid_t* holder = nullptr);

enum class LockState {
    kMissing,  // no such lock of this user's: nobody has ever held it (or it is not this user's)
    kFree,     // its holder has ended
    kHeld,
};
// The lock's state now, asked without taking it.
LockState instance_lock_state(std::string_view name);

}  // namespace platform::shm
