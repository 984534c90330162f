#include "platform/ui/window.h"

#include <cstdint>
#include <map>

#include "platform/last_error.h"
#include "platform/ui/backend.h"
#include "platform/ui/window_table.h"

namespace platform::ui {

namespace detail {

namespace {

std::mutex g_table_lock;
std::map<uint32_t, std::shared_ptr<WindowEntry>> g_windows;
uint32_t g_next_window = 1;

}  // namespace

std::shared_ptr<Queue> this_thread_queue()
{
    thread_local std::shared_ptr<Queue> queue = [] {
        auto q = std::make_shared<Queue>();
        q->owner = std::this_thread::get_id();
        return q;
    }();
    return queue;
}

Window add_window(std::shared_ptr<WindowEntry> entry)
{
    std::lock_guard guard(g_table_lock);
    if (g_next_window == 0)  // 2^32 windows later: refuse rather than reuse a handle
        return {};
    entry->self = Window{g_next_window++};
    g_windows.emplace(entry->self.value, entry);
    return entry->self;
}

std::shared_ptr<WindowEntry> find_window(Window window)
{
    std::lock_guard guard(g_table_lock);
    const auto it = g_windows.find(window.value);
    return it == g_windows.end() ? nullptr : it->second;
}

std::shared_ptr<WindowEntry> remove_window(Window window)
{
    std::lock_guard guard(g_table_lock);
    const auto it = g_windows.find(window.value);
    if (it == g_windows.end())
        return nullptr;
    auto entry = it->second;
    g_windows.erase(it);
    return entry;
}

std::vector<std::shared_ptr<WindowEntry>> all_windows()
{
    std::lock_guard guard(g_table_lock);
    std::vector<std::shared_ptr<WindowEntry>> out;
    out.reserve(g_windows.size());
    for (const auto& [id, entry] : g_windows)
        out.push_back(entry);
    return out;
}

std::mutex& geometry_lock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace detail

Window create_window(WindowProc proc, std::string_view title)
{
    if (proc == nullptr) {
        set_last_error(kErrInvalidParameter);
        return {};
    }
    auto entry = std::make_shared<detail::WindowEntry>();
    entry->proc = proc;
    entry->queue = detail::this_thread_queue();
    entry->title = std::string(title);
    const Window w = detail::add_window(entry);
    if (!w)
        set_last_error(kErrNotEnoughMemory);
    return w;
}

bool destroy_window(Window window)
{
    auto entry = detail::remove_window(window);
    if (!entry) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    detail::forget_window_messages(*entry->queue, window);
    return true;
}

bool is_window(Window window) { return detail::find_window(window) != nullptr; }

intptr_t send_message(Window window, uint32_t msg, uintptr_t wparam, intptr_t lparam)
{
    const auto entry = detail::find_window(window);
    if (!entry) {
        set_last_error(kErrInvalidHandle);
        return 0;
    }
    return entry->proc(window, msg, wparam, lparam);
}

intptr_t default_window_proc(Window, uint32_t msg, uintptr_t, intptr_t)
{
    // The session may end unless a procedure says otherwise.
    return msg == kMsgQueryEndSession ? 1 : 0;
}

Rect desktop_rect() { return backend().desktop(); }

bool window_rect(Window window, Rect& out)
{
    const auto entry = detail::find_window(window);
    if (!entry) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    std::lock_guard guard(detail::geometry_lock());
    out = entry->rect;
    return true;
}

bool move_window(Window window, int x, int y)
{
    const auto entry = detail::find_window(window);
    if (!entry) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    std::lock_guard guard(detail::geometry_lock());
    Rect& r = entry->rect;
    const int64_t right = static_cast<int64_t>(x) + r.width();
    const int64_t bottom = static_cast<int64_t>(y) + r.height();
    if (right > INT32_MAX || bottom > INT32_MAX || right < INT32_MIN || bottom < INT32_MIN) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    r = Rect{x, y, static_cast<int>(right), static_cast<int>(bottom)};
    return true;
}

bool set_focus(Window window)
{
    const auto entry = detail::find_window(window);
    if (!entry || entry->queue->owner != std::this_thread::get_id()) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    backend().focus(window);
    return true;
}

}  // namespace platform::ui
