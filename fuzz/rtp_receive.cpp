// The phone's microphone datagrams as the receive thread takes them off the media socket: plain RTP,
// SRTP made with the phone's key (so the packet behind a valid tag is reached), or bytes that claim
// to be SRTP; linear PCM and G.722 at every microphone rate.
//
// Input: a mode byte, the microphone rate's index, then records of a 16-bit length and a datagram.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/media_flags.h"
#include "fuzz_support.h"
#include "media/media_link.h"
#include "media/rtp_receive.h"
#include "media/srtp_session.h"
#include "usbdev/rings.h"

namespace {

constexpr uint32_t kMicRates[] = {48000, 44100, 32000, 16000, 8000};
constexpr uint8_t kPhoneKey[SRTP_MASTER_LEN] = {0x90, 0x93, 0x96, 0x99, 0x9c, 0x9f, 0xa2, 0xa5, 0xa8, 0xab,
                                                0xae, 0xb1, 0xb4, 0xb7, 0xba, 0xbd, 0xc0, 0xc3, 0xc6, 0xc9,
                                                0xcc, 0xcf, 0xd2, 0xd5, 0xd8, 0xdb, 0xde, 0xe1, 0xe4, 0xe7};

enum class Mode { plain, protected_by_phone, claimed_srtp };

// The phone's own sending session, as its SRTP stack would protect the datagrams.
srtp_t phone_session()
{
    srtp_t phone = nullptr;
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = const_cast<uint8_t*>(kPhoneKey);
    policy.window_size = 128;
    return srtp_create(&phone, &policy) == srtp_err_status_ok ? phone : nullptr;
}

void drain_cp()
{
    std::array<uint8_t, CP_SLOT_BYTES> unit{};
    while (g_cp_ring.peek(g_cp_ring.fill().read % RING_SLOTS).filled)
        g_cp_ring.take(unit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        fuzz::quiet_full_log();
        duvo_srtp_tx_init();
        g_media_link.phone_addr.sin_family = AF_INET;
        g_media_link.phone_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }();
    (void)once;
    FuzzedDataProvider in(data, size);
    const auto mode = static_cast<Mode>(in.ConsumeIntegralInRange<int>(0, 2));
    // The converters' set-up is costly at some rates: made once per rate, copied for each input.
    static const auto prepared = [] {
        std::vector<std::unique_ptr<rtp_rx_context>> all;
        for (uint32_t rate : kMicRates) {
            all.push_back(std::make_unique<rtp_rx_context>());
            if (!rtp_rx_init(*all.back(), rate))
                std::abort();
        }
        return all;
    }();
    auto ctx = std::make_unique<rtp_rx_context>(*prepared[in.ConsumeIntegralInRange<size_t>(0, std::size(kMicRates) - 1)]);
    g_media_flags.mic_active = 1;
    g_media_flags.mic_ready = 1;
    g_media_flags.srtp_enabled = mode == Mode::plain ? 0 : 1;
    g_media_flags.srtp_key_present = g_media_flags.srtp_enabled.load();
    if (mode != Mode::plain) {
        hand_over_phone_key(kPhoneKey);
        duvo_srtp_fill_rx_policy();
        g_media_flags.rx_key_changed = 1;  // a fresh receive session: the replay window starts anew
    }
    srtp_t phone = mode == Mode::protected_by_phone ? phone_session() : nullptr;

    const sockaddr_in from = g_media_link.phone_addr;
    while (in.remaining_bytes() > 0) {
        std::vector<uint8_t> datagram = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, RTP_RX_BUFFER_BYTES));
        size_t length = datagram.size();
        if (phone != nullptr && length + SRTP_MAX_TRAILER_LEN <= ctx->buffer.size()) {
            datagram.resize(length + SRTP_MAX_TRAILER_LEN);
            int len = static_cast<int>(length);
            if (srtp_protect(phone, datagram.data(), &len) == srtp_err_status_ok)
                length = static_cast<size_t>(len);
        }
        std::copy_n(datagram.begin(), std::min(length, ctx->buffer.size()), ctx->buffer.begin());
        rtp_rx_datagram(*ctx, length, from);
        drain_cp();
    }
    if (phone != nullptr)
        srtp_dealloc(phone);
    duvo_srtp_rx_shutdown();
    return 0;
}
