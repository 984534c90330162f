#include "shell/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/main_window_refs.h"
#include "platform/log/log.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/ui/message_queue.h"
#include "shell/window_refs.h"
#include "shell/worker.h"
#include "usbdev/device_loop.h"
#include "usbdev/stream_state.h"

std::atomic<uint32_t> g_exit_signal_seen{0};

namespace {

constexpr std::array<int, 3> kExitSignals{SIGTERM, SIGINT, SIGABRT};

sigset_t exit_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kExitSignals)
        sigaddset(&set, sig);
    return set;
}

void signal_thread_body()
{
    sigset_t taken = exit_signal_set();
    const int fd = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        DUVO_ERR("Exit signals cannot be taken (signalfd %d)", errno);
        return;
    }
    const platform::WaitItem items[] = {platform::WaitItem::readable(fd), platform::stop_request_item()};
    for (;;) {
        if (platform::wait_any(items, platform::kInfinite) != platform::kWaitObject0)
            break;  // asked to stop, or the wait failed
        signalfd_siginfo info{};
        const ssize_t n = ::read(fd, &info, sizeof info);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n != static_cast<ssize_t>(sizeof info))
            break;
        const int sig = static_cast<int>(info.ssi_signo);
        signal_handler(sig);
        // The next signal of this kind gets its default action on this thread.
        sigdelset(&taken, sig);
        ::signalfd(fd, &taken, 0);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    }
    ::close(fd);
}

}  // namespace

bool block_exit_signals()
{
    const sigset_t set = exit_signal_set();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void signal_handler(int sig)
{
    DUVO_LOG(DUVO_DBG_INFO, "Received signal %d", sig);
    g_device_run.signal_exit = 1;
    g_exit_signal_seen = 1;
    if (const platform::Event shutdown = platform::create_event(platform::EventReset::kManual, false, SHUTDOWN_EVENT_NAME))
        shutdown.set();
    platform::ui::post_message(g_main_hwnd.load(), platform::ui::kMsgDestroy, 0, 0);
}

platform::Thread start_signal_thread()
{
    return platform::start_thread(signal_thread_body, "signals");
}
