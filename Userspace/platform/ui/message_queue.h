// The message queue of a user-interface thread and the window timers it delivers.
//
// Each thread that creates a window gets a queue. Any thread may post to a window; its message
// lands in the owner thread's queue, in posting order (so messages of one poster keep their
// order). The owner takes them with get_message(), which blocks until a message, the quit request
// or a due timer is there, and hands them to dispatch_message().
//
// Order of delivery: posted messages first, then the quit request, then due timers (a timer
// message is made when the queue is otherwise empty, as a low-priority message).
// Timers honour the process clock (platform/sync/clock.h): under a virtual clock get_message()
// counts as a blocked platform wait and its time-out is the next timer's due time.
//
// Posting takes a lock: it is not for signal handlers (take signals on a thread instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ui/window.h"

namespace platform::ui {

// Most messages one queue holds; posting to a full queue fails with kErrNotEnoughMemory.
inline constexpr size_t kQueueLimit = 10000;

// Queues a message for the window's owner thread. Fails (kErrInvalidHandle) for a window that
// does not exist.
bool post_message(Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Posts to every existing window (as the shell announces a restarted taskbar). Returns how many
// windows got it.
size_t post_to_all_windows(uint32_t msg, uintptr_t wparam, intptr_t lparam);

// Asks the calling thread's get_message() to end with exit_code once the posted messages before
// it have been taken.
void post_quit(int exit_code);

// Blocks for the calling thread's next message. Returns false for the quit request, with
// out.id = kMsgQuit and out.wparam = the exit code (as an unsigned value of the int).
bool get_message(Message& out);

// Takes the next message (posted, quit or due timer) without blocking; false when there is none.
bool peek_message(Message& out);

// Calls the target's procedure; timers and posted messages alike. 0 for a vanished window.
intptr_t dispatch_message(const Message& msg);

// Dispatches every message the calling thread's queue holds now (a modal box keeps the program's
// windows served this way). A quit request met here is left for get_message(). Returns how many.
size_t pump_messages();

// Window timers. The timer message is kMsgTimer with wparam = id. A repeating timer is due again
// one period after its message was taken; a one-shot timer is removed when its message is made.
// Setting an id that exists re-arms it. Periods below 10 ms become 10 ms (at most 0x7FFFFFFF).
// Any thread may set or kill a timer; the owner thread's wait follows at once.
enum class TimerMode { repeating, one_shot };
bool set_timer(Window window, uintptr_t id, uint32_t period_ms, TimerMode mode = TimerMode::repeating);
bool kill_timer(Window window, uintptr_t id);

// Posts kMsgQueryEndSession to window, once per process: the desktop's session manager and the
// login manager may both announce the same end of the session. False when it was posted before.
bool post_end_of_session(Window window);

// A process-wide message number for a name (letter case ignored): the same name always gives the
// same number, in kMsgRegisteredFirst..kMsgRegisteredLast. 0 for an empty name or a full table.
uint32_t register_message(std::string_view name);

}  // namespace platform::ui
