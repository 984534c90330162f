// The phone's control messages: the session's reads are gathered into whole messages, and each
// message is recognised by the fixed texts it holds and acted on (media flags, HID events for the
// host, the session state and tray, the GRUU and web settings, the media QoS marking).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The longest message kept while its end has not arrived. A message that grows beyond it is
// dropped with a log line, and so is the rest of it as it comes in.
inline constexpr size_t kPhoneMessageMax = 4096;

// The last "<SignInState>" number the phone sent; nothing else reads it.
extern std::atomic<int32_t> g_phone_sign_in_state;

// What the session keeps between its reads of the link: the start of a message whose end has not
// arrived yet, and whether the next message without a request or response wrapper is taken for a
// request. One per session; only the session thread touches it.
struct phone_message_cutter {
    std::array<char, kPhoneMessageMax> pending{};
    size_t length = 0;
    bool request_kind = true;
    bool resync = false;  // an over-long message was dropped: skip up to the next XML declaration
};

// Back to the state of a new session.
void phone_cutter_reset(phone_message_cutter& cutter);

// Takes one read of the link (any count from 1 byte). A single byte while no message is being
// gathered, and zero bytes between messages, are the phone's keepalive. Every message completed by
// these bytes is dispatched, in order; the start of an unfinished one is kept for the next read.
void process_phone_read(phone_message_cutter& cutter, std::span<const char> read);

// Acts on one whole message: the first known element found in it decides.
void dispatch_phone_message(std::string_view message);

// The QoS traffic type for the phone's DSCP value: 0 best effort, 1 background, 3 audio/video,
// 4 voice.
constexpr int32_t qos_traffic_type_for_dscp(int32_t dscp)
{
    if (dscp == 0)
        return 0;
    if (dscp >= 1 && dscp <= 8)
        return 1;
    if (dscp >= 41 && dscp <= 56)
        return 4;
    return 3;  // 9 to 40, and anything out of range
}
