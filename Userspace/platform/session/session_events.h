// Power and session-lock notifications of the desktop session: the system going to sleep, waking
// and shutting down, this login session being locked and unlocked, and another session becoming the
// seat's active one (whose user the seat's devices, a sound card among them, then go to). On Linux
// they come from the login manager: on the system bus, and the seat's from its records in /run.
//
// While the watch runs it holds a "delay" sleep lock of the login manager, so that the program can
// end its work before the machine sleeps: after the suspend notice the lock is held for the
// program's pause and then let go; it is taken again after the machine wakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sync/thread.h"

namespace platform::session {

enum class SessionEvent : uint8_t {
    kSuspend,     // the system is about to sleep
    kResume,      // the system woke up
    kLock,        // this session was locked
    kUnlock,      // this session was unlocked
    kShutdown,    // the system is about to power off or restart
    kSeatChange,  // the seats' records changed: another session may be the active one
};

using SessionEventSink = std::function<void(SessionEvent)>;

// The login manager's object path of a session id, its characters escaped as the bus requires
// ("2" gives "/org/freedesktop/login1/session/_32").
std::string session_object_path(std::string_view session_id);

// This login session's id from XDG_SESSION_ID; empty when unknown.
std::string own_session_id();

// How long the sleep lock is held after the suspend notice: the program's pause before sleep.
inline constexpr uint32_t kSleepPauseMs = 5000;

struct SessionWatchOptions {
    // The system bus; empty: $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
    std::string bus_address;
    // This session's object path; empty: from XDG_SESSION_ID, else asked of the login manager.
    std::string own_session_path;
    uint32_t sleep_pause_ms = kSleepPauseMs;
};

struct SessionWatchCore;

class SessionWatch {
public:
    SessionWatch();
    ~SessionWatch();
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

    // Connects to the system bus and hands the events to sink on the watch's own thread. When no
    // bus can be reached that is logged once and the watch ends; the program goes on without it.
    // False when the watch could not be started at all.
    bool start(SessionEventSink sink, SessionWatchOptions options = {});
    // Lets go of the lock and ends the watch's thread; harmless when repeated.
    void stop();
    // True once the watch's thread has ended.
    bool ended() const;
    // True while the watch holds the sleep lock.
    bool holds_sleep_lock() const;

private:
    Thread thread_;
    std::shared_ptr<SessionWatchCore> core_;
};

}  // namespace platform::session
