// The single-instance guard: an advisory lock on a file, machine-wide in the runtime folder that the
// package makes (group kalvex), else in a folder of this user's own. The kernel releases it when the
// process ends, however it ends.
#pragma once

#include <string>
#include <string_view>

inline constexpr char KALVEX_VUSB_APP[] = "Global\\KALVEX_VUSB_APP";

// The machine's runtime folder; KALVEX_RUNTIME_DIR names another (a test's, a second installation's).
inline constexpr char kRuntimeFolder[] = "/run/kalvex";
// The program's guard is this file in the folder.
inline constexpr char kInstanceLockName[] = "lumbrik.lock";

enum class instance_guard_result {
    acquired,         // this process is the one instance
    already_running,  // another process holds the guard
    failed,           // no lock could be taken; instance_guard_problem() says why and where
};

// The runtime folder: $KALVEX_RUNTIME_DIR when it names an absolute path, else /run/kalvex.
std::string runtime_folder();
// Where the guard lives: the runtime folder when anything is under its name (shared by every user of
// the machine; take_instance_guard refuses it unless it is a real folder of root's or this user's
// that nobody else writes to);
// else the first of "$XDG_RUNTIME_DIR/kalvex" and "${TMPDIR:-/tmp}/kalvex-<uid>" that is this user's
// own folder, closed to others (made 0700 when missing). Empty, with *problem saying why for each,
// when neither can be used.
std::string instance_guard_folder(std::string* problem = nullptr);
// "<folder>/lumbrik.lock" for the program's guard; any other name gives "<folder>/<name without a
// Global\ or Local\ prefix>.lock", other backslashes and slashes becoming '_'.
std::string instance_guard_path(std::string_view folder, std::string_view name);

// Takes the guard. On success hMutexOneInstance holds a handle whose closing (by the exit paths of
// the main window) no longer counts as this process's claim; the claim itself is kept until
// release_instance_guard, so no second instance starts while this one still cleans up. The file is
// made 0640 in the runtime folder (the group only opens it: the folder's owner makes it, normally
// the package at boot), 0600 in a user's folder.
instance_guard_result take_instance_guard(std::string_view name = KALVEX_VUSB_APP);
// Closes hMutexOneInstance (unless already closed) and drops the claim.
void release_instance_guard();
// After a failed take: one line naming the cause and the path, for the user.
std::string instance_guard_problem();
// After a take that found the guard held: who holds it, as the kernel's lock table tells ("the user
// bob (process 1234)", "this user's own tray program (process 1234)"), or the lock's path where the
// table does not tell.
std::string instance_guard_holder();
