#include "platform/ui/tray.h"

#include <mutex>

#include "platform/ui/backend.h"

namespace platform::ui {

namespace {

std::mutex g_tray_lock;
TrayRecord g_tray;

void edit_locked(const TrayEdit& edit)
{
    if (edit)
        edit(g_tray);
    g_tray.tip = cut_utf8(std::move(g_tray.tip), kTrayTipMax);
    g_tray.balloon_text = cut_utf8(std::move(g_tray.balloon_text), kTrayBalloonTextMax);
    g_tray.balloon_title = cut_utf8(std::move(g_tray.balloon_title), kTrayBalloonTitleMax);
}

}  // namespace

std::string cut_utf8(std::string text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t end = max;
    // Step back over continuation bytes so the cut lands before a character's first byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

bool tray_apply(TrayOp op, const TrayEdit& edit)
{
    std::lock_guard guard(g_tray_lock);
    edit_locked(edit);
    return backend().tray(op, g_tray);
}

void tray_edit(const TrayEdit& edit)
{
    std::lock_guard guard(g_tray_lock);
    edit_locked(edit);
}

TrayRecord tray_record()
{
    std::lock_guard guard(g_tray_lock);
    return g_tray;
}

bool tray_op_accepted(TrayOp op, bool& shown)
{
    const bool accepted = (op == TrayOp::add) != shown;
    if (accepted && op != TrayOp::modify)
        shown = op == TrayOp::add;
    return accepted;
}

}  // namespace platform::ui
