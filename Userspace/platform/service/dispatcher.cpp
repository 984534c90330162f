#include "platform/service/dispatcher.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/last_error.h"
#include "platform/service/notify.h"
#include "platform/sync/thread.h"
#include "platform/sync/unique_fd.h"
#include "platform/sync/wait.h"

namespace platform::service {

namespace {

std::mutex g_dispatch_lock;
std::string g_service_name;  // set while a dispatcher runs
std::function<void(uint32_t)> g_handler;

void call_handler(uint32_t control)
{
    std::function<void(uint32_t)> handler;
    {
        std::lock_guard lock(g_dispatch_lock);
        handler = g_handler;
    }
    if (handler) handler(control);
}

}  // namespace

std::string status_message(const ServiceStatus& status)
{
    switch (status.state) {
    case ServiceState::kStartPending:
        return "STATUS=Start pending";
    case ServiceState::kRunning:
        return "READY=1\nSTATUS=Running";
    case ServiceState::kStopPending:
        return "STOPPING=1\nSTATUS=Stop pending";
    case ServiceState::kPaused:
        return "STATUS=Paused";
    case ServiceState::kStopped:
        break;
    }
    if (status.exit_code == 0) return "STATUS=Stopped";
    std::string text = "STATUS=Stopped, error " + std::to_string(status.exit_code);
    if (status.exit_code == kErrServiceSpecificError)
        text += " (service error " + std::to_string(status.service_exit_code) + ")";
    return text;
}

bool run_service_dispatcher(std::string_view name, const std::function<void()>& service_main)
{
    if (notify_socket_address().empty()) {
        set_last_error(kErrFailedServiceControllerConnect);
        return false;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Blocked before any thread starts, so every thread inherits it and only the descriptor sees them.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    detail::UniqueFd sfd(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!sfd.valid()) {
        set_last_error(kErrNotEnoughMemory);
        return false;
    }
    {
        std::lock_guard lock(g_dispatch_lock);
        g_service_name.assign(name);
        g_handler = nullptr;
    }
    Thread main_thread = start_thread(service_main, "service-main");
    if (!main_thread) {
        const uint32_t err = last_error();
        std::lock_guard lock(g_dispatch_lock);
        g_service_name.clear();
        set_last_error(err);
        return false;
    }
    for (;;) {
        const uint32_t w = wait_any({WaitItem(main_thread), WaitItem::readable(sfd.get())}, kInfinite);
        if (w != kWaitObject0 + 1) break;  // the service ended (or the wait broke: wait for it below)
        signalfd_siginfo info{};
        ssize_t n;
        while ((n = ::read(sfd.get(), &info, sizeof info)) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) call_handler(kControlStop);
        }
    }
    main_thread.wait(kInfinite);
    main_thread.close();
    {
        std::lock_guard lock(g_dispatch_lock);
        g_service_name.clear();
        g_handler = nullptr;
    }
    set_last_error(kErrSuccess);
    return true;
}

bool register_control_handler(std::string_view name, std::function<void(uint32_t)> handler)
{
    std::lock_guard lock(g_dispatch_lock);
    if (g_service_name.empty() || g_service_name != name) {
        set_last_error(kErrFailedServiceControllerConnect);
        return false;
    }
    g_handler = std::move(handler);
    return true;
}

bool report_service_status(const ServiceStatus& status)
{
    return notify_service_manager(status_message(status));
}

}  // namespace platform::service
