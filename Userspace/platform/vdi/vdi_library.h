// The virtual-desktop session library: loaded at run time by full path when the machine has one.
//
// The path is a setting: the environment variable KALVEX_VDI_LIBRARY holds the library's
// absolute path. Unset, empty or relative means no library (a name without a path would make
// the loader search its default places, which is not what a setting of a full path asks for).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::vdi {

inline constexpr char kLibraryPathVariable[] = "KALVEX_VDI_LIBRARY";

// The code the lookup of a missing entry point leaves in last_error().
inline constexpr uint32_t kErrProcNotFound = 127;

// The session API's wait for system events, as the library exports it under the name
// "WFWaitSystemEvent": server (null for the current one), the mask of events to wait for, and
// where the events that occurred go. Non-zero with the flags when an event occurred, zero on
// failure with errno telling why. A call whose mask is kEventFlush returns at once and releases
// every call that waits meanwhile.
using WaitSystemEventFn = int (*)(void* server, uint32_t mask, uint32_t* flags);
inline constexpr char kWaitSystemEventName[] = "WFWaitSystemEvent";

// Event bits of the wait.
enum : uint32_t {
    kEventFlush = 0x1,
    kEventConnect = 0x8,
    kEventDisconnect = 0x10,
};

class Library {
public:
    Library() noexcept = default;
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { close(); }

    bool valid() const { return handle_ != nullptr; }
    // The entry point of that name; nullptr with last_error() = kErrProcNotFound when it is missing.
    void* symbol(const char* name) const;
    // Unloads the library; nothing of it may run any more.
    void close();

private:
    friend Library load_library(std::string_view full_path);
    void* handle_ = nullptr;
};

// An invalid Library with last_error() set when the path is not absolute or nothing loads
// there (kErrFileNotFound), or the file is no loadable library (kErrInvalidData).
Library load_library(std::string_view full_path);

// The configured path; empty when none is configured.
std::string configured_library_path();

}  // namespace platform::vdi
