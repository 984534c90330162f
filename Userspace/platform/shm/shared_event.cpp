#include "platform/shm/shared_event.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "platform/last_error.h"

namespace platform::shm {

namespace {

constexpr uint32_t kEventMagic = 0x4B584556;  // "KXEV"
constexpr uint32_t kEventVersion = 1;

struct EventBlock {
    std::atomic<uint32_t> magic;  // written last by the creator
    uint32_t version;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t signalled;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

constexpr size_t kEventObjectSize = 4096;
static_assert(sizeof(EventBlock) <= kEventObjectSize);

EventBlock* block_of(const SharedMemory& mem)
{
    if (!mem.valid() || mem.bytes().size() < sizeof(EventBlock)) return nullptr;
    return reinterpret_cast<EventBlock*>(mem.bytes().data());
}

bool init_block(std::span<uint8_t> bytes)
{
    auto* b = new (bytes.data()) EventBlock;
    b->version = kEventVersion;
    b->signalled = 0;
    pthread_mutexattr_t ma;
    if (pthread_mutexattr_init(&ma) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(&b->mutex, &ma) == 0;
    pthread_mutexattr_destroy(&ma);
    if (!ok) return false;
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0) return false;
    ok = pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED) == 0 &&
         pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&b->cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
    if (!ok) return false;
    b->magic.store(kEventMagic, std::memory_order_release);
    return true;
}

// A lock whose last holder died is taken over: the flag it guards is valid in every state.
class BlockLock {
public:
    explicit BlockLock(EventBlock* b) : b_(b)
    {
        int rc = pthread_mutex_lock(&b_->mutex);
        if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&b_->mutex);
        held_ = rc == 0;
    }
    ~BlockLock()
    {
        if (held_) pthread_mutex_unlock(&b_->mutex);
    }
    BlockLock(const BlockLock&) = delete;
    BlockLock& operator=(const BlockLock&) = delete;

    bool held() const { return held_; }
    // false on a time-out; a dead previous holder is repaired as in the constructor
    bool wait_until(const timespec& deadline)
    {
        int rc = pthread_cond_timedwait(&b_->cond, &b_->mutex, &deadline);
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&b_->mutex);
            rc = 0;
        }
        return rc != ETIMEDOUT;
    }

private:
    EventBlock* b_;
    bool held_ = false;
};

timespec deadline_after(uint32_t timeout_ms)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool passed(const timespec& deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// ThreadSanitizer sees a set and the wait that takes it as one release and acquire on an address
// shared by every handle of the event in this process; it cannot know that two mappings are one.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

const void* sync_address(std::string_view name)
{
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<char>, std::less<>> addresses;
    std::lock_guard guard(lock);
    auto it = addresses.find(name);
    if (it == addresses.end())
        it = addresses.emplace(std::string(name), std::make_unique<char>()).first;
    return it->second.get();
}
void announce_set(const void* sync) { __tsan_release(const_cast<void*>(sync)); }
void announce_taken(const void* sync) { __tsan_acquire(const_cast<void*>(sync)); }
#else
const void* sync_address(std::string_view) { return nullptr; }
void announce_set(const void*) {}
void announce_taken(const void*) {}
#endif

}  // namespace

bool SharedEvent::set() const
{
    EventBlock* b = block_of(mem_);
    if (b == nullptr) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    BlockLock lock(b);
    if (!lock.held()) {
        set_last_error(kErrInvalidData);
        return false;
    }
    announce_set(sync_);
    b->signalled = 1;
    pthread_cond_broadcast(&b->cond);
    return true;
}

uint32_t SharedEvent::wait(uint32_t timeout_ms, const std::function<bool()>& also) const
{
    EventBlock* b = block_of(mem_);
    if (b == nullptr) {
        set_last_error(kErrInvalidHandle);
        return kWaitFailed;
    }
    const timespec deadline = deadline_after(timeout_ms == kInfinite ? 0 : timeout_ms);
    BlockLock lock(b);
    if (!lock.held()) {
        set_last_error(kErrInvalidData);
        return kWaitFailed;
    }
    for (;;) {
        if (b->signalled != 0) {
            b->signalled = 0;
            announce_taken(sync_);
            return kWaitObject0;
        }
        if (also && also()) return kWaitObject0 + 1;
        if (timeout_ms == 0) return kWaitTimeout;
        if (timeout_ms == kInfinite) {
            timespec far = deadline_after(3600 * 1000);
            lock.wait_until(far);
            continue;
        }
        if (!lock.wait_until(deadline) || passed(deadline)) {
            // One last look: a signal that came with the time-out still counts.
            if (b->signalled != 0) {
                b->signalled = 0;
                announce_taken(sync_);
                return kWaitObject0;
            }
            if (also && also()) return kWaitObject0 + 1;
            return kWaitTimeout;
        }
    }
}

void SharedEvent::wake_waiters() const
{
    EventBlock* b = block_of(mem_);
    if (b == nullptr) return;
    BlockLock lock(b);
    if (lock.held()) pthread_cond_broadcast(&b->cond);
}

SharedEvent create_shared_event(std::string_view name, const ObjectAccess& access, FailedAt* failed_at)
{
    SharedEvent ev;
    ev.mem_ = create_shared_memory(name, kEventObjectSize, access, init_block, failed_at);
    ev.sync_ = sync_address(name);
    return ev;
}

SharedEvent open_shared_event(std::string_view name, FailedAt* failed_at)
{
    SharedEvent ev;
    ev.mem_ = open_shared_memory(name, kEventObjectSize, failed_at);
    if (!ev.mem_.valid()) return ev;
    ev.sync_ = sync_address(name);
    EventBlock* b = block_of(ev.mem_);
    if (b->magic.load(std::memory_order_acquire) != kEventMagic || b->version != kEventVersion) {
        ev.mem_.close();
        if (failed_at != nullptr) *failed_at = FailedAt::kObject;
        set_last_error(kErrInvalidData);
    }
    return ev;
}

}  // namespace platform::shm
