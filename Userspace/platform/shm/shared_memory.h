// Named shared memory between processes of one user (POSIX shm). One side creates the object and
// removes its name when it closes it (only while the name is still its own object); the other side
// only opens it, after checking who made it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::shm {

// Who may use an object: its owner always, its group as mode says, nobody else.
struct ObjectAccess {
    mode_t mode = 0660;           // permission bits for owner and group; bits for others are dropped
    std::optional<gid_t> group;   // the object's group; the creator's group when unset
};

// Where a create or open failed.
enum class FailedAt { kNone, kObject, kMapping };

class SharedMemory {
public:
    SharedMemory() noexcept = default;
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory() { close(); }

    bool valid() const { return addr_ != nullptr; }
    std::span<uint8_t> bytes() const { return {static_cast<uint8_t*>(addr_), size_}; }
    // Unmaps; the creator's handle also removes the name (processes that have it open keep it).
    void close();

private:
    friend SharedMemory create_shared_memory(std::string_view, size_t, const ObjectAccess&,
                                             const std::function<bool(std::span<uint8_t>)>&, FailedAt*);
    friend SharedMemory open_shared_memory(std::string_view, size_t, FailedAt*);

    void* addr_ = nullptr;
    size_t size_ = 0;
    std::string unlink_name_;  // set on the creator's handle
    dev_t dev_ = 0;            // the creator's object, told apart from a later one of that name
    ino_t ino_ = 0;
};

// Makes the object afresh: a stale object of that name is removed first. The object stays private
// to this user until init (when given) has filled it; only then does it get its group and mode.
// Invalid with last_error() set on failure (kErrInvalidParameter for a bad name or size,
// kErrAccessDenied, kErrAlreadyExists when a stale object could not be removed).
SharedMemory create_shared_memory(std::string_view name, size_t size, const ObjectAccess& access,
                                  const std::function<bool(std::span<uint8_t>)>& init = {},
                                  FailedAt* failed_at = nullptr);

// Opens an existing object of at least size bytes. Refused (kErrAccessDenied) when it is owned by
// anyone but this user, or when it grants any access to all other users; kErrFileNotFound when there
// is none; kErrInvalidData when it is smaller than size.
SharedMemory open_shared_memory(std::string_view name, size_t size, FailedAt* failed_at = nullptr);

}  // namespace platform::shm
