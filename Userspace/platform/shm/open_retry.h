// Opening a shared object's file (internal to the shm layer).
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::shm {

// open() of an object's path (never following a link, close-on-exec), again after a signal; the
// descriptor, or -1 with errno set.
int open_object(const std::string& path, int flags, mode_t mode);

}  // namespace platform::shm
