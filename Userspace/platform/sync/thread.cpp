/*
 * Runs a std::thread behind a core shared by its handles and by the running thread itself. The
 * core carries two manual-reset events, one for the stop request and one for the end. start_thread
 * hands the body to run_body, which publishes the core in a thread-local so that the body can look
 * for its stop request, and which sets the end event last. Stopping therefore depends on the
 * body's cooperation. The last handle to go joins an ended thread or detaches a running one.
 */
#include "platform/sync/thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/event.h"
#include "platform/sync/realtime_kit.h"

namespace platform {

namespace detail {

class ThreadCore {
public:
    explicit ThreadCore(std::string name)
        : name_(std::move(name)),
          ended_(create_event(EventReset::kManual, false)),
          stop_(create_event(EventReset::kManual, false)) {}

    ~ThreadCore() {
        // Only reached with a live OS thread if every handle vanished without close(); never
        // let std::thread terminate the process for that.
        if (thread_.joinable()) thread_.detach();
    }

    bool ok() const { return ended_.valid() && stop_.valid(); }
    const std::string& name() const { return name_; }
    const Event& ended() const { return ended_; }
    const Event& stop() const { return stop_; }

    // The new thread may already be running, or even be done, before it is stored here; run_body
    // uses only the name and the events, never thread_.
    void attach(std::thread t) {
        std::lock_guard lock(mutex_);
        thread_ = std::move(t);
    }
    void add_handle() { handles_.fetch_add(1); }

    // The last handle gone: reap an ended thread, leave a running one to itself.
    void drop_handle() {
        // fetch_sub returns the count before the decrement, so 1 means this was the last handle.
        if (handles_.fetch_sub(1) != 1) return;
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        // A thread can drop the last handle to itself, for instance one its body captured, even
        // after ended_ is set. It cannot join itself, so that case detaches.
        if (ended_.is_set() && thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();  // the function has returned; only the thread's exit remains
        } else {
            thread_.detach();
        }
    }

    bool set_realtime() {
        // Held across the scheduling call so that drop_handle cannot join or detach the thread
        // while its native handle is in use.
        std::lock_guard lock(mutex_);
        if (!thread_.joinable() || ended_.is_set()) {
            set_last_error(kErrInvalidHandle);
            return false;
        }
        return set_fifo(thread_.native_handle());
    }

    // On Linux the SCHED_FIFO maximum is 99, so this asks for 90. The pthread call returns its
    // error number instead of setting errno.
    static bool set_fifo(pthread_t t) {
        sched_param param{};
        // High, but below the kernel's own real-time watchdogs at the top of the range.
        param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 9;
        int rc = pthread_setschedparam(t, SCHED_FIFO, &param);
        if (rc == 0) return true;
        set_last_error(rc == EPERM ? kErrAccessDenied : kErrInvalidParameter);
        return false;
    }

private:
    const std::string name_;
    Event ended_;
    Event stop_;
    std::mutex mutex_;
    std::thread thread_;
    // Counted apart from the shared_ptr, whose count also includes the running thread's own
    // reference and so cannot tell when the last handle goes.
    std::atomic<int> handles_{0};
};

}  // namespace detail

namespace {

std::atomic<uint32_t> g_fail_starts{0};
// A plain pointer is enough: the thread's lambda owns a reference to the core for as long as the
// body runs. Null on threads that start_thread did not start.
thread_local detail::ThreadCore* t_current = nullptr;

bool take_injected_failure() {
    uint32_t n = g_fail_starts.load();
    while (n > 0) {
        // A failed exchange reloads n, so concurrent starts use up exactly the set number of
        // failures and the count never wraps below 0.
        if (g_fail_starts.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

const Event& never_set_event() {
    static const Event event = create_event(EventReset::kManual, false);
    return event;
}

void run_body(const std::shared_ptr<detail::ThreadCore>& core, const std::function<void()>& body) {
    t_current = core.get();
    if (!core->name().empty()) pthread_setname_np(pthread_self(), core->name().c_str());
    // An exception leaving a std::thread's function would terminate the process. Caught here, it
    // is logged and the end event is still set.
    try {
        body();
    } catch (const std::exception& e) {
        DUVO_ERR("thread %s ended by an exception: %s", core->name().c_str(), e.what());
    } catch (...) {
        DUVO_ERR("thread %s ended by an unknown exception", core->name().c_str());
    }
    t_current = nullptr;
    core->ended().set();
}

}  // namespace

Thread::Thread(std::shared_ptr<detail::ThreadCore> core) noexcept : core_(std::move(core)) {
    if (auto c = core_.get()) c->add_handle();
}

// The old handle is closed first so that its count falls. The moved core brings its count along,
// so nothing is added here.
Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
    }
    return *this;
}

Thread Thread::duplicate() const {
    auto core = core_.get();
    if (!core) set_last_error(kErrInvalidHandle);
    return Thread(std::move(core));
}

void Thread::close() {
    // take() empties the handle atomically, so of two racing or repeated closes only one lowers
    // the count.
    if (auto core = core_.take()) core->drop_handle();
}

bool Thread::request_stop() const {
    auto core = core_.get();
    if (!core) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    return core->stop().set();
}

bool Thread::ended() const {
    auto core = core_.get();
    return core && core->ended().is_set();
}

uint32_t Thread::wait(uint32_t timeout_ms) const { return wait_one(*this, timeout_ms); }

Thread::operator WaitItem() const {
    auto core = core_.get();
    // An empty item makes wait_any fail with kErrInvalidHandle, which is how wait() reports a
    // closed handle.
    if (!core) return WaitItem{};
    return core->ended();
}

Thread start_thread(std::function<void()> body, std::string_view name) {
    if (!body) {
        set_last_error(kErrInvalidParameter);
        return Thread{};
    }
    if (take_injected_failure()) {
        set_last_error(kErrNotEnoughMemory);
        return Thread{};
    }
    // Linux thread names hold 16 bytes with the terminating zero; pthread_setname_np rejects a
    // longer one outright.
    auto core = std::make_shared<detail::ThreadCore>(std::string(name.substr(0, 15)));
    if (!core->ok()) {
        set_last_error(kErrNotEnoughMemory);
        return Thread{};
    }
    Thread handle(core);
    try {
        // The lambda's copy of core keeps the events alive after every handle is closed. If the
        // thread cannot be created, thread_ stays unjoinable and close() only lowers the count.
        core->attach(std::thread([core, body = std::move(body)] { run_body(core, body); }));
    } catch (const std::system_error& e) {
        DUVO_ERR("thread %s could not start: %s", core->name().c_str(), e.what());
        handle.close();
        set_last_error(kErrNotEnoughMemory);
        return Thread{};
    }
    set_last_error(kErrSuccess);
    return handle;
}

void fail_next_thread_starts(uint32_t n) { g_fail_starts.store(n); }

bool stop_requested() { return t_current != nullptr && t_current->stop().is_set(); }

WaitItem stop_request_item() {
    // Lets a body that also runs on foreign threads put this item in any wait; an empty item would
    // fail the whole wait.
    if (t_current == nullptr) return never_set_event();
    return t_current->stop();
}

bool stop_and_reap(Thread& thread, uint32_t bound_ms) {
    if (!thread.valid()) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    thread.request_stop();
    // A failed wait counts as not ended, just like a time-out.
    const bool ended = thread.wait(bound_ms) == kWaitObject0;
    if (!ended) {
        // Read again because another thread may have closed the handle during the wait; the log
        // then shows "?".
        auto core = thread.core_.get();
        DUVO_ERR("thread %s did not stop within %u ms; left running detached", core ? core->name().c_str() : "?",
                 bound_ms);
    }
    thread.close();
    return ended;
}

bool set_thread_realtime(const Thread& thread) {
    auto core = thread.core_.get();
    if (!core) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    return core->set_realtime();
}

bool set_current_thread_realtime() {
    if (detail::ThreadCore::set_fifo(pthread_self())) return true;
    // Without the privilege, the desktop session's real-time kit may grant it. Whatever the
    // outcome, the process says it once: every audio thread asks.
    static std::atomic<bool> said{false};
    const int wanted = sched_get_priority_max(SCHED_FIFO) - 9;
    const KitAnswer kit = ask_realtime_kit(wanted);
    // exchange returns the old value, so only the first thread to get its answer logs.
    const bool say = !said.exchange(true);
    switch (kit.grant) {
    case KitGrant::kRealtime:
        if (say)
            DUVO_LOG(DUVO_DBG_WRN, "Real-time priority %d for the audio threads, from the real-time kit", kit.priority);
        return true;
    case KitGrant::kHighPriority:
        if (say)
            DUVO_LOG(DUVO_DBG_WRN,
                     "Real-time priority refused (%s); the audio threads run at nice level %d from the real-time kit",
                     kit.why.c_str(), kit.priority);
        break;
    case KitGrant::kRefused:
        if (say)
            DUVO_LOG(DUVO_DBG_WRN,
                     "Real-time priority refused (no CAP_SYS_NICE or rtprio limit; %s): the audio threads run at "
                     "normal priority",
                     kit.why.c_str());
        break;
    }
    // A granted nice level also ends here: the thread was raised, but it does not have the
    // real-time scheduling asked for.
    set_last_error(kErrAccessDenied);
    return false;
}

}  // namespace platform
