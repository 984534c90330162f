#include "shell/tray_state.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "common/app_running.h"
#include "common/config_block.h"
#include "platform/log/log.h"
#include "platform/session/seat.h"
#include "platform/ui/tray.h"
#include "resources/resource.h"

namespace {

bool paired(uint32_t icon) { return icon == IDI_TRAY_PAIRED || icon == IDI_TRAY_DUVO_MODE; }

// A paired state's tip as the state gave it and the seat's note shown with it (the tip is empty
// while not paired).
struct SeatNote {
    std::mutex lock;
    std::string tip;
    std::string note;
};

SeatNote& seat_note_state()
{
    static SeatNote state;
    return state;
}

std::string seat_note()
{
    return platform::session::sound_card_note(::geteuid(), platform::session::active_seat_user());
}

std::string with_note(std::string_view tip, const std::string& note)
{
    std::string shown(tip);
    if (!note.empty())
        shown.append(" - ").append(note);
    return shown;
}

}  // namespace

void set_tray_state(uint32_t icon, std::string_view tip, std::string_view balloon)
{
    const bool notify = config().notify_msg_en != 0;
    // A program on its way out says nothing more: its balloon would come after its icon has gone.
    const bool ending = g_app_running.load() == 0;
    // The seat is read, the note recorded and the icon changed as one step, so that a seat's change
    // told meanwhile never leaves the older of the two readings shown.
    SeatNote& state = seat_note_state();
    std::lock_guard guard(state.lock);
    // Paired from a session that is not the seat's active one: the device's sound card is another
    // user's, which the person must learn where they look for the state.
    const std::string note = paired(icon) ? seat_note() : std::string();
    if (!note.empty())
        DUVO_LOG(DUVO_DBG_ERR, "%s: %s", std::string(tip).c_str(), note.c_str());
    state.tip = paired(icon) ? std::string(tip) : std::string();
    state.note = note;
    platform::ui::tray_apply(platform::ui::TrayOp::modify, [&](platform::ui::TrayRecord& r) {
        r.icon = icon;
        r.tip = with_note(tip, note);
        if (ending)
            r.balloon_text.clear();
        else if (notify)
            r.balloon_text = std::string(balloon);
    });
}

void refresh_tray_seat_note()
{
    // The login manager has moved the card already: say whose it is now, once.
    std::string note;
    std::string tip;
    {
        SeatNote& state = seat_note_state();
        std::lock_guard guard(state.lock);
        note = seat_note();
        if (state.tip.empty() || state.note == note)
            return;
        state.note = note;
        tip = state.tip;
        platform::ui::tray_apply(platform::ui::TrayOp::modify, [&](platform::ui::TrayRecord& r) {
            r.balloon_text.clear();
            if (paired(r.icon))
                r.tip = with_note(tip, note);
        });
    }
    if (!note.empty())
        DUVO_LOG(DUVO_DBG_ERR, "%s: %s", tip.c_str(), note.c_str());
    else
        DUVO_LOG(DUVO_DBG_INFO, "%s: the sound card is this user's, the user of the seat's active session",
                 tip.c_str());
}
