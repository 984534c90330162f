// Messages the phone sends on its own, on a schedule counted from the moment a link is up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace phone_sim {

struct Injection {
    std::chrono::milliseconds at{0};  // after the link is up
    std::string label;                // as given, for the output
    std::string message;              // the whole message, envelope included
};

// "SECONDS:KIND[:ARG]", SECONDS a non-negative decimal (fractions allowed). Kinds:
//   hid:B1,B2   a raw HID command with the two report bytes
//   dtmf:KEY    a dial-pad key
//   unpaired | paired | duvo                      a pairing status
//   answercall | holdcall | resumecall | mute | unmute | endcall | pause | resume |
//   signin | deskphonesignout                     the call-control and sign-in messages
//   srtp:on|off                                   the media encryption setting
//   xml:BODY    any body, sent as it is inside the request envelope
// Nothing, with `error` set, for anything else.
std::optional<Injection> parse_injection(std::string_view spec, std::string& error);

}  // namespace phone_sim
