// SRTP on the media path: protecting one outgoing 10 ms packet, and unprotecting plus decoding one
// incoming G.722 frame. Each reports its heap allocations per packet (allocs_per_packet), the SRTP
// library's own included; library_allocs_per_protect is the library's alone, from the phone's side.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "alloc_count.h"
#include "common/media_flags.h"
#include "common/rtp_stream.h"
#include "media/g722_decoder.h"
#include "media/srtp_session.h"

namespace {

constexpr size_t kBuffer = 1500;
constexpr int kRtpHeader = 12;

void put_header(uint8_t* p, uint8_t pt, uint16_t seq, uint32_t ssrc)
{
    p[0] = 0x80;
    p[1] = pt;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[8] = static_cast<uint8_t>(ssrc >> 24);
    p[9] = static_cast<uint8_t>(ssrc >> 16);
    p[10] = static_cast<uint8_t>(ssrc >> 8);
    p[11] = static_cast<uint8_t>(ssrc);
}

void set_key(uint8_t* key, uint8_t seed)
{
    for (size_t i = 0; i < SRTP_MASTER_LEN; ++i)
        key[i] = static_cast<uint8_t>(seed + i * 13);
}

void report_allocations(benchmark::State& state, uint64_t allocations)
{
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// One 48 kHz unit (960 bytes of PCM) per packet, as the render thread sends it.
void BM_SrtpProtectPacket(benchmark::State& state)
{
    duvo_srtp_tx_init();
    duvo_srtp_fill_tx_policy();
    duvo_srtp_clear_sessions();
    set_key(g_media_flags.srtp_tx_key, 7);
    g_media_flags.new_talkspurt = 1;
    std::vector<uint8_t> packet(kBuffer, 0x55);
    const int len = kRtpHeader + 960;
    uint16_t seq = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        put_header(packet.data(), 96, seq++, g_rtp_ssrc);
        const uint64_t before = bench_allocations();
        const int out = rtp_to_srtp(packet, len);
        allocations += bench_allocations() - before;
        if (out != len + SRTP_AUTH_TAG_LEN) {
            state.SkipWithError("protection failed");
            break;
        }
        benchmark::DoNotOptimize(packet.data());
    }
    duvo_srtp_tx_shutdown();
    state.SetItemsProcessed(state.iterations());
    report_allocations(state, allocations);
}
BENCHMARK(BM_SrtpProtectPacket);

// A datagram from the phone: one 80-byte G.722 frame under SRTP, unprotected and decoded.
void BM_SrtpUnprotectAndDecodeG722Frame(benchmark::State& state)
{
    duvo_srtp_tx_init();
    duvo_srtp_fill_rx_policy();
    duvo_srtp_clear_sessions();
    uint8_t phone_key[SRTP_MASTER_LEN];
    set_key(phone_key, 40);
    hand_over_phone_key(phone_key);
    g_media_flags.rx_key_changed = 1;

    // The phone's sending session, independent of ours.
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_specific;
    policy.ssrc.value = 0xCAFE;
    policy.key = phone_key;
    policy.window_size = 128;
    srtp_t phone = nullptr;
    srtp_create(&phone, &policy);

    // Datagrams are made ahead in batches, outside the timing: each can be unprotected only once.
    constexpr size_t kBatch = 4096;
    const int rtp_len = kRtpHeader + static_cast<int>(G722_FRAME_BYTES);
    std::vector<std::vector<uint8_t>> batch(kBatch, std::vector<uint8_t>(kBuffer));
    std::vector<int> lens(kBatch);
    uint16_t seq = 0;
    uint64_t library_allocations = 0;  // the phone's protects: the SRTP library alone
    uint64_t library_protects = 0;
    auto refill = [&] {
        uint32_t noise = seq;
        for (size_t i = 0; i < kBatch; ++i) {
            put_header(batch[i].data(), 9, seq++, 0xCAFE);
            for (size_t b = 0; b < G722_FRAME_BYTES; ++b) {
                noise = noise * 1664525u + 1013904223u;
                batch[i][kRtpHeader + b] = static_cast<uint8_t>(noise >> 24);
            }
            lens[i] = rtp_len;
            const uint64_t before = bench_allocations();
            srtp_protect(phone, batch[i].data(), &lens[i]);
            library_allocations += bench_allocations() - before;
            ++library_protects;
        }
    };
    refill();

    G722DecoderState dec;
    G722_DecoderInit(&dec, 0);
    float out[G722_FRAME_SAMPLES];
    size_t next = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            refill();
            next = 0;
            state.ResumeTiming();
        }
        const uint64_t before = bench_allocations();
        const int len = srtp_to_rtp(batch[next], lens[next]);
        if (len != rtp_len) {
            state.SkipWithError("unprotection failed");
            break;
        }
        G722_DecodeFrame(&dec, batch[next].data() + kRtpHeader, out);
        allocations += bench_allocations() - before;
        benchmark::DoNotOptimize(out);
        ++next;
    }
    srtp_dealloc(phone);
    duvo_srtp_rx_shutdown();
    duvo_srtp_tx_shutdown();
    state.SetItemsProcessed(state.iterations());
    report_allocations(state, allocations);
    state.counters["library_allocs_per_protect"] =
        static_cast<double>(library_allocations) / static_cast<double>(library_protects);
}
BENCHMARK(BM_SrtpUnprotectAndDecodeG722Frame);

}  // namespace
