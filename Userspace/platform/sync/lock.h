// Locks shared by the threads of one process ("critical sections").
// Re-entrant, as the code built on them expects: a thread that holds a lock may take it again.
#pragma once

#include <mutex>

namespace platform {

using CriticalSection = std::recursive_mutex;
using CsGuard = std::lock_guard<CriticalSection>;
using CsUniqueLock = std::unique_lock<CriticalSection>;

}  // namespace platform
