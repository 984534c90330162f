#include "usbdev/ui_notices.h"

std::atomic<ui_notice_sink> g_ui_notice_sink{nullptr};
std::atomic<ui_tray_reader> g_ui_tray_reader{nullptr};

bool tell_ui(ui_notice notice, const ui_notice_arg& arg)
{
    const ui_notice_sink sink = g_ui_notice_sink.load();
    return sink != nullptr && sink(notice, arg);
}

tray_shown shown_tray()
{
    const ui_tray_reader reader = g_ui_tray_reader.load();
    return reader != nullptr ? reader() : tray_shown{};
}
