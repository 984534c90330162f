// The single-instance guard: an advisory lock on a file named after the guard, in the user's
// runtime folder. The kernel releases it when the process ends, however it ends.
#pragma once

#include <string>
#include <string_view>

inline constexpr char KALVEX_VUSB_APP[] = "Global\\KALVEX_VUSB_APP";

enum class instance_guard_result {
    acquired,         // this process is the one instance
    already_running,  // another process holds the guard
    failed,           // the lock file could not be made; platform::last_error() says why
};

// "$XDG_RUNTIME_DIR" when it names an absolute folder, else "/run/kalvex".
std::string instance_guard_folder();
// "<folder>/<name without a Global\ or Local\ prefix>.lock"; other backslashes become '_'.
std::string instance_guard_path(std::string_view folder, std::string_view name);

// Takes the guard. On success hMutexOneInstance holds a handle whose closing (by the exit paths of
// the main window) no longer counts as this process's claim; the claim itself is kept until
// release_instance_guard, so no second instance starts while this one still cleans up.
instance_guard_result take_instance_guard(std::string_view name = KALVEX_VUSB_APP);
// Closes hMutexOneInstance (unless already closed) and drops the claim.
void release_instance_guard();
