#include "link/keepalive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/link_state.h"
#include "common/media_flags.h"
#include "link/control_link.h"
#include "link/xml_builders.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"


namespace {

// Error counts at which a new key is asked for: the 3rd, then every 15th.
constexpr bool is_key_request_count(uint32_t count) { return count == 3 || count % 15 == 0; }

bool phone_is_simulator()
{
    return phone_address() == KEEP_ALIVE_SIMULATOR_IP;
}

}  // namespace

void phone_keepalive_received()
{
    g_link_state.no_answer_seconds = 0;
    DUVO_LOG(DUVO_DBG_DBG, "Keepalive pkt received from IPP");
}

void keep_alive()
{
    DUVO_LOG(DUVO_DBG_WRN, "keepalive thread launched .... ");
    const platform::Event shutdown =
        platform::create_event(platform::EventReset::kAuto, false, KEEP_ALIVE_SHUTDOWN_EVENT_NAME);
    if (!shutdown) {
        DUVO_ERR("could not create event KALVEX_VUSB_SHUTDOWN_KEEP_ALIVE_THREAD");
        DUVO_LOG(DUVO_DBG_WRN, "keepalive thread exit ......");
        return;
    }
    const platform::WaitItem stop = platform::stop_request_item();

    uint32_t tick = 0;
    uint32_t error_count = 0;
    bool wait_failure_logged = false;
    g_link_state.no_answer_seconds = 0;

    for (;;) {
        const uint32_t r = platform::wait_any({shutdown, stop}, KEEP_ALIVE_TICK_MS);
        if (r == platform::kWaitObject0 || r == platform::kWaitObject0 + 1) {
            DUVO_LOG(DUVO_DBG_WRN, "Keep alive thread shutdown event received");
            break;
        }
        if (r != platform::kWaitTimeout) {
            // No tick; pause a tick's length rather than spin on a wait that keeps failing.
            if (!wait_failure_logged)
                DUVO_ERR("keepalive wait failed: %d", static_cast<int>(platform::last_error()));
            wait_failure_logged = true;
            platform::sleep_ms(KEEP_ALIVE_TICK_MS);
            continue;
        }
        ++tick;

        if (g_media_flags.srtp_key_error.load() != 0) {
            ++error_count;
            if (is_key_request_count(error_count)) {
                // Taken and cleared in one step: a bit the receive side sets meanwhile stays for the next request.
                const uint32_t bits = g_media_flags.srtp_key_error.exchange(0);
                if (bits != 0) {
                    DUVO_ERR("Requesting new srtp key err %x count %d", bits, static_cast<int>(error_count));
                    char err_code[16];
                    char count[16];
                    std::snprintf(err_code, sizeof err_code, "0x%x", bits);
                    std::snprintf(count, sizeof count, "%u", error_count);
                    prepare_and_send_request(REQ_MIC_SRTP_RESET, mic_srtp_reset_arg{err_code, count});
                }
            }
        } else {
            error_count = 0;
        }

        if (tick % KEEP_ALIVE_SEND_TICKS != 0)
            continue;
        g_link_state.no_answer_seconds += KEEP_ALIVE_STEP_SECONDS;
        constexpr char kKeepaliveByte[1] = {0};
        if (sendTLSData(kKeepaliveByte) < 0) {
            LINK_END_LINE("Failed to send keepalive packet");
            g_link_state.terminate_connection = 1;
            if (close_control_link() == SOCKET_ERROR)
                DUVO_ERR("Error %d", errno);
            continue;
        }
        DUVO_LOG(DUVO_DBG_DBG, "keepalive pkt sent to IPP");
        if (g_link_state.no_answer_seconds.load() >= KEEP_ALIVE_LIMIT_SECONDS && !phone_is_simulator()) {
            DUVO_ERR("IP-Phone not reachable: kill all the threads");
            g_link_state.terminate_connection = 1;
            if (close_control_link() == SOCKET_ERROR)
                DUVO_ERR("Error %d", errno);
        }
    }
    DUVO_LOG(DUVO_DBG_WRN, "keepalive thread exit ......");
}
