// The process signals that end the program (SIGTERM, SIGINT, SIGABRT). They are blocked in every
// thread and taken by one thread of their own, so the handling never runs inside an interrupted
// thread: it may log, take locks and post messages.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync/thread.h"

// 1 once an exit signal has been handled; never cleared (unlike g_device_run.signal_exit, which
// every session start clears). The main routine reads it so that a signal taken before the main window existed
// still ends the message loop.
extern std::atomic<uint32_t> g_exit_signal_seen;

// Blocks the exit signals in the calling thread; threads it starts afterwards inherit the mask.
// Call first thing in main, before any thread exists. False when the mask could not be set.
bool block_exit_signals();

// What is done for one signal: "Received signal %d", g_device_run.signal_exit := 1, the shutdown
// event set and WM_DESTROY posted to the main window.
void signal_handler(int sig);

// Starts the thread that takes the blocked exit signals and runs signal_handler for each. After the
// first signal of a kind that kind is no longer taken: a second one has its default action and
// ends the process at once. The thread ends when asked to stop (platform::stop_and_reap).
platform::Thread start_signal_thread();
