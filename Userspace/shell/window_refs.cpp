#include "shell/window_refs.h"

std::atomic<platform::ui::Window> g_main_hwnd{};
std::atomic<platform::ui::Window> g_pair_dialog_hwnd{};
