#include "platform/session/seat.h"

#include <systemd/sd-login.h>

#include <cstdlib>

#include "platform/fs/lock_holder.h"

namespace platform::session {

std::optional<SeatUser> active_seat_user(const char* seat)
{
    char* session = nullptr;
    uid_t uid = 0;
    if (::sd_seat_get_active(seat, &session, &uid) < 0 || session == nullptr) {
        std::free(session);
        return std::nullopt;
    }
    SeatUser active{session, uid, platform::fs::user_name(uid)};
    std::free(session);
    return active;
}

std::string sound_card_note(uid_t self, const std::optional<SeatUser>& active)
{
    if (!active || active->uid == self)
        return {};
    return "the sound card goes to " + active->user + ", the user of the seat's active session";
}

}  // namespace platform::session
