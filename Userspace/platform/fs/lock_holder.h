// Who holds a file lock: the kernel's table of locks (/proc/locks) names the process that took a
// flock() lock on a file, and the process's folder under /proc belongs to the user it runs as.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::fs {

struct LockHolder {
    pid_t pid = 0;
    std::optional<uid_t> uid;  // nothing where the process cannot be looked at
    std::string user;          // the user's name, else "uid N"; empty without a uid
};

// The process that holds a whole-file flock() lock on the file open as fd; nothing when the table
// names none (or cannot be read).
std::optional<LockHolder> flock_holder(int fd);

// The name of the user, or "uid N" when the user database has none.
std::string user_name(uid_t uid);

}  // namespace platform::fs
