// Whether a folder a program makes or reuses is safe to keep its objects in: a real folder (not a
// link to one), owned by whom it must be, and writable by nobody else, so that no other user can
// replace, move or delete what the program puts there.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>

namespace platform::fs {

// Empty when path is such a folder: owned by one of owners, with none of the mode bits in forbidden
// (0022: nobody but its owner writes; 0077: closed to everyone else). Else one line naming the
// folder, what it is and what it must be.
std::string folder_problem(const std::string& path, std::initializer_list<uid_t> owners, mode_t forbidden);

// The same checks on an open folder (no race between the look and the use).
std::string folder_problem_fd(int fd, const std::string& path, std::initializer_list<uid_t> owners, mode_t forbidden);

}  // namespace platform::fs
