#include "media/srtp_session.h"

#include <array>
#include <cstring>
#include <string.h>  // explicit_bzero

#include "common/media_flags.h"
#include "common/rtp_stream.h"
#include "platform/log/log.h"

srtp_policy_t g_srtp_tx_policy{};
srtp_policy_t g_srtp_rx_policy{};
srtp_t g_srtp_tx_session = nullptr;
srtp_t g_srtp_rx_session = nullptr;
srtp_err_status_t g_srtp_tx_status = srtp_err_status_ok;
srtp_err_status_t g_srtp_rx_status = srtp_err_status_ok;

std::atomic<uint32_t> g_srtp_unprotect_failures{0};
std::atomic<uint32_t> g_srtp_no_rx_session_drops{0};

namespace {

constexpr int kRtpHeaderLen = 12;
constexpr unsigned long kReplayWindow = 128;

// Failures that repeat with every packet (100 a second) are logged for the 1st, 201st, 401st ...
constexpr uint32_t kLogEvery = 200;

bool log_due(uint32_t count_after_increment)
{
    return (count_after_increment - 1) % kLogEvery == 0;
}

// Send-side failure counts; the render thread alone touches them.
uint32_t s_tx_release_failures = 0;
uint32_t s_tx_create_failures = 0;
uint32_t s_tx_no_session = 0;
uint32_t s_tx_protect_failures = 0;
uint32_t s_tx_bad_length = 0;
uint32_t s_tx_recreations_after_failure = 0;
std::atomic<uint32_t> s_rx_bad_length{0};

// Error lines under the name of the entry point that failed, whatever helper writes them.
#define SRTP_ERR_AS(func, ...)                                                  \
    do {                                                                        \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR)        \
            log_error_line(func, __LINE__, __VA_ARGS__);                        \
    } while (0)

void fill_policy(srtp_policy_t& policy, srtp_ssrc_type_t ssrc_type, uint32_t ssrc)
{
    policy = srtp_policy_t{};
    policy.ssrc.type = ssrc_type;
    policy.ssrc.value = ssrc;
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.rtcp.sec_serv = sec_serv_none;  // RTCP is not used
    policy.key = nullptr;                   // attached only while a session is created
    policy.window_size = kReplayWindow;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;
}

// Creates a session from the policy and a private copy of the key, which is wiped afterwards.
srtp_err_status_t create_session(srtp_t& session, srtp_policy_t& policy, const uint8_t* key)
{
    std::array<uint8_t, SRTP_MASTER_LEN> copy;
    std::memcpy(copy.data(), key, copy.size());
    policy.key = copy.data();
    session = nullptr;
    const srtp_err_status_t status = srtp_create(&session, &policy);
    policy.key = nullptr;
    explicit_bzero(copy.data(), copy.size());
    if (status != srtp_err_status_ok)
        session = nullptr;
    return status;
}

// Releases a session; the handle is none afterwards whatever the library says.
srtp_err_status_t release_session(srtp_t& session)
{
    const srtp_err_status_t status = srtp_dealloc(session);
    session = nullptr;
    return status;
}

// A talk spurt's creation is always logged; one after a failure only at the usual rate, since a
// failure that repeats would bring one every packet.
void recreate_tx_session(bool after_failure)
{
    if (g_srtp_tx_session != nullptr)
        g_srtp_tx_status = release_session(g_srtp_tx_session);
    // Without a session this reports the status a failed creation left.
    if (g_srtp_tx_status != srtp_err_status_ok && log_due(++s_tx_release_failures))
        SRTP_ERR_AS("rtp_to_srtp", "render: srtp shutdown failed with error code %d",
                    static_cast<int>(g_srtp_tx_status));

    g_srtp_tx_policy.ssrc.value = g_rtp_ssrc;
    g_srtp_tx_status = create_session(g_srtp_tx_session, g_srtp_tx_policy, g_media_flags.srtp_tx_key);
    if (g_srtp_tx_status != srtp_err_status_ok) {
        if (log_due(++s_tx_create_failures))
            SRTP_ERR_AS("rtp_to_srtp", "render: srtp create failed with error code %d",
                        static_cast<int>(g_srtp_tx_status));
    } else if (!after_failure || log_due(++s_tx_recreations_after_failure)) {
        DUVO_LOG(DUVO_DBG_WRN, "render: srtp create is success %d", 0);
    }
}

void recreate_rx_session()
{
    if (g_srtp_rx_session != nullptr)
        g_srtp_rx_status = release_session(g_srtp_rx_session);
    if (g_srtp_rx_status != srtp_err_status_ok)
        SRTP_ERR_AS("srtp_to_rtp", "capture: srtp shutdown failed with error code %d",
                    static_cast<int>(g_srtp_rx_status));

    std::array<uint8_t, SRTP_RX_KEY_ROOM> key;
    copy_phone_key(key);
    g_srtp_rx_status = create_session(g_srtp_rx_session, g_srtp_rx_policy, key.data());
    explicit_bzero(key.data(), key.size());
    if (g_srtp_rx_status != srtp_err_status_ok)
        SRTP_ERR_AS("srtp_to_rtp", "capture: srtp create failed with error code %d",
                    static_cast<int>(g_srtp_rx_status));
    else
        DUVO_LOG(DUVO_DBG_WRN, "capture: srtp create is success %d", 0);
}

}  // namespace

srtp_err_status_t duvo_srtp_tx_init()
{
    const srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok)
        DUVO_ERR("render: srtp initialization failed with error code %d", static_cast<int>(status));
    return status;
}

void duvo_srtp_fill_tx_policy()
{
    fill_policy(g_srtp_tx_policy, ssrc_specific, g_rtp_ssrc);
}

void duvo_srtp_fill_rx_policy()
{
    fill_policy(g_srtp_rx_policy, ssrc_any_inbound, 0);
}

void duvo_srtp_clear_sessions()
{
    // The receive thread of the previous phone session may have ended without releasing its own.
    for (srtp_t* session : {&g_srtp_tx_session, &g_srtp_rx_session}) {
        if (*session == nullptr)
            continue;
        const srtp_err_status_t status = release_session(*session);
        if (status != srtp_err_status_ok)
            DUVO_ERR("render: srtp shutdown failed with error code %d", static_cast<int>(status));
    }
    g_srtp_tx_status = srtp_err_status_ok;
    g_srtp_rx_status = srtp_err_status_ok;
}

int rtp_to_srtp(std::span<uint8_t> buffer, int length)
{
    if (length < kRtpHeaderLen || buffer.size() < static_cast<size_t>(length) + SRTP_PACKET_ROOM) {
        if (log_due(++s_tx_bad_length))
            DUVO_ERR("RTP packet of %d bytes does not fit a buffer of %zu with the SRTP trailer", length,
                     buffer.size());
        return 0;
    }

    // The flag is taken before the key is read: a key written meanwhile sets it again.
    const bool talkspurt = g_media_flags.new_talkspurt.exchange(0) != 0;
    if (talkspurt || g_srtp_tx_status != srtp_err_status_ok)
        recreate_tx_session(!talkspurt);

    if (g_srtp_tx_session == nullptr) {
        if (log_due(++s_tx_no_session))
            DUVO_ERR("Failed to encrypt SRTP packet. No TX session is found");
        return 0;
    }

    int protected_len = length;
    g_srtp_tx_status = srtp_protect(g_srtp_tx_session, buffer.data(), &protected_len);
    if (g_srtp_tx_status != srtp_err_status_ok) {
        if (log_due(++s_tx_protect_failures))
            DUVO_ERR("srtp protection failed with code %d", static_cast<int>(g_srtp_tx_status));
        // The next session must not run the same key stream again: it gets a new SSRC, which the
        // next packet carries.
        g_rtp_ssrc += RTP_SSRC_STEP;
        return 0;
    }
    return protected_len;
}

int srtp_to_rtp(std::span<uint8_t> buffer, int length)
{
    if (g_media_flags.rx_key_changed.exchange(0) != 0) {
        recreate_rx_session();
        g_media_flags.srtp_key_error.store(0);
    }

    DUVO_LOG(DUVO_DBG_DUMP, "bytes_received = %d", length);

    if (length <= 0 || static_cast<size_t>(length) > buffer.size()) {
        if (log_due(s_rx_bad_length.fetch_add(1) + 1))
            DUVO_ERR("datagram length %d outside its buffer of %zu bytes", length, buffer.size());
        return -1;
    }

    if (g_srtp_rx_session != nullptr) {
        int rtp_len = length;
        g_srtp_rx_status = srtp_unprotect(g_srtp_rx_session, buffer.data(), &rtp_len);
        if (g_srtp_rx_status == srtp_err_status_ok)
            return rtp_len;
        g_media_flags.srtp_key_error.fetch_or(SRTP_ERR_UNPROTECT);
        if (log_due(g_srtp_unprotect_failures.fetch_add(1) + 1))
            DUVO_ERR("srtp unprotection failed with code %d", static_cast<int>(g_srtp_rx_status));
        return -1;
    }

    g_media_flags.srtp_key_error.fetch_or(SRTP_ERR_NO_RX_SESSION);
    if (log_due(g_srtp_no_rx_session_drops.fetch_add(1) + 1))
        DUVO_ERR("Failed to decrypt. No RX SRTP session found");
    return -1;
}

void duvo_srtp_tx_shutdown()
{
    if (g_srtp_tx_session != nullptr) {
        g_srtp_tx_status = release_session(g_srtp_tx_session);
        if (g_srtp_tx_status != srtp_err_status_ok)
            DUVO_ERR("render: srtp shutdown failed with error code %d", static_cast<int>(g_srtp_tx_status));
    }
    const srtp_err_status_t status = srtp_shutdown();
    if (status != srtp_err_status_ok)
        DUVO_ERR("render: srtp shutdown failed with error code %d", static_cast<int>(status));
}

void duvo_srtp_rx_shutdown()
{
    if (g_srtp_rx_session == nullptr)
        return;
    g_srtp_rx_status = release_session(g_srtp_rx_session);
    if (g_srtp_rx_status != srtp_err_status_ok)
        DUVO_ERR("render: srtp shutdown failed with error code %d", static_cast<int>(g_srtp_rx_status));
}
