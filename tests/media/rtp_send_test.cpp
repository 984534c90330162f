#include "media/rtp_send.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/media_flags.h"
#include "common/rtp_stream.h"
#include "link/association.h"
#include "media/media_link.h"
#include "media/srtp_session.h"
#include "media_test_support.h"
#include "platform/bus/fake_bus.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "support/log_capture.h"
#include "usbdev/descriptors.h"
#include "usbdev/device_loop.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"

namespace {

using media_test::be16;
using media_test::be32;
using platform::EventReset;

using Key = std::array<uint8_t, SRTP_MASTER_LEN>;

// The phone's end of the PC's SRTP stream: an independent session with the same suite and key.
class PhoneSrtp {
public:
    explicit PhoneSrtp(const Key& key)
    {
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.ssrc.type = ssrc_any_inbound;
        Key copy = key;
        policy.key = copy.data();
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
    }
    ~PhoneSrtp() { srtp_dealloc(session_); }
    PhoneSrtp(const PhoneSrtp&) = delete;
    PhoneSrtp& operator=(const PhoneSrtp&) = delete;

    bool unprotect(std::vector<uint8_t>& p)
    {
        int len = static_cast<int>(p.size());
        if (srtp_unprotect(session_, p.data(), &len) != srtp_err_status_ok)
            return false;
        p.resize(static_cast<size_t>(len));
        return true;
    }

private:
    srtp_t session_ = nullptr;
};

// One unit of 16-bit little-endian samples: sample i is base + i.
std::vector<uint8_t> unit_of(size_t bytes, uint16_t base)
{
    std::vector<uint8_t> u(bytes);
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const uint16_t v = static_cast<uint16_t>(base + i / 2);
        u[i] = static_cast<uint8_t>(v);
        u[i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return u;
}

// The payload of a packet back in little-endian order.
std::vector<uint8_t> payload_le(const std::vector<uint8_t>& p)
{
    std::vector<uint8_t> out;
    for (size_t i = RTP_HEADER_LEN; i + 1 < p.size(); i += 2) {
        out.push_back(p[i + 1]);
        out.push_back(p[i]);
    }
    return out;
}

class RenderThread : public testing::Test {
protected:
    void SetUp() override
    {
        audio_rings_reset();
        reset_media_flags();
        g_media_flags.playback_acked = 1;
        reset_device_run();
        reset_device_streams();
        phone_.set_receive_timeout_ms(2000);
        g_media_link.socket = pc_.fd();
        g_media_link.bound = true;  // pc_ is bound, as the association binds the media socket
        g_media_link.phone_addr = phone_.local();
    }
    void TearDown() override
    {
        stop();
        media_link_reset();
        reset_device_streams();
    }

    // True once the thread has reported its start-up; false when it ended without.
    bool start()
    {
        thread_ = platform::start_thread([] { duvo_audio_render_playback(); }, "render");
        return platform::wait_any({done_, thread_}, platform::kInfinite) == platform::kWaitObject0;
    }
    void stop()
    {
        if (!thread_)
            return;
        shutdown_.set();
        start_stop_.set();
        EXPECT_EQ(thread_.wait(platform::kInfinite), platform::kWaitObject0);
        thread_.close();
    }

    // Waits for the next tick's completion signal (ticks run in real time, 10 ms apart).
    void tick()
    {
        ASSERT_EQ(platform::wait_any({complete_, thread_}, 2000), platform::kWaitObject0);
        g_pb_ring.take_consumed();  // the device loop's acknowledgement
    }
    void store(const std::vector<uint8_t>& unit) { ASSERT_EQ(g_pb_ring.put(usbip_header{}, unit), pb_store_result::stored); }

    media_test::UdpSocket phone_{"127.0.0.1"};
    media_test::UdpSocket pc_{"127.0.0.1"};
    platform::Event complete_ = platform::create_event(EventReset::kAuto, false, PB_COMPLETE_EVENT_NAME);
    platform::Event shutdown_ = platform::create_event(EventReset::kManual, false, PB_SHUTDOWN_EVENT_NAME);
    platform::Event start_stop_ = platform::create_event(EventReset::kManual, false, PB_START_STOP_EVENT_NAME);
    platform::Event done_ = platform::create_event(EventReset::kAuto, false, AUD_PB_DONE_EVENT_NAME);
    platform::Thread thread_;
};

TEST_F(RenderThread, PacketsCarryTheStreamStateAcrossATalkSpurt)
{
    g_rtp_seq = 65535;  // also shows the wrap
    g_rtp_timestamp = 1234;
    g_rtp_ssrc = RTP_SSRC_INITIAL;
    ASSERT_TRUE(start());
    g_media_flags.new_talkspurt = 1;
    store(unit_of(960, 0x1000));
    store(unit_of(960, 0x2000));
    start_stop_.set();

    const std::vector<uint8_t> first = phone_.receive();
    const std::vector<uint8_t> second = phone_.receive();
    ASSERT_EQ(first.size(), 972u);
    ASSERT_EQ(second.size(), 972u);
    EXPECT_EQ(first[0], 0x80);
    EXPECT_EQ(first[1], 0x80 | 96);  // marker on the talk spurt's first packet
    EXPECT_EQ(be16(first, 2), 65535);
    EXPECT_EQ(be32(first, 4), RTP_TALKSPURT_TIMESTAMP);
    EXPECT_EQ(be32(first, 8), RTP_SSRC_UNPROTECTED);  // no SRTP: the SSRC field is fixed ...
    EXPECT_EQ(payload_le(first), unit_of(960, 0x1000));

    EXPECT_EQ(second[1], 96);
    EXPECT_EQ(be16(second, 2), 0);
    EXPECT_EQ(be32(second, 4), RTP_TALKSPURT_TIMESTAMP + 480);
    EXPECT_EQ(payload_le(second), unit_of(960, 0x2000));

    EXPECT_EQ(g_rtp_ssrc, RTP_SSRC_INITIAL + RTP_SSRC_STEP);  // ... while the stream's SSRC advances
    EXPECT_EQ(g_media_flags.new_talkspurt.load(), 0);
    // The thread goes on ticking (silence) until it stops: every packet it sent took one number.
    stop();
    size_t later = 0;
    while (!phone_.receive(true).empty())
        ++later;
    EXPECT_EQ(g_rtp_seq, static_cast<uint16_t>(1 + later));
}

TEST_F(RenderThread, RateChoosesPayloadTypeAndUnit)
{
    struct Case {
        uint32_t rate;
        uint8_t type;
        size_t length;
    };
    for (const Case c : {Case{48000, 96, 972}, Case{16000, 97, 332}, Case{8000, 110, 172}}) {
        SCOPED_TRACE(c.rate);
        test_support::LogCapture log(DUVO_DBG_INFO);
        g_device_streams.pb_rate = c.rate;
        ASSERT_TRUE(start());
        start_stop_.set();
        const std::vector<uint8_t> p = phone_.receive();
        EXPECT_EQ(p.size(), c.length);
        EXPECT_EQ(p[1] & 0x7F, c.type);
        EXPECT_EQ(log.count("Unexpected sample rate 8000"), c.rate == 8000 ? 1u : 0u);
        stop();
        shutdown_.reset();
        start_stop_.reset();
        while (!phone_.receive(true).empty()) {
            // packets of this rate still queued must not answer for the next one
        }
    }
}

// Nothing leaves before the phone accepted playback, nor before the receive thread bound the media
// socket (an acceptance left over from an earlier phone must not send on a new, unbound socket: the
// send would bind it to a port of the system's choosing). Ticks complete all the same; the stream's
// units wait in the ring meanwhile, and the first packet once both hold carries the first of them,
// opens the talk spurt and leaves from the bound port.
TEST_F(RenderThread, NothingIsSentBeforeAcknowledgementAndBind)
{
    struct Case {
        const char* what;
        uint32_t acked;
        bool bound;
    };
    const Case cases[] = {
        {"no acknowledgement", 0, true},
        {"media socket not bound yet", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        audio_rings_reset();
        media_test::UdpSocket unbound;
        if (!c.bound)
            g_media_link.socket = unbound.fd();
        g_media_flags.playback_acked = c.acked;
        g_media_link.bound = c.bound;
        g_rtp_seq = 500;
        ASSERT_TRUE(start());
        g_media_flags.new_talkspurt = 1;  // waits for the first packet that goes out
        store(unit_of(960, 1));
        start_stop_.set();
        for (int i = 0; i < 3; ++i)
            tick();  // completes every tick
        EXPECT_TRUE(phone_.receive(true).empty());
        EXPECT_EQ(g_rtp_seq, 500);
        EXPECT_EQ(g_pb_ring.fill().read, 0) << "the unit was taken before the phone could have it";
        if (!c.bound) {
            EXPECT_EQ(unbound.local().sin_port, 0) << "a send bound the socket";
            ASSERT_TRUE(unbound.bind_to("127.0.0.1", 0));
        }

        g_media_flags.playback_acked = 1;
        g_media_link.bound = true;
        const std::vector<uint8_t> p = phone_.receive();
        ASSERT_EQ(p.size(), 972u);
        EXPECT_EQ(p[1], 0x80 | 96);
        EXPECT_EQ(be16(p, 2), 500);
        EXPECT_EQ(payload_le(p), unit_of(960, 1));
        stop();
        shutdown_.reset();
        start_stop_.reset();
        while (!phone_.receive(true).empty()) {
        }
        g_media_link.socket = pc_.fd();
    }
}

// A phone that does not answer the stream's start does not hold the host for longer than the wait:
// then its units are taken and dropped, and its requests complete.
TEST_F(RenderThread, UnitsWaitForThePhoneNoLongerThanTheWait)
{
    g_media_flags.playback_acked = 0;
    ASSERT_TRUE(start());
    store(unit_of(960, 1));
    store(unit_of(960, 2));
    const int64_t started = platform::now_ns();
    start_stop_.set();
    while (g_pb_ring.fill().read == 0)
        tick();
    EXPECT_GE(platform::now_ns() - started, RENDER_ACCEPT_WAIT_NS);
    tick();
    EXPECT_EQ(g_pb_ring.fill().filled, 0u) << "both requests complete";
    EXPECT_TRUE(phone_.receive(true).empty());
}

TEST_F(RenderThread, ShortSlotsAndAnEmptyRingSendSilenceNotOldSamples)
{
    ASSERT_TRUE(start());
    store(std::vector<uint8_t>(960, 0x7F));
    store(unit_of(100, 0x3000));  // a short request after a full one; then the ring is empty
    start_stop_.set();

    EXPECT_EQ(payload_le(phone_.receive()), std::vector<uint8_t>(960, 0x7F));
    std::vector<uint8_t> expected = unit_of(100, 0x3000);
    expected.resize(960, 0);
    EXPECT_EQ(payload_le(phone_.receive()), expected);
    EXPECT_EQ(payload_le(phone_.receive()), std::vector<uint8_t>(960, 0));
}

TEST_F(RenderThread, SrtpPacketsDecryptAtThePhone)
{
    Key key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0x30 + 7 * i);
    std::copy(key.begin(), key.end(), g_media_flags.srtp_tx_key);
    g_rtp_ssrc = 0x11110000;
    g_rtp_seq = 10;
    ASSERT_TRUE(start());
    g_media_flags.srtp_enabled = 1;
    g_media_flags.new_talkspurt = 1;
    store(unit_of(960, 0x4000));
    store(unit_of(960, 0x5000));
    start_stop_.set();

    PhoneSrtp phone_srtp(key);
    for (uint16_t base : {0x4000, 0x5000}) {
        std::vector<uint8_t> p = phone_.receive();
        ASSERT_EQ(p.size(), 982u);  // with the 10-byte tag
        EXPECT_EQ(be32(p, 8), 0x11110100u);  // the new talk spurt's SSRC in the clear
        ASSERT_TRUE(phone_srtp.unprotect(p));
        ASSERT_EQ(p.size(), 972u);
        EXPECT_EQ(p[1], base == 0x4000 ? 0x80 | 96 : 96);
        EXPECT_EQ(payload_le(p), unit_of(960, base));
    }
    EXPECT_EQ(g_media_flags.new_talkspurt.load(), 0);
}

TEST_F(RenderThread, UnitsThatCannotBeSentEndTheStartUp)
{
    for (const uint32_t rate : {96000u, 0u}) {  // beyond the packet buffer with the trailer; no unit
        SCOPED_TRACE(rate);
        test_support::LogCapture log(DUVO_DBG_INFO);
        g_device_streams.pb_rate = rate;
        EXPECT_FALSE(start());
        EXPECT_TRUE(thread_.ended());
        EXPECT_EQ(log.count("render playback thread Exit"), 1u);
        thread_.close();
    }
}

TEST_F(RenderThread, StopsWhenIdleOrPacing)
{
    ASSERT_TRUE(start());
    EXPECT_TRUE(platform::stop_and_reap(thread_, platform::kInfinite));  // idle: waiting for the host

    test_support::LogCapture log(DUVO_DBG_INFO);
    ASSERT_TRUE(start());
    start_stop_.set();
    tick();
    shutdown_.set();
    EXPECT_EQ(thread_.wait(platform::kInfinite), platform::kWaitObject0);
    EXPECT_EQ(log.count("Render playback thread received shutdown event"), 1u);
}

TEST_F(RenderThread, FailedSendsAreLoggedAtAMeasuredRate)
{
    test_support::LogCapture log(DUVO_DBG_INFO);
    g_media_link.phone_addr = media_test::UdpSocket::address("127.0.0.1", 0);  // port 0: refused at once
    ASSERT_TRUE(start());
    start_stop_.set();
    for (int i = 0; i < 3; ++i)
        tick();
    stop();
    EXPECT_EQ(log.count("Playback Sendto failed"), 1u);  // the 1st; the next at the 201st
}

// The bus driver stops reading replies for 2 s. The render thread never waits for it: its
// completions go to the device loop, the audio to the phone goes on meanwhile, and afterwards every
// completion reaches the host in order.
TEST_F(RenderThread, AStalledBusDoesNotStopTheAudioToThePhone)
{
    auto bus = std::make_shared<platform::bus::FakeBus>();
    std::unique_ptr<platform::bus::BusDevice> dev = bus->open_device();
    const platform::Event softdev_shutdown = platform::create_event(EventReset::kAuto, false, SOFTDEV_SHUTDOWN_EVENT_NAME);
    platform::Thread loop = platform::start_thread([&] { attach_soft_device(*dev); }, "softdev");
    ASSERT_TRUE(loop);
    {
        // The loop runs (its rings are fresh) once it answers a device descriptor request.
        usbip_header probe{};
        probe.command = CMD_SUBMIT;
        probe.seqnum = 0;
        probe.direction = 1;
        probe.transfer_buffer_length = 18;
        probe.setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
        std::vector<uint8_t> packet(USBIP_HEADER_SIZE);
        encode_usbip_header(probe, usbip_byte_order::network, std::span<uint8_t>(packet).first<USBIP_HEADER_SIZE>());
        bus->push_request(packet);
        ASSERT_TRUE(bus->wait_replies(1));
    }

    // The host: a speaker request whenever the ring has room, numbered in order.
    std::atomic<bool> host_on{true};
    std::thread host([&] {
        const std::vector<uint8_t> unit = unit_of(960, 7);
        for (uint32_t seq = 1; host_on.load();) {
            usbip_header h{};
            h.command = CMD_SUBMIT;
            h.seqnum = seq;
            h.ep = 1;
            h.transfer_buffer_length = 960;
            if (g_pb_ring.put(h, unit) == pb_store_result::stored)
                ++seq;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_TRUE(start());
    start_stop_.set();
    ASSERT_TRUE(bus->wait_replies(6)) << "the loop acknowledges nothing";

    phone_.set_receive_timeout_ms(100);
    bus->stall_writes(true);
    size_t during = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < end;)
        during += phone_.receive().empty() ? 0 : 1;
    const size_t replies_at_stall_end = bus->replies().size();
    bus->stall_writes(false);
    // About 200 ticks; a thread that waits for the bus sends one at most.
    EXPECT_GE(during, 20u);
    EXPECT_GT(bus->writes_refused(), 0u);

    // Everything handed over reaches the host, then the acknowledgements come straight again.
    ASSERT_TRUE(bus->wait_replies(replies_at_stall_end + during / 2));
    host_on = false;
    host.join();
    stop();
    softdev_shutdown.set();
    ASSERT_EQ(loop.wait(5000), platform::kWaitObject0);
    EXPECT_EQ(soft_dev_handoff_pending(), 0u);
    const auto replies = bus->replies();
    uint32_t last = 0;  // the probe's answer first, then the acknowledgements from 1 on
    for (const std::vector<uint8_t>& r : std::span(replies).subspan(1)) {
        const uint32_t seq = decode_usbip_header(std::span<const uint8_t>(r).first<USBIP_HEADER_SIZE>(),
                                                 usbip_byte_order::little)
                                 .seqnum;
        ASSERT_EQ(seq, last + 1) << "acknowledgements lost or out of order";
        last = seq;
    }
    EXPECT_GE(last, replies_at_stall_end + during / 2);
}

TEST(RtpUnit, FitsThePacketBufferWithTheTrailer)
{
    EXPECT_TRUE(rtp_unit_fits(960));
    EXPECT_TRUE(rtp_unit_fits(RTP_PACKET_BUFFER_BYTES - RTP_HEADER_LEN - SRTP_PACKET_ROOM));
    EXPECT_FALSE(rtp_unit_fits(RTP_PACKET_BUFFER_BYTES - RTP_HEADER_LEN - SRTP_PACKET_ROOM + 2));
    EXPECT_FALSE(rtp_unit_fits(0));
}

}  // namespace
