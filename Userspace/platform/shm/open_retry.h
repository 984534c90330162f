// Opening a shared-memory object (internal to the shm layer).
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::shm {

// shm_open, again after a signal; the descriptor, or -1 with errno set.
int shm_open_retry(const std::string& name, int flags, mode_t mode);

}  // namespace platform::shm
