#include "platform/process/children.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using platform::ChildEnd;
using platform::ChildState;

// The children are forked and do nothing but what is safe after a fork: sleep, pause, signal, exit.
void sleep_ms(long ms)
{
    const timespec t{ms / 1000, (ms % 1000) * 1000 * 1000};
    ::nanosleep(&t, nullptr);
}

pid_t child_exiting(int code, long after_ms = 0)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        sleep_ms(after_ms);
        ::_exit(code);
    }
    return pid;
}

pid_t child_signalled(int sig)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(sig, SIG_DFL);
        ::kill(::getpid(), sig);
        ::_exit(99);
    }
    return pid;
}

pid_t child_never_ending()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;)
            ::pause();
    }
    return pid;
}

// Waits until the child has ended, leaving it to be reaped.
void wait_ended(pid_t pid)
{
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

// Nothing of the child is left to reap.
bool reaped(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0 && errno == ECHILD;
}

TEST(Children, HowAChildEndedAndThatItIsReapedOnce)
{
    struct Case {
        const char* what;
        pid_t pid;
        ChildEnd expected;
    };
    const Case cases[] = {
        {"exit 0", child_exiting(0), {ChildState::kExited, 0}},
        {"exit 3", child_exiting(3), {ChildState::kExited, 3}},
        {"exit 127, as a program that could not run", child_exiting(127), {ChildState::kExited, 127}},
        {"killed", child_signalled(SIGKILL), {ChildState::kSignalled, SIGKILL}},
        {"terminated", child_signalled(SIGTERM), {ChildState::kSignalled, SIGTERM}},
    };
    for (const Case& c : cases) {
        ASSERT_GT(c.pid, 0) << c.what;
        const ChildEnd end = platform::reap_child(c.pid);
        EXPECT_EQ(end.state, c.expected.state) << c.what;
        EXPECT_EQ(end.code, c.expected.code) << c.what;
        EXPECT_TRUE(reaped(c.pid)) << c.what;
        EXPECT_EQ(platform::reap_child(c.pid).state, ChildState::kGone) << c.what << ": a second reap";
        EXPECT_EQ(platform::reap_child_if_ended(c.pid).state, ChildState::kGone) << c.what;
    }
    EXPECT_TRUE((ChildEnd{ChildState::kExited, 0}.exited_with(0)));
    EXPECT_FALSE((ChildEnd{ChildState::kSignalled, 0}.exited_with(0)));
    EXPECT_FALSE((ChildEnd{ChildState::kExited, 1}.exited_with(0)));
    // Not our child at all.
    EXPECT_EQ(platform::reap_child(::getpid()).state, ChildState::kGone);
}

TEST(Children, ARunningChildIsLeftRunningUntilKilled)
{
    const pid_t pid = child_never_ending();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(platform::reap_child_if_ended(pid).state, ChildState::kRunning);
    EXPECT_EQ(::kill(pid, 0), 0) << "still there";
    const ChildEnd end = platform::kill_and_reap_child(pid);
    EXPECT_EQ(end.state, ChildState::kSignalled);
    EXPECT_EQ(end.code, SIGKILL);
    EXPECT_TRUE(reaped(pid));
}

TEST(Children, AWaitWithinATimeLimit)
{
    // Ends well within its limit (the limit is generous for a busy machine; the wait ends with the child).
    const pid_t quick = child_exiting(4, 50);
    ASSERT_GT(quick, 0);
    const ChildEnd in_time = platform::reap_child_within(quick, 60000);
    EXPECT_EQ(in_time.state, ChildState::kExited);
    EXPECT_EQ(in_time.code, 4);
    EXPECT_TRUE(reaped(quick));

    // Never ends: killed at the limit and reaped, so no zombie stays.
    const pid_t stuck = child_never_ending();
    ASSERT_GT(stuck, 0);
    const ChildEnd late = platform::reap_child_within(stuck, 100);
    EXPECT_EQ(late.state, ChildState::kTimedOut);
    EXPECT_EQ(late.code, SIGKILL);
    EXPECT_TRUE(reaped(stuck));

    // A limit already over still gives an ended child its due.
    const pid_t ended = child_exiting(5);
    ASSERT_GT(ended, 0);
    wait_ended(ended);
    EXPECT_TRUE(platform::reap_child_within(ended, 0).exited_with(5));
}

void on_signal(int) {}

// A signal that interrupts the wait (no SA_RESTART) must not lose the child: the wait goes on.
TEST(Children, ASignalDuringTheWaitDoesNotLoseTheChild)
{
    struct sigaction action{};
    struct sigaction saved{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

    const pid_t pid = child_exiting(7, 300);
    ASSERT_GT(pid, 0);
    const pthread_t waiter = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done.load()) {
            ::pthread_kill(waiter, SIGUSR1);
            sleep_ms(10);
        }
    });
    const ChildEnd end = platform::reap_child(pid);
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &saved, nullptr);

    EXPECT_EQ(end.state, ChildState::kExited);
    EXPECT_EQ(end.code, 7);
    EXPECT_TRUE(reaped(pid));
}

TEST(Children, LeftChildrenAreReapedOnceEnded)
{
    platform::LeftChildren children;
    const pid_t ended = child_exiting(0);
    const pid_t running = child_never_ending();
    ASSERT_GT(ended, 0);
    ASSERT_GT(running, 0);
    children.add(ended);
    children.add(running);
    children.add(::getpid());  // not a child: dropped, never waited for
    wait_ended(ended);

    children.reap_ended();
    EXPECT_EQ(children.count(), 1u);
    EXPECT_TRUE(reaped(ended)) << "no zombie left";
    EXPECT_EQ(::kill(running, 0), 0) << "the running one is left alone";

    ::kill(running, SIGKILL);
    wait_ended(running);
    children.reap_ended();
    EXPECT_EQ(children.count(), 0u);
    EXPECT_TRUE(reaped(running));
}

}  // namespace
