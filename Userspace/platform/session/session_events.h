// Power and session-lock notifications of the desktop session: the system going to sleep and
// waking, and this login session being locked and unlocked. On Linux they come from the login
// manager on the system bus, watched through a `gdbus monitor` child process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/thread.h"

namespace platform::session {

enum class SessionEvent : uint8_t {
    kSuspend,  // the system is about to sleep
    kResume,   // the system woke up
    kLock,     // this session was locked
    kUnlock,   // this session was unlocked
};

using SessionEventSink = std::function<void(SessionEvent)>;

// The login manager's object path of a session id, its characters escaped as the bus requires
// ("2" gives "/org/freedesktop/login1/session/_32").
std::string session_object_path(std::string_view session_id);

// One line of the monitor's output: an event, or nothing for any other line (and for lock
// changes of other sessions; an empty own_session_path takes none).
std::optional<SessionEvent> parse_monitor_line(std::string_view line, std::string_view own_session_path);

// The monitor command of the program.
std::vector<std::string> default_monitor_command();

// This login session's id from XDG_SESSION_ID; empty when unknown.
std::string own_session_id();

class SessionWatch {
public:
    SessionWatch() = default;
    ~SessionWatch() { stop(); }
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

    // Starts command (an argument vector, no shell) and hands its events to sink on the watch's
    // own thread. When the command cannot be started or ends (no system bus), that is logged once
    // and the watch ends; the program goes on without it. False when nothing could be started.
    bool start(SessionEventSink sink, std::vector<std::string> command = default_monitor_command(),
               std::string own_session_path = session_object_path(own_session_id()));
    // Ends the child and the watch's thread; harmless when repeated.
    void stop();
    // True once the watch's thread has ended (the child gone).
    bool ended() const;

private:
    Thread thread_;
    pid_t child_ = -1;
};

}  // namespace platform::session
