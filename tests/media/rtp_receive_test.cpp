#include "media/rtp_receive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/link_state.h"
#include "common/media_flags.h"
#include "link/association.h"
#include "media/media_link.h"
#include "media/srtp_session.h"
#include "media_test_support.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "reference/g722_reference.h"
#include "support/log_capture.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/descriptors.h"
#include "usbdev/rings.h"
#include "usbdev/stream_state.h"

namespace {

using media_test::UdpSocket;
using Bytes = std::vector<uint8_t>;

// An RTP datagram: the fixed header, csrc_count CSRC entries, an extension of ext_words words
// (none when negative), the payload, then padding bytes (the last one giving their count).
Bytes rtp(uint8_t type, const Bytes& payload, uint8_t csrc_count = 0, int ext_words = -1, uint8_t padding = 0)
{
    // Sized first: GCC 12 at -O2 warns falsely (array-bounds) when a small vector grows by a range.
    Bytes p;
    p.reserve(RTP_FIXED_HEADER_LEN + 4 * csrc_count + (ext_words >= 0 ? 4 + 4 * ext_words : 0) + payload.size() +
              padding);
    p = {static_cast<uint8_t>(0x80 | (ext_words >= 0 ? 0x10 : 0) | (padding ? 0x20 : 0) | csrc_count),
         static_cast<uint8_t>(0x80 | type),  // a marker is ignored
         0x12, 0x34, 0, 0, 0x10, 0, 0xAB, 0xCD, 0xEF, 0x01};
    for (int i = 0; i < 4 * csrc_count; ++i)
        p.push_back(0xC5);
    if (ext_words >= 0) {
        p.insert(p.end(), {0xBE, 0xDE, 0, static_cast<uint8_t>(ext_words)});
        for (int i = 0; i < 4 * ext_words; ++i)
            p.push_back(0xE7);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    for (int i = 1; i <= padding; ++i)
        p.push_back(i == padding ? padding : 0xAA);
    return p;
}

// Big-endian samples base, base+1, ... as the phone sends linear PCM.
Bytes l16_be(size_t bytes, uint16_t base)
{
    Bytes b(bytes);
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const uint16_t v = static_cast<uint16_t>(base + i / 2);
        b[i] = static_cast<uint8_t>(v >> 8);
        b[i + 1] = static_cast<uint8_t>(v);
    }
    return b;
}

// The same samples as the host reads them from the CP ring.
Bytes l16_le(size_t bytes, uint16_t base)
{
    Bytes b = l16_be(bytes, base);
    for (size_t i = 0; i + 1 < bytes; i += 2)
        std::swap(b[i], b[i + 1]);
    return b;
}

// The datagram with another SSRC (bytes 8 to 11).
Bytes with_ssrc(Bytes p, uint32_t ssrc)
{
    for (int i = 0; i < 4; ++i)
        p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

// 10 ms of a tone at 48 kHz as big-endian linear PCM, starting at sample `from`.
Bytes l16_tone(double freq, size_t from)
{
    const std::vector<int16_t> t = media_test::tone(freq, 48000, from + 480);
    Bytes b;
    for (size_t i = from; i < t.size(); ++i) {
        b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(t[i]) >> 8));
        b.push_back(static_cast<uint8_t>(t[i]));
    }
    return b;
}

// Every entry written since the last call, oldest first.
std::vector<Bytes> drain_cp()
{
    std::vector<Bytes> out;
    while (g_cp_ring.peek(g_cp_ring.fill().read % RING_SLOTS).filled) {
        Bytes d(CP_SLOT_BYTES);
        d.resize(g_cp_ring.take(d));
        out.push_back(d);
    }
    return out;
}

std::vector<int16_t> samples_of(const std::vector<Bytes>& entries)
{
    std::vector<int16_t> s;
    for (const Bytes& e : entries)
        for (size_t i = 0; i + 1 < e.size(); i += 2)
            s.push_back(static_cast<int16_t>(e[i] | (e[i + 1] << 8)));
    return s;
}

TEST(RtpParse, FindsThePayloadPerRfc3550)
{
    struct Case {
        const char* name;
        Bytes packet;
        rtp_parse_result result;
        size_t offset;
        size_t length;
    };
    const Bytes pl(20, 0x55);
    const Case cases[] = {
        {"fixed header", rtp(96, pl), rtp_parse_result::ok, 12, 20},
        {"two CSRCs", rtp(96, pl, 2), rtp_parse_result::ok, 20, 20},
        {"extension of 3 words", rtp(96, pl, 0, 3), rtp_parse_result::ok, 28, 20},
        {"empty extension", rtp(96, pl, 0, 0), rtp_parse_result::ok, 16, 20},
        {"CSRC and extension", rtp(96, pl, 1, 1), rtp_parse_result::ok, 24, 20},
        {"padding", rtp(96, pl, 0, -1, 4), rtp_parse_result::ok, 12, 20},
        {"header only", rtp(96, {}), rtp_parse_result::ok, 12, 0},
        {"padding is the whole payload", rtp(96, {}, 0, -1, 3), rtp_parse_result::ok, 12, 0},
        {"short of the fixed header", Bytes(11, 0x80), rtp_parse_result::too_short, 0, 0},
        {"short of its CSRC list", Bytes{0x8F, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, rtp_parse_result::too_short, 0, 0},
        {"short of its extension", Bytes{0x90, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 9, 1, 2}, rtp_parse_result::too_short, 0, 0},
        {"padding count 0", [] { Bytes p = rtp(96, Bytes(8, 1), 0, -1, 2); p.back() = 0; return p; }(), rtp_parse_result::bad_padding, 0, 0},
        {"padding beyond the payload", [] { Bytes p = rtp(96, Bytes(8, 1), 0, -1, 2); p.back() = 11; return p; }(), rtp_parse_result::bad_padding, 0, 0},
        {"version 1", [&pl] { Bytes p = rtp(96, pl); p[0] = 0x40; return p; }(), rtp_parse_result::bad_version, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtp_payload_view v;
        ASSERT_EQ(rtp_parse(c.packet, v), c.result);
        if (c.result != rtp_parse_result::ok)
            continue;
        EXPECT_EQ(v.payload_type, 96);
        EXPECT_EQ(v.offset, c.offset);
        EXPECT_EQ(v.length, c.length);
    }
}

TEST(G722Sample, RoundsHalfAwayFromZeroAndClamps)
{
    const std::pair<float, int16_t> cases[] = {{32767.4f, 32767}, {-32768.9f, -32768}, {40000.0f, 32767},
                                               {-40000.0f, -32768}, {1.5f, 2},          {-1.5f, -2},
                                               {0.49f, 0},          {-0.49f, 0}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(g722_float_to_pcm(in), out) << in;
}

class RtpReceive : public testing::Test {
protected:
    void SetUp() override
    {
        audio_rings_reset();
        drain_cp();
        g_cp_ring.restart_positions();
        reset_media_flags();
        g_media_flags.mic_active = 1;
        g_media_flags.mic_ready = 1;
        g_media_link.phone_addr = UdpSocket::address("127.0.0.1", 5004);
        ASSERT_TRUE(rtp_rx_init(*ctx_, 48000));
    }
    void TearDown() override { drain_cp(); }

    // One datagram through the receive steps, as received from ip and port.
    void receive(const Bytes& datagram, const char* ip = "127.0.0.1", uint16_t port = 5004)
    {
        ASSERT_LE(datagram.size(), ctx_->buffer.size());
        std::memcpy(ctx_->buffer.data(), datagram.data(), datagram.size());
        rtp_rx_datagram(*ctx_, datagram.size(), UdpSocket::address(ip, port));
    }

    std::unique_ptr<rtp_rx_context> ctx_ = std::make_unique<rtp_rx_context>();
};

TEST_F(RtpReceive, PayloadsBecomeEntriesAtTheMicrophoneRate)
{
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<size_t> entry_sizes;
    };
    const Case cases[] = {
        {"L16 10 ms", rtp(96, l16_be(960, 0)), {960}},
        {"L16 beyond 10 ms is cut", rtp(96, l16_be(1000, 0)), {960}},
        {"L16 5 ms", rtp(96, l16_be(480, 0)), {480}},
        {"L16 with a lone last byte", rtp(96, l16_be(481, 0)), {480}},
        {"unexpected type played as L16", rtp(0, l16_be(960, 0)), {960}},
        {"two G.722 frames at 48 kHz", rtp(9, Bytes(160, 0xFA)), {960, 960}},
        {"G.722 with a short piece", rtp(9, Bytes(100, 0xFA)), {960}},
        {"header only", rtp(96, {}), {}},
        {"shorter than a header", Bytes(8, 0x80), {}},
        {"bad padding", [] { Bytes p = rtp(96, Bytes(8, 1), 0, -1, 2); p.back() = 0; return p; }(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receive(c.datagram);
        std::vector<size_t> sizes;
        for (const Bytes& e : drain_cp())
            sizes.push_back(e.size());
        EXPECT_EQ(sizes, c.entry_sizes);
    }
}

TEST_F(RtpReceive, HeaderVariantsNeverReachTheHostAsAudio)
{
    const Bytes payload = l16_be(480, 0x0102);
    for (const Bytes& d : {rtp(96, payload, 3), rtp(96, payload, 0, 2), rtp(96, payload, 2, 1, 7),
                           rtp(96, payload, 0, -1, 1)}) {
        receive(d);
        const std::vector<Bytes> e = drain_cp();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0], l16_le(480, 0x0102));
    }
}

TEST_F(RtpReceive, OnlyThePhoneReadyWithItsKeyIsHeard)
{
    const Bytes good = rtp(96, l16_be(960, 7));

    g_media_flags.srtp_key_error = SRTP_ERR_UNPROTECT;
    receive(good, "127.0.0.2");  // another sender: nothing, no flag changes
    EXPECT_TRUE(drain_cp().empty());
    EXPECT_EQ(g_media_flags.srtp_key_error.load(), SRTP_ERR_UNPROTECT);
    EXPECT_EQ(ctx_->drops, 0u);

    g_media_flags.mic_ready = 0;
    receive(good);
    EXPECT_TRUE(drain_cp().empty());
    EXPECT_EQ(ctx_->drops, 1u);
    g_media_flags.mic_ready = 1;

    g_media_flags.srtp_enabled = 1;  // without the phone's key
    receive(good);
    EXPECT_TRUE(drain_cp().empty());
    EXPECT_EQ(g_media_flags.srtp_key_error.load(), SRTP_ERR_UNPROTECT | SRTP_ERR_NO_KEY);
    g_media_flags.srtp_enabled = 0;

    receive(rtp(96, {}));  // accepted, though it carries nothing: the error word clears
    EXPECT_EQ(g_media_flags.srtp_key_error.load(), 0u);
    receive(good);
    EXPECT_EQ(drain_cp().size(), 1u);
}

// Without SRTP anyone can send to the media port, also with the phone's address as sender: only
// the phone's port and its stream's SSRC are heard; a new SSRC only once the stream restarts.
TEST_F(RtpReceive, OnlyThePhonesPortAndStreamAreHeard)
{
    platform::VirtualClock clock;
    test_support::LogCapture log(DUVO_DBG_INFO);
    g_device_run.mic_starts = 1;
    const Bytes audio = rtp(96, l16_be(960, 7));
    constexpr uint32_t kPhone = 0xABCDEF01;  // what rtp() writes
    struct Step {
        const char* what;
        uint16_t port;
        uint32_t ssrc;
        bool heard;
        void (*before)(platform::VirtualClock&);
    };
    const auto nothing = [](platform::VirtualClock&) {};
    const Step steps[] = {
        {"the phone's first datagram", 5004, kPhone, true, nothing},
        {"another port", 5006, kPhone, false, nothing},
        {"another SSRC", 5004, 0x11111111, false, nothing},
        {"the phone again", 5004, kPhone, true, nothing},
        {"another SSRC, just under the phone's silence", 5004, 0x11111111, false,
         [](platform::VirtualClock& c) { c.advance(RTP_RX_SSRC_IDLE_MS - 1); }},
        {"the phone after the host restarted the microphone, with a new SSRC", 5004, 0x22222222, true,
         [](platform::VirtualClock&) { ++g_device_run.mic_starts; }},
        {"the old SSRC", 5004, kPhone, false, nothing},
        {"another port, also in a new stream", 5006, 0x33333333, false, [](platform::VirtualClock&) { ++g_device_run.mic_starts; }},
        {"a new SSRC after the phone's silence", 5004, 0x44444444, true,
         [](platform::VirtualClock& c) { c.advance(RTP_RX_SSRC_IDLE_MS); }},
        {"the SSRC before it", 5004, 0x22222222, false, nothing},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.before(clock);
        receive(with_ssrc(audio, st.ssrc), "127.0.0.1", st.port);
        EXPECT_EQ(drain_cp().size(), st.heard ? 1u : 0u);
    }
    EXPECT_EQ(log.count("Mic data from 127.0.0.1 port 5006 dropped: the phone sends from port 5004"), 2u) << log.text();
    EXPECT_EQ(log.count("Mic data from 127.0.0.1 with SSRC 0x11111111 dropped: the phone's stream is 0xABCDEF01"), 2u);
    EXPECT_EQ(ctx_->drops, 0u);  // no "No ACK or No Key" count for them

    // A phone that announced no port: the first port it was heard from is its port.
    g_media_link.phone_addr.sin_port = 0;
    ASSERT_TRUE(rtp_rx_init(*(ctx_ = std::make_unique<rtp_rx_context>()), 48000));
    receive(audio, "127.0.0.1", 6000);
    EXPECT_EQ(drain_cp().size(), 1u);
    receive(audio, "127.0.0.1", 6001);
    EXPECT_TRUE(drain_cp().empty());
    receive(audio, "127.0.0.1", 6000);
    EXPECT_EQ(drain_cp().size(), 1u);
}

// A flood from another port is logged at a bounded rate.
TEST_F(RtpReceive, DroppedSourcesAreLoggedAtABoundedRate)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    for (int i = 0; i < 500; ++i)
        receive(rtp(96, l16_be(16, 0)), "127.0.0.1", 5006);
    EXPECT_LE(log.count("dropped: the phone sends from port 5004"), kLogLimitLines);
    EXPECT_TRUE(drain_cp().empty());
}

TEST_F(RtpReceive, RepeatedDropsAndOddTypesAreLoggedAtAMeasuredRate)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    g_media_flags.mic_ready = 0;
    for (int i = 0; i < 402; ++i)
        receive(rtp(96, l16_be(16, 0)));
    EXPECT_EQ(log.count("Dropping received Mic data Due to No ACK or No Key from phone state:1 ready:0 srtp:0 key:0"),
              2u);  // once in every 201

    g_media_flags.mic_ready = 1;
    g_rtp_rx_unexpected_types = 0;
    for (int i = 0; i < 399; ++i)
        receive(rtp(0, l16_be(16, 0)));
    drain_cp();
    EXPECT_EQ(log.count("Mic data unexpected payload type 0"), 1u);  // the 200th; the 400th is next
}

TEST_F(RtpReceive, G722ToneArrivesAtPitchAndSpeed)
{
    const std::vector<int16_t> tone = media_test::tone(1000, 16000, 8000, 8000.0);  // 500 ms
    const Bytes codes = g722ref::encode(tone);
    ASSERT_EQ(codes.size(), 4000u);
    std::vector<Bytes> entries;
    for (size_t at = 0; at < codes.size(); at += 160) {  // 20 ms datagrams
        receive(rtp(9, Bytes(codes.begin() + at, codes.begin() + at + 160)));
        for (Bytes& e : drain_cp())
            entries.push_back(std::move(e));
    }
    ASSERT_EQ(entries.size(), 50u);
    const std::vector<int16_t> out = samples_of(entries);
    ASSERT_EQ(out.size(), 24000u);  // 500 ms at 48 kHz: the phone is heard at its own speed
    const std::span<const int16_t> tail = std::span<const int16_t>(out).last(4800);
    const double level = media_test::amplitude_at(tail, 1000, 48000);
    EXPECT_NEAR(level, 8000.0, 800.0);
    // Played at 16 kHz samples per 48 kHz slot the tone would sit at 333 Hz; repeated samples would
    // leave its image at 15 kHz.
    EXPECT_LT(media_test::amplitude_at(tail, 1000.0 / 3, 48000), level * 0.01);
    EXPECT_LT(media_test::amplitude_at(tail, 15000, 48000), level * 0.01);
}

TEST_F(RtpReceive, SrtpFromThePhoneIsUnprotected)
{
    ASSERT_EQ(duvo_srtp_tx_init(), srtp_err_status_ok);
    std::array<uint8_t, SRTP_MASTER_LEN> key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0x90 + 3 * i);
    hand_over_phone_key(key);
    duvo_srtp_fill_rx_policy();
    g_media_flags.rx_key_changed = 1;
    g_media_flags.srtp_enabled = 1;
    g_media_flags.srtp_key_present = 1;

    srtp_t phone = nullptr;
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = key.data();
    policy.window_size = 128;
    ASSERT_EQ(srtp_create(&phone, &policy), srtp_err_status_ok);

    auto protect = [&](uint16_t seq, uint16_t base) {
        Bytes p = rtp(96, l16_be(960, base));
        p[2] = static_cast<uint8_t>(seq >> 8);
        p[3] = static_cast<uint8_t>(seq);
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        int len = static_cast<int>(p.size() - SRTP_MAX_TRAILER_LEN);
        EXPECT_EQ(srtp_protect(phone, p.data(), &len), srtp_err_status_ok);
        p.resize(static_cast<size_t>(len));
        return p;
    };
    // A forged datagram that fails authentication latches nothing: the phone's stream is heard.
    Bytes forged = with_ssrc(rtp(96, l16_be(960, 0x1111)), 0x0BAD0BAD);
    forged.resize(forged.size() + 10, 0x5A);
    receive(forged);
    EXPECT_TRUE(drain_cp().empty());
    receive(protect(1, 0x2222));
    std::vector<Bytes> e = drain_cp();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], l16_le(960, 0x2222));

    Bytes tampered = protect(2, 0x3333);
    tampered[40] ^= 1;
    receive(tampered);
    EXPECT_TRUE(drain_cp().empty());
    EXPECT_NE(g_media_flags.srtp_key_error.load() & SRTP_ERR_UNPROTECT, 0u);

    srtp_dealloc(phone);
    duvo_srtp_rx_shutdown();
    srtp_shutdown();
}

// The thread itself on a real loopback socket.
class ReceiveThread : public testing::Test {
protected:
    void SetUp() override
    {
        audio_rings_reset();
        drain_cp();
        g_cp_ring.restart_positions();
        reset_media_flags();
        g_media_flags.mic_active = 1;
        g_media_flags.mic_ready = 1;
        g_media_link.pc_ip = htonl(INADDR_LOOPBACK);
        g_media_link.port = media_test::free_udp_port();
        g_media_link.socket = media_socket_.fd();
        g_media_link.phone_addr = phone_.local();
        // As the association binds it; another port should the one just free be taken by now.
        ASSERT_NE(bind_media_socket(), 0);
    }
    void TearDown() override
    {
        if (thread_) {
            EXPECT_TRUE(platform::stop_and_reap(thread_, 2000));
        }
        media_link_reset();
        drain_cp();
    }

    bool start(const test_support::LogCapture& log)
    {
        thread_ = platform::start_thread([] { samples_receive_thread(); }, "rtp-rx");
        for (int i = 0; i < 2000 && !thread_.ended(); ++i) {
            if (log.count("Launched Samples receive thread ............. 960") == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::vector<Bytes> wait_entries(size_t n)
    {
        std::vector<Bytes> got;
        for (int i = 0; i < 2000 && got.size() < n; ++i) {
            for (Bytes& e : drain_cp())
                got.push_back(std::move(e));
            if (got.size() < n)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }

    UdpSocket media_socket_;
    UdpSocket phone_{"127.0.0.1"};
    platform::Event start_stop_ =
        platform::create_event(platform::EventReset::kManual, false, CP_START_STOP_EVENT_NAME);
    platform::Thread thread_;
};

TEST_F(ReceiveThread, TakesThePhonesDatagramsOnlyAndStopsOnRequest)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    ASSERT_TRUE(start(log));
    start_stop_.set();
    const sockaddr_in to = UdpSocket::address("127.0.0.1", g_media_link.local_port);
    UdpSocket stranger("127.0.0.2");
    ASSERT_TRUE(stranger.send_to(rtp(96, l16_be(960, 0x1111)), to));
    ASSERT_TRUE(phone_.send_to(rtp(96, l16_be(960, 0x2222)), to));
    ASSERT_TRUE(phone_.send_to(rtp(9, Bytes(80, 0xFA)), to));

    const std::vector<Bytes> e = wait_entries(2);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], l16_le(960, 0x2222));
    EXPECT_EQ(e[1].size(), 960u);  // one G.722 frame, at 48 kHz

    EXPECT_TRUE(platform::stop_and_reap(thread_, 2000));  // blocked on the socket, it wakes and ends
    EXPECT_EQ(log.count("Samples receive thread stopped"), 1u);
}

// A tone injected from the phone's address, on another port or with another SSRC (what a forged
// sender address and port give) while the phone's stream runs, never reaches the host; the phone's
// own tone does, unchanged.
TEST_F(ReceiveThread, AnInjectedToneNeverReachesTheHost)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    ASSERT_TRUE(start(log));
    start_stop_.set();
    const sockaddr_in to = UdpSocket::address("127.0.0.1", g_media_link.local_port);
    UdpSocket injector("127.0.0.1");
    for (size_t step = 0; step < 20; ++step) {
        // Once the phone's stream runs (the latch takes its first datagram).
        if (step > 0) {
            const Bytes injected = rtp(96, l16_tone(3000, 480 * step));
            ASSERT_TRUE(injector.send_to(injected, to));
            ASSERT_TRUE(phone_.send_to(with_ssrc(injected, 0x0BAD0BAD), to));
        }
        const Bytes own = l16_tone(1000, 480 * step);
        ASSERT_TRUE(phone_.send_to(rtp(96, own), to));
        // The injections were queued first: the one entry is the phone's.
        const std::vector<Bytes> e = wait_entries(1);
        ASSERT_EQ(e.size(), 1u) << "step " << step;
        Bytes expected = own;
        for (size_t i = 0; i + 1 < expected.size(); i += 2)
            std::swap(expected[i], expected[i + 1]);
        EXPECT_EQ(e[0], expected) << "step " << step;
    }
    EXPECT_TRUE(drain_cp().empty());
    EXPECT_GE(log.count("dropped: the phone sends from port"), 1u);
    EXPECT_GE(log.count("with SSRC 0x0BAD0BAD dropped"), 1u);
}

TEST_F(ReceiveThread, SurvivesItsSocketShutDownAndStillStops)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    ASSERT_TRUE(start(log));
    start_stop_.set();
    // Unconnected, it reports ENOTCONN, yet from now on reads as empty at once, every time.
    const int rc = ::shutdown(media_socket_.fd(), SHUT_RDWR);
    ASSERT_TRUE(rc == 0 || errno == ENOTCONN);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(thread_.ended());
    EXPECT_TRUE(platform::stop_and_reap(thread_, 2000));
    EXPECT_EQ(log.count("recvfrom failed"), 0u);
    EXPECT_TRUE(drain_cp().empty());
}

// A socket the association has not bound would take datagrams on a port the phone was never told.
TEST_F(ReceiveThread, AnUnboundSocketEndsTheStartUp)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    g_media_link.bound = false;
    EXPECT_FALSE(start(log));
    EXPECT_EQ(thread_.wait(2000), platform::kWaitObject0);
    EXPECT_EQ(log.count("the media socket is not bound to a media port"), 1u);
}

}  // namespace
