// The process's windows and the per-thread message queues (internal to the ui layer).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/message_queue.h"
#include "platform/ui/window.h"

namespace platform::ui::detail {

struct Timer {
    Window window;
    uintptr_t id = 0;
    uint32_t period_ms = 0;
    TimerMode mode = TimerMode::repeating;
    int64_t due_ms = 0;
};

// An eventfd that turns readable when the queue changes, so the owner's wait (a platform wait
// that follows the process clock) ends.
class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    int fd() const { return fd_; }
    void signal() const;
    void drain() const;

private:
    int fd_ = -1;
};

struct Queue {
    std::thread::id owner;
    std::mutex lock;
    WakeFd wake;
    std::deque<Message> posted;
    bool quit = false;
    int quit_code = 0;
    std::vector<Timer> timers;  // in arming order, so equal due times keep that order
};

struct DialogState;

struct WindowEntry {
    Window self;
    WindowProc proc = nullptr;  // a dialog's procedure for a dialog
    std::shared_ptr<Queue> queue;
    std::string title;
    Rect rect;
    std::shared_ptr<DialogState> dialog;  // set for dialogs only
};

// The calling thread's queue, made on first use.
std::shared_ptr<Queue> this_thread_queue();

Window add_window(std::shared_ptr<WindowEntry> entry);
std::shared_ptr<WindowEntry> find_window(Window window);
std::shared_ptr<WindowEntry> remove_window(Window window);
std::vector<std::shared_ptr<WindowEntry>> all_windows();

// Guards the rectangles of all windows.
std::mutex& geometry_lock();

// Drops the window's queued messages and timers.
void forget_window_messages(Queue& queue, Window window);

}  // namespace platform::ui::detail
