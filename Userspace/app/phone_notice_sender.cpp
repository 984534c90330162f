#include "app/phone_notice_sender.h"

#include <array>
#include <cstddef>

#include "link/xml_builders.h"
#include "usbdev/phone_notices.h"

namespace {

// What each notice becomes: its request and what the request carries.
enum class carries : uint8_t { nothing, text, report };

struct notice_row {
    phone_notice notice;
    int32_t code;
    carries arg;
};

constexpr std::array kRows = {
    notice_row{phone_notice::speaker_start, REQ_PB_START, carries::nothing},
    notice_row{phone_notice::speaker_stop, REQ_PB_STOP, carries::nothing},
    notice_row{phone_notice::mic_start, REQ_MIC_START, carries::nothing},
    notice_row{phone_notice::mic_stop, REQ_MIC_STOP, carries::nothing},
    notice_row{phone_notice::speaker_key, REQ_PC_APP_SRTP_KEY, carries::text},
    notice_row{phone_notice::speaker_volume, REQ_SPEAKER_VOLUME_SET, carries::text},
    notice_row{phone_notice::speaker_mute, REQ_SPEAKER_MUTE_SET, carries::text},
    notice_row{phone_notice::mic_volume, REQ_MIC_VOLUME_SET, carries::text},
    notice_row{phone_notice::mic_mute, REQ_MIC_MUTE_SET, carries::text},
    notice_row{phone_notice::hid_output, REQ_HID_SET_REPORT, carries::report},
    notice_row{phone_notice::enumeration_completed, REQ_NOTIFY_ENUMERATING_COMPLETED, carries::nothing},
    notice_row{phone_notice::web_server_query, REQ_WEB_SERVER_CONFIG, carries::nothing},
    notice_row{phone_notice::qos_query, REQ_QOS_DSCP_VALUE, carries::nothing},
};

// The table is indexed by the notice itself.
constexpr bool rows_in_order()
{
    for (size_t i = 0; i < kRows.size(); ++i)
        if (static_cast<size_t>(kRows[i].notice) != i)
            return false;
    return true;
}
static_assert(rows_in_order() && kRows.size() == static_cast<size_t>(phone_notice::qos_query) + 1,
              "one row per notice, in the notices' order");

void send_notice(phone_notice notice, const phone_notice_arg& arg)
{
    const size_t i = static_cast<size_t>(notice);
    if (i >= kRows.size())
        return;
    const notice_row& row = kRows[i];
    switch (row.arg) {
    case carries::nothing:
        prepare_and_send_request(row.code);
        return;
    case carries::text:
        prepare_and_send_request(row.code, arg.text);
        return;
    case carries::report:
        prepare_and_send_request(row.code, hid_set_report_arg{arg.report_id, arg.report_value});
        return;
    }
}

}  // namespace

void install_phone_notice_sender()
{
    g_phone_notice_sink = send_notice;
}
