// The PC's XML messages to the phone: one request (or the one response) per call, built whole
// on the caller's stack and written to the control link in one write.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

enum request_code : int32_t {
    REQ_GRUU_REQUEST = 1,
    REQ_DESKPHONE_SIGNOUT = 2,
    REQ_VERSION = 3,
    REQ_MEDIA_PORT = 4,
    REQ_NOTIFY_ENUMERATING_COMPLETED = 5,
    REQ_NOTIFY_PAIRED = 6,
    REQ_PB_START = 7,
    REQ_PB_STOP = 8,
    REQ_MIC_START = 9,
    REQ_MIC_STOP = 10,
    REQ_LC_INCOMING_CALL = 11,
    REQ_LC_OUTGOING_CALL = 12,
    REQ_LC_IN_CALL = 13,
    REQ_LC_MUTE = 14,
    REQ_LC_UNMUTE = 15,
    REQ_LC_HOLD_CALL = 16,
    REQ_LC_RESUME_CALL = 17,
    REQ_LC_END_CALL = 18,
    REQ_LOCAL_USER_NAME = 19,
    REQ_CALL_STATUS = 20,
    REQ_OTHER_PARTY_NAME = 21,
    REQ_OTHER_PARTY_NUMBER = 22,
    REQ_LMB_VERSION = 23,
    REQ_CLIENT_IP_ADDRESS = 24,
    REQ_PC_APP_SRTP_KEY = 25,
    REQ_WEB_SERVER_CONFIG = 26,
    REQ_MRQ_DISPLAY_NAME = 27,
    REQ_PC_LOCK_STATUS = 28,
    REQ_PASSCODE = 29,
    REQ_PASSCODE_ACK = 30,
    REQ_QOS_DSCP_VALUE = 31,
    REQ_MODE_REQUEST = 32,
    REQ_HID_SET_REPORT = 33,
    REQ_SPEAKER_VOLUME_SET = 34,
    REQ_SPEAKER_MUTE_SET = 35,
    REQ_MIC_VOLUME_SET = 36,
    REQ_MIC_MUTE_SET = 37,
    REQ_MIC_SRTP_RESET = 38,
    // Tells the phone the port the PC's media socket is bound to (default audio mode only). Not
    // one of the numbered requests above: codes 39 and on stay unknown.
    REQ_CLIENT_MEDIA_PORT = 0x100,
};

enum response_code : int32_t {
    RSP_SIGNIN_ENUMERATING = 3,
};

// The argument of REQ_HID_SET_REPORT: the report id and the report value.
struct hid_set_report_arg {
    uint8_t id;
    uint8_t value;
};

// The argument of REQ_MIC_SRTP_RESET.
struct mic_srtp_reset_arg {
    std::string_view errCode;
    std::string_view count;
};

// What a request carries, by code: nothing; a text (codes 19 to 22, 25 and 34 to 37, copied with
// XML's special characters escaped); the two HID bytes (33); the reset record (38).
using request_arg = std::variant<std::monostate, std::string_view, hid_set_report_arg, mic_srtp_reset_arg>;

// Builds the request of `code` and writes it. The message length on success; -1 when the write
// failed (the link is then ended and g_link_state.terminate_connection set), and -1 with nothing written when
// the code is unknown in the current audio mode, the argument does not fit the code, or the
// message would not fit its 1023 characters.
int32_t prepare_and_send_request(int32_t code, request_arg arg = {});

// The same for the one response, RSP_SIGNIN_ENUMERATING.
int32_t prepare_and_send_response(int32_t code);
