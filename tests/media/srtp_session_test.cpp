#include "media/srtp_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/media_flags.h"
#include "common/rtp_stream.h"
#include "platform/log/log.h"

namespace {

constexpr int kPayload = 960;                 // 10 ms at 48 kHz
constexpr int kRtpLen = 12 + kPayload;        // 972
constexpr int kSrtpLen = kRtpLen + SRTP_AUTH_TAG_LEN;  // 982
constexpr size_t kBufferSize = 1500;

using Key = std::array<uint8_t, SRTP_MASTER_LEN>;

Key make_key(uint8_t seed)
{
    Key k;
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    return k;
}

const Key kPcKey = make_key(3);
const Key kPhoneKey = make_key(11);
const Key kOtherKey = make_key(19);

// An RTP packet as the render thread builds it, in a buffer with room for the trailer.
std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ssrc, uint8_t fill = 0x42)
{
    std::vector<uint8_t> p(kBufferSize, 0);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = 0x78;  // timestamp
    p[5] = 0xC5;
    p[6] = 0xF0;
    p[7] = 0xF8;
    p[8] = static_cast<uint8_t>(ssrc >> 24);
    p[9] = static_cast<uint8_t>(ssrc >> 16);
    p[10] = static_cast<uint8_t>(ssrc >> 8);
    p[11] = static_cast<uint8_t>(ssrc);
    for (int i = 0; i < kPayload; ++i)
        p[12 + i] = static_cast<uint8_t>(fill + i);
    return p;
}

uint32_t ssrc_of(const std::vector<uint8_t>& p)
{
    return (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
}

// The phone's end of a stream: an independent libsrtp session with the same suite.
class Peer {
public:
    Peer(const Key& key, bool inbound, uint32_t ssrc = 0)
    {
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_specific;
        policy.ssrc.value = ssrc;
        Key copy = key;
        policy.key = copy.data();
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
    }
    ~Peer() { srtp_dealloc(session_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Returns the RTP length, or -1.
    int unprotect(std::vector<uint8_t> datagram, int len, std::vector<uint8_t>* rtp = nullptr)
    {
        if (srtp_unprotect(session_, datagram.data(), &len) != srtp_err_status_ok)
            return -1;
        if (rtp != nullptr)
            *rtp = std::move(datagram);
        return len;
    }
    int protect(std::vector<uint8_t>& packet, int len)
    {
        return srtp_protect(session_, packet.data(), &len) == srtp_err_status_ok ? len : -1;
    }

private:
    srtp_t session_ = nullptr;
};

class SrtpSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_level_ = LOG_LEVEL.load();
        saved_file_ = g_log_file.load();
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        g_log_file = log_;
        LOG_LEVEL = DUVO_DBG_INFO;

        ASSERT_EQ(duvo_srtp_tx_init(), srtp_err_status_ok);
        g_rtp_ssrc = RTP_SSRC_INITIAL;
        duvo_srtp_fill_tx_policy();
        duvo_srtp_fill_rx_policy();
        duvo_srtp_clear_sessions();
        reset_media_flags();
        std::memcpy(g_media_flags.srtp_tx_key, kPcKey.data(), kPcKey.size());
        hand_over_phone_key(kPhoneKey);
        g_media_flags.rx_key_changed = 0;
    }

    void TearDown() override
    {
        duvo_srtp_rx_shutdown();
        duvo_srtp_tx_shutdown();
        g_log_file = saved_file_;
        LOG_LEVEL = saved_level_;
        std::fclose(log_);
    }

    std::string log_text()
    {
        std::fflush(log_);
        std::string text;
        std::rewind(log_);
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, log_)) > 0)
            text.append(chunk, n);
        std::fseek(log_, 0, SEEK_END);
        return text;
    }

    static size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // Protects the next packet of the current stream, as the render thread does.
    int send(uint16_t seq, std::vector<uint8_t>* out = nullptr)
    {
        std::vector<uint8_t> p = rtp_packet(seq, g_rtp_ssrc);
        const int len = rtp_to_srtp(p, kRtpLen);
        if (out != nullptr)
            *out = std::move(p);
        return len;
    }

    // A datagram from the phone, protected with its own session.
    static std::vector<uint8_t> phone_datagram(Peer& phone, uint16_t seq, uint32_t ssrc, int* len)
    {
        std::vector<uint8_t> p = rtp_packet(seq, ssrc, 0x17);
        *len = phone.protect(p, kRtpLen);
        return p;
    }

    FILE* log_ = nullptr;
    FILE* saved_file_ = nullptr;
    uint32_t saved_level_ = 0;
};

// RFC 3711's test key (master key and salt) with the suite's published packet: sequence 0x1234,
// SSRC 0xcafebabe, 16 payload bytes of 0xab. Both directions must give these bytes exactly, so a
// wrong policy (suite, key split, tag length) cannot pass as a round trip with itself.
constexpr std::array<uint8_t, SRTP_MASTER_LEN> kRfcKey = {
    0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0, 0xd6, 0x4f, 0xa3, 0x2c, 0x06, 0xde, 0x41,
    0x39, 0x0e, 0xc6, 0x75, 0xad, 0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};
constexpr std::array<uint8_t, 28> kRfcPlain = {
    0x80, 0x0f, 0x12, 0x34, 0xde, 0xca, 0xfb, 0xad, 0xca, 0xfe, 0xba, 0xbe, 0xab, 0xab,
    0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab};
constexpr std::array<uint8_t, 38> kRfcCipher = {
    0x80, 0x0f, 0x12, 0x34, 0xde, 0xca, 0xfb, 0xad, 0xca, 0xfe, 0xba, 0xbe, 0x4e, 0x55, 0xdc, 0x4c,
    0xe7, 0x99, 0x78, 0xd8, 0x8c, 0xa4, 0xd2, 0x15, 0x94, 0x9d, 0x24, 0x02, 0xb7, 0x8d, 0x6a, 0xcc,
    0x99, 0xea, 0x17, 0x9b, 0x8d, 0xbb};
static_assert(kRfcCipher.size() == kRfcPlain.size() + SRTP_AUTH_TAG_LEN);

TEST_F(SrtpSession, BothSidesMatchTheKnownAnswerPacket)
{
    // Send side: the render thread's protection of the plain packet.
    std::memcpy(g_media_flags.srtp_tx_key, kRfcKey.data(), kRfcKey.size());
    g_rtp_ssrc = 0xcafebabe;
    g_media_flags.new_talkspurt = 1;
    std::vector<uint8_t> out(kBufferSize, 0);
    std::copy(kRfcPlain.begin(), kRfcPlain.end(), out.begin());
    ASSERT_EQ(rtp_to_srtp(out, static_cast<int>(kRfcPlain.size())), static_cast<int>(kRfcCipher.size()));
    EXPECT_TRUE(std::equal(kRfcCipher.begin(), kRfcCipher.end(), out.begin()));

    // Receive side: the phone's key hands over; the known datagram with one payload bit flipped is
    // dropped (first, so that no replay check can be what drops it), the datagram itself
    // unprotects to the plain packet.
    hand_over_phone_key(kRfcKey);
    std::vector<uint8_t> tampered(kRfcCipher.begin(), kRfcCipher.end());
    tampered[20] ^= 0x01;
    tampered.resize(kBufferSize);
    EXPECT_EQ(srtp_to_rtp(tampered, static_cast<int>(kRfcCipher.size())), -1);

    std::vector<uint8_t> in(kRfcCipher.begin(), kRfcCipher.end());
    in.resize(kBufferSize);
    ASSERT_EQ(srtp_to_rtp(in, static_cast<int>(kRfcCipher.size())), static_cast<int>(kRfcPlain.size()));
    EXPECT_TRUE(std::equal(kRfcPlain.begin(), kRfcPlain.end(), in.begin()));
}

TEST_F(SrtpSession, SendSideRoundTripWithANewSessionPerTalkSpurt)
{
    Peer phone(kPcKey, true);
    for (int spurt = 0; spurt < 2; ++spurt) {
        // The render thread moves the SSRC on before it builds the first packet of a talk spurt.
        g_rtp_ssrc += RTP_SSRC_STEP;
        g_media_flags.new_talkspurt = 1;
        for (uint16_t seq = 100; seq < 103; ++seq) {
            std::vector<uint8_t> datagram;
            ASSERT_EQ(send(seq, &datagram), kSrtpLen);
            EXPECT_EQ(g_media_flags.new_talkspurt.load(), 0);
            EXPECT_EQ(g_srtp_tx_policy.ssrc.value, ssrc_of(datagram));
            // Encrypted on the wire, the original after the phone's unprotection.
            const std::vector<uint8_t> plain = rtp_packet(seq, g_rtp_ssrc);
            EXPECT_FALSE(std::equal(plain.begin() + 12, plain.begin() + kRtpLen, datagram.begin() + 12));
            std::vector<uint8_t> rtp;
            ASSERT_EQ(phone.unprotect(datagram, kSrtpLen, &rtp), kRtpLen);
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + kRtpLen, rtp.begin()));
        }
    }
    EXPECT_EQ(count(log_text(), "render: srtp create is success 0"), 2u);
}

TEST_F(SrtpSession, ProtectFailureCostsOnePacketAndTheNextSessionHasANewSsrc)
{
    Peer phone(kPcKey, true);
    g_media_flags.new_talkspurt = 1;
    const uint32_t first_ssrc = g_rtp_ssrc;
    std::vector<uint8_t> sent;
    ASSERT_EQ(send(500, &sent), kSrtpLen);
    ASSERT_EQ(phone.unprotect(sent, kSrtpLen), kRtpLen);

    // The same sequence number again: the library refuses to protect it twice.
    EXPECT_EQ(send(500), 0);
    EXPECT_NE(g_srtp_tx_status, srtp_err_status_ok);
    EXPECT_EQ(g_rtp_ssrc, first_ssrc + RTP_SSRC_STEP);

    // The next packet goes out under a new session keyed for the new SSRC, so the key stream of
    // the first session (SSRC, index) is never produced again.
    std::vector<uint8_t> next;
    ASSERT_EQ(send(500, &next), kSrtpLen);
    EXPECT_EQ(ssrc_of(next), first_ssrc + RTP_SSRC_STEP);
    EXPECT_EQ(g_srtp_tx_policy.ssrc.value, first_ssrc + RTP_SSRC_STEP);
    EXPECT_EQ(phone.unprotect(next, kSrtpLen), kRtpLen);
}

TEST_F(SrtpSession, WithoutASendSessionNothingGoesOutAndTheLogIsRateLimited)
{
    g_srtp_tx_policy = srtp_policy_t{};  // the library refuses a policy without an SSRC kind
    g_media_flags.new_talkspurt = 1;
    ASSERT_EQ(send(1), 0);
    EXPECT_EQ(g_srtp_tx_session, nullptr);
    // Each tick tries again; whatever the counts stood at, 200 consecutive failures give one line
    // of each kind.
    const size_t seen = log_text().size();
    for (uint16_t seq = 2; seq < 202; ++seq)
        ASSERT_EQ(send(seq), 0);
    const std::string log = log_text().substr(seen);
    EXPECT_EQ(count(log, "render: srtp create failed with error code"), 1u);
    EXPECT_EQ(count(log, "Failed to encrypt SRTP packet. No TX session is found"), 1u);

    // A good policy again: the next tick creates the session.
    duvo_srtp_fill_tx_policy();
    EXPECT_EQ(send(300), kSrtpLen);
}

TEST_F(SrtpSession, SendRefusesPacketsThatLeaveNoRoomForTheTrailer)
{
    g_media_flags.new_talkspurt = 1;
    std::vector<uint8_t> p = rtp_packet(7, g_rtp_ssrc);
    const struct {
        size_t buffer;
        int length;
    } cases[] = {
        {kRtpLen, kRtpLen},                           // no room at all
        {kRtpLen + SRTP_PACKET_ROOM - 1, kRtpLen},    // one byte short
        {kBufferSize, 11},                            // shorter than an RTP header
        {kBufferSize, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(rtp_to_srtp(std::span(p).first(c.buffer), c.length), 0);
    }
    EXPECT_EQ(rtp_to_srtp(std::span(p).first(kRtpLen + SRTP_PACKET_ROOM), kRtpLen), kSrtpLen);
}

TEST_F(SrtpSession, ReceiveSideRoundTripAfterAKeyChange)
{
    Peer phone(kPhoneKey, false, 0x1234);
    g_media_flags.srtp_key_error = SRTP_ERR_NO_KEY | SRTP_ERR_UNPROTECT;
    g_media_flags.rx_key_changed = 1;
    for (uint16_t seq = 1; seq < 4; ++seq) {
        int len = 0;
        std::vector<uint8_t> d = phone_datagram(phone, seq, 0x1234, &len);
        ASSERT_EQ(len, kSrtpLen);
        ASSERT_EQ(srtp_to_rtp(d, len), kRtpLen);
        const std::vector<uint8_t> plain = rtp_packet(seq, 0x1234, 0x17);
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + kRtpLen, d.begin()));
    }
    EXPECT_EQ(g_media_flags.rx_key_changed.load(), 0u);
    EXPECT_EQ(g_media_flags.srtp_key_error.load(), 0u);
    EXPECT_EQ(count(log_text(), "capture: srtp create is success 0"), 1u);
}

TEST_F(SrtpSession, PhoneKeyChangeReplacesTheReceiveSession)
{
    g_media_flags.rx_key_changed = 1;
    Peer old_phone(kPhoneKey, false, 0x55);
    int len = 0;
    std::vector<uint8_t> d = phone_datagram(old_phone, 1, 0x55, &len);
    ASSERT_EQ(srtp_to_rtp(d, len), kRtpLen);

    // New key: the next datagram re-creates the session, which rejects the old key's packets.
    hand_over_phone_key(kOtherKey);
    g_media_flags.rx_key_changed = 1;
    g_media_flags.srtp_key_error = SRTP_ERR_UNPROTECT;
    Peer new_phone(kOtherKey, false, 0x55);
    d = phone_datagram(new_phone, 2, 0x55, &len);
    ASSERT_EQ(srtp_to_rtp(d, len), kRtpLen);
    EXPECT_EQ(g_media_flags.srtp_key_error.load(), 0u);
    d = phone_datagram(old_phone, 3, 0x55, &len);
    EXPECT_EQ(srtp_to_rtp(d, len), -1);
    EXPECT_EQ(g_media_flags.srtp_key_error.load(), uint32_t{SRTP_ERR_UNPROTECT});
}

TEST_F(SrtpSession, ReceiveDropsWhatFailsAuthentication)
{
    g_media_flags.rx_key_changed = 1;
    Peer phone(kPhoneKey, false, 0x99);
    Peer stranger(kOtherKey, false, 0x99);
    int warm_len = 0;
    std::vector<uint8_t> warm = phone_datagram(phone, 1, 0x99, &warm_len);
    std::vector<uint8_t> replay = warm;
    ASSERT_EQ(srtp_to_rtp(warm, warm_len), kRtpLen);

    struct Case {
        const char* name;
        void (*spoil)(std::vector<uint8_t>& d, int& len);
        bool wrong_key;
    };
    const Case cases[] = {
        {"wrong key", [](std::vector<uint8_t>&, int&) {}, true},
        {"payload byte flipped", [](std::vector<uint8_t>& d, int&) { d[100] ^= 0x01; }, false},
        {"header byte flipped", [](std::vector<uint8_t>& d, int&) { d[4] ^= 0x80; }, false},
        {"tag byte flipped", [](std::vector<uint8_t>& d, int& len) { d[len - 1] ^= 0x01; }, false},
        {"tag cut short", [](std::vector<uint8_t>&, int& len) { len -= 4; }, false},
        {"no tag", [](std::vector<uint8_t>&, int& len) { len -= SRTP_AUTH_TAG_LEN; }, false},
    };
    uint16_t seq = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int len = 0;
        std::vector<uint8_t> d = phone_datagram(c.wrong_key ? stranger : phone, seq++, 0x99, &len);
        c.spoil(d, len);
        g_media_flags.srtp_key_error = 0;
        const uint32_t failures = g_srtp_unprotect_failures.load();
        EXPECT_EQ(srtp_to_rtp(d, len), -1);
        EXPECT_EQ(g_media_flags.srtp_key_error.load(), uint32_t{SRTP_ERR_UNPROTECT});
        EXPECT_EQ(g_srtp_unprotect_failures.load(), failures + 1);
    }

    // A replayed datagram is refused too; the session still takes fresh ones.
    EXPECT_EQ(srtp_to_rtp(replay, warm_len), -1);
    int len = 0;
    std::vector<uint8_t> fresh = phone_datagram(phone, seq, 0x99, &len);
    EXPECT_EQ(srtp_to_rtp(fresh, len), kRtpLen);
}

TEST_F(SrtpSession, ReceiveSurvivesGarbageOfAnyLength)
{
    g_media_flags.rx_key_changed = 1;
    uint32_t seed = 99;
    std::vector<uint8_t> d(kBufferSize);
    for (int len : {0, 1, 11, 12, 13, 21, 22, 23, 40, 200, 1500}) {
        for (auto& b : d) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(seed >> 24);
        }
        d[0] = 0x80;  // looks like RTP version 2
        SCOPED_TRACE(len);
        EXPECT_EQ(srtp_to_rtp(d, len), -1);
    }
    // Lengths that do not fit the buffer are refused before the library sees them.
    EXPECT_EQ(srtp_to_rtp(std::span(d).first(100), 101), -1);
    EXPECT_EQ(srtp_to_rtp(d, -5), -1);
}

TEST_F(SrtpSession, WithoutAReceiveSessionEveryDatagramIsDropped)
{
    Peer phone(kPhoneKey, false, 0x77);
    int len = 0;
    std::vector<uint8_t> d = phone_datagram(phone, 1, 0x77, &len);
    const uint32_t drops = g_srtp_no_rx_session_drops.load();
    EXPECT_EQ(srtp_to_rtp(d, len), -1);
    EXPECT_EQ(g_media_flags.srtp_key_error.load(), uint32_t{SRTP_ERR_NO_RX_SESSION});
    EXPECT_EQ(g_srtp_no_rx_session_drops.load(), drops + 1);
}

TEST_F(SrtpSession, ReceiveFailuresAreLoggedOnceIn200)
{
    g_media_flags.rx_key_changed = 1;
    Peer stranger(kOtherKey, false, 0x31);
    const std::string before = log_text();
    for (uint16_t seq = 1; seq <= 200; ++seq) {
        int len = 0;
        std::vector<uint8_t> d = phone_datagram(stranger, seq, 0x31, &len);
        ASSERT_EQ(srtp_to_rtp(d, len), -1);
    }
    // Whatever the count stood at, 200 consecutive failures hold exactly one 1st/201st/401st... line.
    const std::string log = log_text().substr(before.size());
    EXPECT_EQ(count(log, "srtp unprotection failed with code"), 1u);

    // Without a session the same holds for the missing-session line.
    duvo_srtp_rx_shutdown();
    const std::string before2 = log_text();
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> d = rtp_packet(1, 0x31);
        ASSERT_EQ(srtp_to_rtp(d, kSrtpLen), -1);
    }
    EXPECT_EQ(count(log_text().substr(before2.size()), "Failed to decrypt. No RX SRTP session found"), 1u);
}

TEST_F(SrtpSession, ClearingReleasesSessionsLeftFromAnEarlierStream)
{
    g_media_flags.new_talkspurt = 1;
    ASSERT_EQ(send(1), kSrtpLen);
    g_media_flags.rx_key_changed = 1;
    std::vector<uint8_t> d = rtp_packet(1, 5);
    srtp_to_rtp(d, kSrtpLen);
    ASSERT_NE(g_srtp_tx_session, nullptr);
    ASSERT_NE(g_srtp_rx_session, nullptr);
    duvo_srtp_clear_sessions();  // leak-checked under the address sanitizer
    EXPECT_EQ(g_srtp_tx_session, nullptr);
    EXPECT_EQ(g_srtp_rx_session, nullptr);
    EXPECT_EQ(g_srtp_tx_status, srtp_err_status_ok);
}

// Every form a key could take in a log line: raw bytes, hex either case, Base64 of the whole key
// and of the master key alone.
std::vector<std::string> key_forms(const Key& key)
{
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto base64 = [](const uint8_t* p, size_t n) {
        std::string out;
        for (size_t i = 0; i + 2 < n; i += 3) {
            const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
            for (int s = 18; s >= 0; s -= 6)
                out += kB64[(v >> s) & 63];
        }
        return out;
    };
    auto hex = [&](const char* digits, const char* sep) {
        std::string out;
        for (uint8_t b : key) {
            out += digits[b >> 4];
            out += digits[b & 15];
            out += sep;
        }
        return out.substr(0, out.size() - std::strlen(sep));
    };
    return {
        std::string(key.begin(), key.begin() + 8),  // any 8 raw bytes in a row would do
        hex("0123456789abcdef", "").substr(0, 16),
        hex("0123456789ABCDEF", "").substr(0, 16),
        hex("0123456789abcdef", " ").substr(0, 23),
        hex("0123456789ABCDEF", " ").substr(0, 23),
        base64(key.data(), key.size()).substr(0, 12),
        base64(key.data(), SRTP_MASTER_KEY_BYTES).substr(0, 12),
    };
}

TEST_F(SrtpSession, KeysNeverReachTheLogAtAnyLevel)
{
    for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 6u, uint32_t{DUVO_DBG_FULL}}) {
        SCOPED_TRACE(level);
        LOG_LEVEL = level;
        Peer pc_side(kPcKey, true);
        Peer phone(kPhoneKey, false, 0x4242);
        Peer stranger(kOtherKey, false, 0x4242);
        // Creations, protections, failures of every kind, key changes.
        g_media_flags.new_talkspurt = 1;
        std::vector<uint8_t> out;
        ASSERT_EQ(send(static_cast<uint16_t>(level), &out), kSrtpLen);
        EXPECT_EQ(send(static_cast<uint16_t>(level)), 0);
        g_media_flags.rx_key_changed = 1;
        int len = 0;
        std::vector<uint8_t> d = phone_datagram(phone, 1, 0x4242, &len);
        EXPECT_EQ(srtp_to_rtp(d, len), kRtpLen);
        d = phone_datagram(stranger, 2, 0x4242, &len);
        EXPECT_EQ(srtp_to_rtp(d, len), -1);
        hand_over_phone_key(kOtherKey);
        g_media_flags.rx_key_changed = 1;
        d = phone_datagram(stranger, 3, 0x4242, &len);
        EXPECT_EQ(srtp_to_rtp(d, len), kRtpLen);
        duvo_srtp_clear_sessions();
        hand_over_phone_key(kPhoneKey);
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("bytes_received"), std::string::npos);  // the capture did see the dumps
    for (const Key& key : {kPcKey, kPhoneKey, kOtherKey})
        for (const std::string& form : key_forms(key))
            EXPECT_EQ(log.find(form), std::string::npos) << form;
}

}  // namespace
