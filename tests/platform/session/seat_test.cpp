#include "platform/session/seat.h"

#include <gtest/gtest.h>

namespace {

namespace session = platform::session;

TEST(Seat, TheSoundCardNoteNamesTheActiveSessionsUserWhenItIsAnotherOne)
{
    struct Case {
        const char* what;
        std::optional<session::SeatUser> active;
        const char* note;
    };
    const Case cases[] = {
        {"the seat's active session is this user's", session::SeatUser{"2", 1000, "anna"}, ""},
        {"nothing is known of the seat", std::nullopt, ""},
        {"another user is active on the seat", session::SeatUser{"7", 1001, "bob"},
         "the sound card goes to bob, the user of the seat's active session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(session::sound_card_note(1000, c.active), c.note);
    }
}

}  // namespace
