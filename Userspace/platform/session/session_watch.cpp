// The login manager's notices over the system bus (sd-bus) and its seats' records (sd-login), on the
// watch's own thread. That thread owns its bus connection and its seat monitor from the first call
// to the last: nothing of them is handed to or shared with another thread.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "platform/log/log.h"
#include "platform/session/session_events.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "platform/sync/unique_fd.h"
#include "platform/sync/wait.h"

namespace platform::session {

struct SessionWatchCore {
    std::atomic<bool> holds_lock{false};
};

namespace {

constexpr char kService[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr char kDefaultSystemBus[] = "unix:path=/run/dbus/system_bus_socket";
// The bus announces the login manager's new owner when it starts (again) after us.
constexpr char kManagerStarts[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.login1'";
constexpr uint64_t kCallTimeoutUs = 5'000'000;
// The watch thread may be inside a bus call when asked to stop: the stop bound outlasts the
// longest call, so a stalled login manager never leaves the thread using the bus after stop()
// returns. The calls keep their time-out: a busy login manager may take seconds to answer.
constexpr uint32_t kStopBoundMs = static_cast<uint32_t>(kCallTimeoutUs / 1000) + 1000;

struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
    // The error's name where the peer or the bus gave one, else the local failure.
    std::string name(int r) const { return e.name != nullptr ? std::string(e.name) : std::strerror(-r); }
};

struct Reply {
    sd_bus_message* m = nullptr;
    ~Reply() { sd_bus_message_unref(m); }
};

struct SeatMonitor {
    sd_login_monitor* m = nullptr;
    ~SeatMonitor() { sd_login_monitor_unref(m); }
};

struct Watch {
    const SessionEventSink& sink;
    SessionWatchCore& core;
    uint32_t pause_ms;
    sd_bus* bus = nullptr;
    int64_t pause_ends_ms = -1;  // while the pause before sleep runs
    bool take_lock_due = false;  // taken by the loop, outside the bus's callbacks
    detail::UniqueFd lock;
    bool lock_refused_logged = false;
    SeatMonitor seats;

    Watch(const SessionEventSink& s, SessionWatchCore& c, uint32_t pause) : sink(s), core(c), pause_ms(pause) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch()
    {
        release_lock();
        sd_bus_flush_close_unref(bus);
    }

    void release_lock()
    {
        lock.reset();
        core.holds_lock = false;
    }
};

void take_lock(Watch& w)
{
    if (w.lock.valid())
        return;
    BusError error;
    Reply reply;
    int r = sd_bus_call_method(w.bus, kService, kManagerPath, kManager, "Inhibit", &error.e, &reply.m, "ssss", "sleep",
                               "Kalvex Virtual USB", "Ends the phone session before the system sleeps", "delay");
    int fd = -1;
    if (r >= 0)
        r = sd_bus_message_read(reply.m, "h", &fd);
    if (r >= 0 && fd >= 0)
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the reply's own copy goes with the reply
    if (r < 0 || fd < 0) {
        if (!w.lock_refused_logged)
            DUVO_LOG(DUVO_DBG_WRN, "The login manager gave no sleep lock (%s): the system may sleep before the "
                                   "session ends",
                     error.name(r < 0 ? r : -errno).c_str());
        w.lock_refused_logged = true;
        return;
    }
    w.lock = detail::UniqueFd(fd);
    w.core.holds_lock = true;
}

std::string ask_session_path(sd_bus* bus)
{
    BusError error;
    Reply reply;
    const char* path = nullptr;
    if (sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetSessionByPID", &error.e, &reply.m, "u",
                           static_cast<uint32_t>(::getpid())) < 0 ||
        sd_bus_message_read(reply.m, "o", &path) < 0 || path == nullptr)
        return {};
    return path;
}

Watch& watch_of(void* data) { return *static_cast<Watch*>(data); }

int on_prepare_for_sleep(sd_bus_message* m, void* data, sd_bus_error*)
{
    Watch& w = watch_of(data);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0)
        return 0;
    if (start != 0) {
        w.sink(SessionEvent::kSuspend);
        w.pause_ends_ms = now_ms() + w.pause_ms;
        return 0;
    }
    w.pause_ends_ms = -1;
    w.release_lock();
    w.sink(SessionEvent::kResume);
    w.take_lock_due = true;
    return 0;
}

int on_prepare_for_shutdown(sd_bus_message* m, void* data, sd_bus_error*)
{
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) >= 0 && start != 0)
        watch_of(data).sink(SessionEvent::kShutdown);
    return 0;
}

int on_lock(sd_bus_message*, void* data, sd_bus_error*)
{
    watch_of(data).sink(SessionEvent::kLock);
    return 0;
}

int on_unlock(sd_bus_message*, void* data, sd_bus_error*)
{
    watch_of(data).sink(SessionEvent::kUnlock);
    return 0;
}

int on_manager_starts(sd_bus_message* m, void* data, sd_bus_error*)
{
    Watch& w = watch_of(data);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && new_owner != nullptr &&
        new_owner[0] != '\0' && w.pause_ends_ms < 0)
        w.take_lock_due = true;
    return 0;
}

// Connects and subscribes; the first failing step's status (negative errno) otherwise.
int subscribe(Watch& w, const std::string& address, std::string session_path)
{
    int r = sd_bus_new(&w.bus);
    if (r >= 0)
        r = sd_bus_set_address(w.bus, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(w.bus, 1);
    if (r >= 0)
        r = sd_bus_negotiate_fds(w.bus, 1);  // the sleep lock comes as a file descriptor
    if (r >= 0)
        r = sd_bus_set_method_call_timeout(w.bus, kCallTimeoutUs);
    if (r >= 0)
        r = sd_bus_start(w.bus);
    if (r >= 0)
        r = sd_bus_match_signal(w.bus, nullptr, kService, kManagerPath, kManager, "PrepareForSleep",
                                on_prepare_for_sleep, &w);
    if (r >= 0)
        r = sd_bus_match_signal(w.bus, nullptr, kService, kManagerPath, kManager, "PrepareForShutdown",
                                on_prepare_for_shutdown, &w);
    if (r >= 0)
        r = sd_bus_add_match(w.bus, nullptr, kManagerStarts, on_manager_starts, &w);
    if (r < 0)
        return r;
    if (session_path.empty())
        session_path = ask_session_path(w.bus);
    if (session_path.empty()) {
        DUVO_LOG(DUVO_DBG_WRN, "This login session is not known to the login manager: no lock notices");
        return 0;
    }
    r = sd_bus_match_signal(w.bus, nullptr, kService, session_path.c_str(), kSession, "Lock", on_lock, &w);
    if (r >= 0)
        r = sd_bus_match_signal(w.bus, nullptr, kService, session_path.c_str(), kSession, "Unlock", on_unlock, &w);
    return std::min(r, 0);
}

// The login manager announces a new active session on the bus before it writes the seat's record,
// which is what the library reads: the records are watched instead, so that a change is told once
// the record says it. Any write of a record is told; the receiver looks whether anything changed.
void watch_seats(Watch& w)
{
    if (const int r = sd_login_monitor_new("seat", &w.seats.m); r < 0) {
        w.seats.m = nullptr;
        DUVO_LOG(DUVO_DBG_WRN, "The seats' records cannot be watched (%s): no notice of another active session",
                 std::strerror(-r));
    }
}

// Handles what arrives until the thread is asked to stop or the bus goes away.
void serve(Watch& w)
{
    // The seats' item last: wait_any reports the lowest-numbered ready one, and a stop goes first.
    constexpr size_t kSeatsItem = 2;
    std::array<WaitItem, kSeatsItem + 1> items{WaitItem::readable(sd_bus_get_fd(w.bus)), stop_request_item(), {}};
    size_t count = kSeatsItem;
    if (w.seats.m != nullptr)
        items[count++] = WaitItem::readable(sd_login_monitor_get_fd(w.seats.m));
    for (;;) {
        int r = 0;
        do
            r = sd_bus_process(w.bus, nullptr);
        while (r > 0);
        if (r < 0) {
            DUVO_LOG(DUVO_DBG_WRN, "The system bus went away (%s): no power and session notifications from here on",
                     std::strerror(-r));
            return;
        }
        if (w.take_lock_due) {
            w.take_lock_due = false;
            take_lock(w);
            continue;  // the call may have queued notices: they are handled before the wait
        }
        if (w.pause_ends_ms >= 0 && now_ms() >= w.pause_ends_ms) {
            w.pause_ends_ms = -1;
            DUVO_LOG(DUVO_DBG_WRN, "Pause before sleep over: the system may sleep");
            w.release_lock();
        }
        sd_bus_flush(w.bus);
        const uint32_t timeout = w.pause_ends_ms < 0
                                     ? kInfinite
                                     : static_cast<uint32_t>(std::max<int64_t>(0, w.pause_ends_ms - now_ms()));
        const uint32_t got = wait_any(std::span<const WaitItem>(items.data(), count), timeout);
        if (got == kWaitObject0 + kSeatsItem) {
            sd_login_monitor_flush(w.seats.m);
            w.sink(SessionEvent::kSeatChange);
            continue;
        }
        if (got != kWaitObject0 && got != kWaitTimeout)
            return;
    }
}

void run_watch(SessionWatchCore& core, const SessionEventSink& sink, const SessionWatchOptions& options)
{
    std::string address = options.bus_address;
    if (address.empty()) {
        const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        address = env != nullptr && env[0] != '\0' ? env : kDefaultSystemBus;
    }
    Watch w(sink, core, options.sleep_pause_ms);
    if (const int r = subscribe(w, address, options.own_session_path); r < 0) {
        DUVO_LOG(DUVO_DBG_WRN, "Power and session notifications are not available (no system bus: %s: %s): going on "
                               "without them",
                 address.c_str(), std::strerror(-r));
        return;
    }
    // At most one call of the login manager's is under way when the stop comes (see kStopBoundMs).
    if (stop_requested())
        return;
    take_lock(w);
    watch_seats(w);
    serve(w);
}

}  // namespace

SessionWatch::SessionWatch() = default;

SessionWatch::~SessionWatch() { stop(); }

bool SessionWatch::start(SessionEventSink sink, SessionWatchOptions options)
{
    stop();
    if (options.own_session_path.empty())
        options.own_session_path = session_object_path(own_session_id());
    auto core = std::make_shared<SessionWatchCore>();
    core_ = core;
    thread_ = start_thread(
        [core, sink = std::move(sink), options = std::move(options)] { run_watch(*core, sink, options); },
        "session-events");
    return static_cast<bool>(thread_);
}

void SessionWatch::stop()
{
    if (thread_)
        stop_and_reap(thread_, kStopBoundMs);
    core_.reset();
}

bool SessionWatch::ended() const { return !thread_ || thread_.ended(); }

bool SessionWatch::holds_sleep_lock() const { return core_ && core_->holds_lock.load(); }

}  // namespace platform::session
