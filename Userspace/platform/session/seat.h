// Whose a plugged-in device is: the login manager gives the devices of a seat, a sound card among
// them, to the user of the seat's active login session, whoever plugged them in.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::session {

// The seat a device of the machine belongs to unless a rule says otherwise.
inline constexpr char kDefaultSeat[] = "seat0";

struct SeatUser {
    std::string session;  // the login manager's session id
    uid_t uid = 0;
    std::string user;     // the user's name
};

// The seat's active session and its user; nothing when the seat has none or no login manager runs.
std::optional<SeatUser> active_seat_user(const char* seat = kDefaultSeat);

// For the log and the tray tip: empty when a device plugged in now goes to the user self (or nothing
// is known of the seat), else a note that names the user it goes to.
std::string sound_card_note(uid_t self, const std::optional<SeatUser>& active);

}  // namespace platform::session
