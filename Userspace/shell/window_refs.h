// The shell's windows that other threads reach: the hidden main window and the pair dialog it may
// have open. Only the shell touches them; the layers below go through the ui_notices sink.
#pragma once

#include <atomic>

#include "platform/ui/window.h"

// Set by the main thread when the window exists (before any worker starts); no window until then.
extern std::atomic<platform::ui::Window> g_main_hwnd;
// The open pair dialog; no window while none is open. Written on the main thread only.
extern std::atomic<platform::ui::Window> g_pair_dialog_hwnd;
