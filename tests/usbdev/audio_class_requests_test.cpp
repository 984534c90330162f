#include "usbdev/audio_class_requests.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/phone_notice_sender.h"
#include "common/config_block.h"
#include "common/device_volumes.h"
#include "common/media_flags.h"
#include "common/session_state.h"
#include "link/link_test_support.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "usbdev/descriptors.h"
#include "usbdev/reply_capture.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/sent_requests.h"
#include "usbdev/standard_requests.h"
#include "usbdev/stream_state.h"
#include "support/machine_config.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Bodies = std::vector<std::string>;

constexpr uint8_t SPEAKER_UNIT = 2;
constexpr uint8_t MIC_UNIT = MIC_FEATURE_UNIT_ID;

// A feature-unit request on interface 0, channel 1.
usbip_header feature_request(uint8_t request, uint8_t selector, uint8_t unit, uint16_t length)
{
    const bool get = (request & 0x80) != 0;
    return usbtest::control_request(0x40, get ? 0xA1 : 0x21, request, static_cast<uint16_t>(selector << 8 | 1),
                                    static_cast<uint16_t>(unit << 8), length, get ? 1 : 0);
}

usbip_header interface_request(uint8_t request, uint8_t interface, uint16_t alternate)
{
    const bool get = request == USB_REQ_GET_INTERFACE;
    return usbtest::control_request(0x41, get ? 0x81 : 0x01, request, alternate, interface, get ? 1 : 0, get ? 1 : 0);
}

std::string body_of(const char* element, const char* attribute, const char* value)
{
    return std::string("<") + element + " " + attribute + "=\"" + value + "\">\n</" + element + ">\n";
}

// A plain link to a phone on loopback, the two stream events as the device loop holds them, and
// every value the handler writes back at its start value afterwards.
class AudioClassRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_phone_notice_sender();
        soft_device_state = PAIRED;
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });
        reset_values();
    }
    void TearDown() override
    {
        soft_device_state = NOT_INITIALIZED;
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = 1; });
        reset_values();
        g_class_request_handlers = {};
    }
    static void reset_values()
    {
        m_wVolSpeaker = 75;
        m_wVolMic = 99;
        m_bMuteSpeaker = 0;
        m_bMuteMic = 0;
        reset_media_flags();
        reset_device_run();
        g_pc_key_random_source = os_random_bytes;
    }

    void run(const usbip_header& h, Bytes data = {})
    {
        process_audio_class_specific_requests(dev_, usb_setup_of(h), h, data);
    }
    Bodies sent() { return usbtest::request_bodies(usbtest::drain_socket(phone_.fd())); }

    // The one reply to h: its data, or nothing when none was written.
    std::optional<Bytes> only_reply(const usbip_header& h)
    {
        EXPECT_LE(dev_.replies.size(), 1u);
        if (dev_.replies.empty())
            return std::nullopt;
        const Bytes& r = dev_.replies.back();
        const usbip_header rh = usbtest::ReplyCapture::header_of(r);
        EXPECT_EQ(rh.command, RET_SUBMIT);
        EXPECT_EQ(rh.seqnum, h.seqnum);
        EXPECT_EQ(rh.actual_length(), r.size() - USBIP_HEADER_SIZE);
        return Bytes(r.begin() + USBIP_HEADER_SIZE, r.end());
    }

    link_test::LinkStateGuard link_guard_;
    link_test::PlainPhone phone_;
    usbtest::ReplyCapture dev_;
    platform::Event pb_event_ =
        platform::create_event(platform::EventReset::kManual, false, PB_START_STOP_EVENT_NAME);
    platform::Event cp_event_ =
        platform::create_event(platform::EventReset::kManual, false, CP_START_STOP_EVENT_NAME);
};

struct GetCase {
    const char* name;
    uint8_t request;
    uint8_t selector;
    uint8_t unit;
    uint16_t length;
    std::optional<Bytes> answer;  // nothing: no reply at all
};

TEST_F(AudioClassRequests, FeatureUnitReadsAnswerLittleEndianOrNothing)
{
    m_wVolSpeaker = 50;
    m_wVolMic = 0x0163;
    m_bMuteMic = 1;
    const GetCase cases[] = {
        // Decibels in 1/256 dB, signed: -50 dB to 0 dB in steps of 0.5 dB.
        {"min speaker -50 dB", UAC_GET_MIN, VOLUME_CONTROL, SPEAKER_UNIT, 2, Bytes{0x00, 0xCE}},
        {"min mic -50 dB", UAC_GET_MIN, VOLUME_CONTROL, MIC_UNIT, 2, Bytes{0x00, 0xCE}},
        {"max speaker 0 dB", UAC_GET_MAX, VOLUME_CONTROL, SPEAKER_UNIT, 2, Bytes{0x00, 0x00}},
        {"max mic 0 dB", UAC_GET_MAX, VOLUME_CONTROL, MIC_UNIT, 2, Bytes{0x00, 0x00}},
        {"res speaker 0.5 dB", UAC_GET_RES, VOLUME_CONTROL, SPEAKER_UNIT, 2, Bytes{0x80, 0x00}},
        {"res mic 0.5 dB", UAC_GET_RES, VOLUME_CONTROL, MIC_UNIT, 2, Bytes{0x80, 0x00}},
        {"cur speaker volume 50: -25 dB", UAC_GET_CUR, VOLUME_CONTROL, SPEAKER_UNIT, 2, Bytes{0x00, 0xE7}},
        {"cur mic volume above 100: 0 dB", UAC_GET_CUR, VOLUME_CONTROL, MIC_UNIT, 2, Bytes{0x00, 0x00}},
        {"unit 3 is the speaker's", UAC_GET_CUR, VOLUME_CONTROL, 3, 2, Bytes{0x00, 0xE7}},
        {"cut to wLength", UAC_GET_CUR, VOLUME_CONTROL, SPEAKER_UNIT, 1, Bytes{0x00}},
        {"cur mic mute", UAC_GET_CUR, MUTE_CONTROL, MIC_UNIT, 1, Bytes{0x01}},
        {"cur speaker mute", UAC_GET_CUR, MUTE_CONTROL, SPEAKER_UNIT, 1, Bytes{0x00}},
        {"min of mute", UAC_GET_MIN, MUTE_CONTROL, SPEAKER_UNIT, 1, std::nullopt},
        {"volume GET_MEM", 0x85, VOLUME_CONTROL, SPEAKER_UNIT, 2, std::nullopt},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(c.name);
        dev_.replies.clear();
        const usbip_header h = feature_request(c.request, c.selector, c.unit, c.length);
        run(h);
        EXPECT_EQ(only_reply(h), c.answer);
    }
    EXPECT_EQ(sent(), Bodies{});
}

TEST_F(AudioClassRequests, VolumeReadsAreTracedAtLevelFive)
{
    usbtest::LogCapture log(DUVO_DBG_VDBG);
    m_wVolMic = 0x0163;
    run(feature_request(UAC_GET_MIN, VOLUME_CONTROL, MIC_UNIT, 2));
    run(feature_request(UAC_GET_CUR, VOLUME_CONTROL, MIC_UNIT, 2));
    const std::string text = log.text();
    EXPECT_NE(text.find("Get Class Specific Request wIndex:0500 wValue:0201 req:82 data:00-00"), std::string::npos);
    EXPECT_NE(text.find("VOLUME_CONTROL GET_MIN -50 dB (0xce00)"), std::string::npos);
    EXPECT_NE(text.find("Sizes: total:48 cmd_submit:28 ret_submit:20 cmd_unlink:4 ret_unlink:4"), std::string::npos);
    EXPECT_NE(text.find("VOL CONTROL returns m_wVolMic = 0x01-63"), std::string::npos);
}

struct SetCase {
    const char* name;
    uint8_t selector;
    uint8_t unit;
    Bytes data;
    std::string body;  // what goes to the phone
    uint16_t speaker_volume, mic_volume;
    uint8_t speaker_mute, mic_mute;
};

TEST_F(AudioClassRequests, FeatureUnitWritesStoreAndReachThePhone)
{
    const SetCase cases[] = {
        {"speaker volume -25 dB", VOLUME_CONTROL, SPEAKER_UNIT, {0x00, 0xE7},
         body_of("SpeakerVolumeSetReq", "vol", "50"), 50, 99, 0, 0},
        {"unit 3 is the speaker's, -47.5 dB", VOLUME_CONTROL, 3, {0x80, 0xD0},
         body_of("SpeakerVolumeSetReq", "vol", "5"), 5, 99, 0, 0},
        {"speaker at -50 dB is 0, not silence", VOLUME_CONTROL, SPEAKER_UNIT, {0x00, 0xCE},
         body_of("SpeakerVolumeSetReq", "vol", "0"), 0, 99, 0, 0},
        {"mic volume 0 dB", VOLUME_CONTROL, MIC_UNIT, {0x00, 0x00},
         body_of("MicVolumeSetReq", "vol", "100"), 75, 100, 0, 0},
        {"mic volume above the range", VOLUME_CONTROL, MIC_UNIT, {0x10, 0x27},
         body_of("MicVolumeSetReq", "vol", "100"), 75, 100, 0, 0},
        {"mic volume -18 dB", VOLUME_CONTROL, MIC_UNIT, {0x00, 0xEE},
         body_of("MicVolumeSetReq", "vol", "64"), 75, 64, 0, 0},
        {"speaker mute byte 2", MUTE_CONTROL, SPEAKER_UNIT, {0x02},
         body_of("SpeakerMuteSetReq", "mute", "2"), 75, 99, 1, 0},
        {"mic mute", MUTE_CONTROL, MIC_UNIT, {0x01},
         body_of("MicMuteSetReq", "mute", "1"), 75, 99, 0, 1},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_values();
        dev_.replies.clear();
        const usbip_header h = feature_request(UAC_SET_CUR, c.selector, c.unit, static_cast<uint16_t>(c.data.size()));
        run(h, c.data);
        EXPECT_EQ(only_reply(h), Bytes{});
        EXPECT_EQ(sent(), Bodies{c.body});
        EXPECT_EQ(m_wVolSpeaker.load(), c.speaker_volume);
        EXPECT_EQ(m_wVolMic.load(), c.mic_volume);
        EXPECT_EQ(m_bMuteSpeaker.load(), c.speaker_mute);
        EXPECT_EQ(m_bMuteMic.load(), c.mic_mute);
    }
}

// A host checks the resolution by setting the current value plus one step and reading it back; a
// value that does not come back makes it take coarser steps than the device offers.
TEST_F(AudioClassRequests, AVolumeTheHostSetsOnAStepReadsBackUnchanged)
{
    for (const uint8_t unit : {SPEAKER_UNIT, MIC_UNIT}) {
        for (const int16_t host : {int16_t{-12800}, int16_t{-12672}, int16_t{-4608}, int16_t{-128}, int16_t{0}}) {
            SCOPED_TRACE(testing::Message() << "unit " << int{unit} << " host " << host);
            dev_.replies.clear();
            const auto raw = static_cast<uint16_t>(host);
            run(feature_request(UAC_SET_CUR, VOLUME_CONTROL, unit, 2),
                {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8)});
            dev_.replies.clear();
            const usbip_header get = feature_request(UAC_GET_CUR, VOLUME_CONTROL, unit, 2);
            run(get);
            EXPECT_EQ(only_reply(get), (Bytes{static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8)}));
        }
    }
    sent();
}

TEST_F(AudioClassRequests, FeatureUnitWritesGoOutInEveryStateAndMode)
{
    soft_device_state = ENUMERATING;
    test_support::change_config([&](machine_config& m) { m.playback_mode_en = 0; });
    run(feature_request(UAC_SET_CUR, VOLUME_CONTROL, SPEAKER_UNIT, 2), {0x00, 0xE7});
    // The exact bytes the phone reads.
    EXPECT_EQ(usbtest::drain_socket(phone_.fd()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<request  protocolVersion=\"1\" requestId=\"2\">\n"
              "<SpeakerVolumeSetReq vol=\"50\">\n</SpeakerVolumeSetReq>\n"
              "</request>\n");
}

TEST_F(AudioClassRequests, WriteWithoutItsValueBytesChangesNothing)
{
    usbtest::LogCapture log(DUVO_DBG_ERR);
    const usbip_header vol = feature_request(UAC_SET_CUR, VOLUME_CONTROL, SPEAKER_UNIT, 2);
    run(vol, {0x32});
    EXPECT_EQ(only_reply(vol), Bytes{});
    dev_.replies.clear();
    const usbip_header mute = feature_request(UAC_SET_CUR, MUTE_CONTROL, MIC_UNIT, 1);
    run(mute);
    EXPECT_EQ(only_reply(mute), Bytes{});
    EXPECT_EQ(m_wVolSpeaker.load(), 75);
    EXPECT_EQ(m_bMuteMic.load(), 0);
    EXPECT_EQ(sent(), Bodies{});
    EXPECT_EQ(log.count("ERR:"), 2u);
}

TEST_F(AudioClassRequests, OtherSelectorGetsEmptyReplyAndTwoErrorLines)
{
    usbtest::LogCapture log(DUVO_DBG_ERR);
    const usbip_header h = feature_request(UAC_SET_CUR, 3 /* bass */, SPEAKER_UNIT, 2);
    run(h, {0x07, 0x00});
    EXPECT_EQ(only_reply(h), Bytes{});
    EXPECT_EQ(log.count("process_audio_class_specific_requests"), 2u);
    EXPECT_EQ(log.count("Request Falls under other Category data:07-00"), 1u);
    EXPECT_EQ(log.count("Need to handle this, But still continuing by replying the request"), 1u);
    EXPECT_EQ(sent(), Bodies{});
}

// The key text the phone was sent, checked for its form; empty when the bodies do not hold one.
std::string key_text_of(const Bodies& bodies)
{
    constexpr std::string_view open = "<PcAppSrtpKey>";
    constexpr std::string_view close = "</PcAppSrtpKey>\n";
    if (bodies.empty() || !bodies[0].starts_with(open) || !bodies[0].ends_with(close))
        return {};
    return bodies[0].substr(open.size(), bodies[0].size() - open.size() - close.size());
}

Bytes base64_decode(const std::string& text)
{
    Bytes out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

TEST_F(AudioClassRequests, SpeakerStartBeforeEnumerationEndsTellsThePhoneNothing)
{
    soft_device_state = ENUMERATING;
    const usbip_header h = interface_request(USB_REQ_SET_INTERFACE, AUDIO_OUT_INTERFACE_NUM, 1);
    run(h);
    EXPECT_EQ(only_reply(h), Bytes{});
    EXPECT_EQ(g_media_flags.spk_active.load(), 1u);
    EXPECT_EQ(g_media_flags.new_talkspurt.load(), 1u);
    EXPECT_EQ(g_device_run.first_render_pk.load(), 1u);
    // The first speaker packet releases the render thread, not the request.
    EXPECT_FALSE(pb_event_.is_set());
    EXPECT_EQ(sent(), Bodies{});
    EXPECT_TRUE(std::all_of(std::begin(g_media_flags.srtp_tx_key), std::end(g_media_flags.srtp_tx_key),
                            [](uint8_t b) { return b == 0; }));
}

TEST_F(AudioClassRequests, EachSpeakerStartSendsAFreshKeyThenPlaybackStartAndNeverLogsIt)
{
    usbtest::LogCapture log(DUVO_DBG_FULL);
    std::vector<std::string> keys;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        dev_.replies.clear();
        const usbip_header h = interface_request(USB_REQ_SET_INTERFACE, AUDIO_OUT_INTERFACE_NUM, 1);
        run(h);
        EXPECT_EQ(only_reply(h), Bytes{});
        const Bodies bodies = sent();
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(bodies[1], "<PBstart></PBstart>\n");
        const std::string text = key_text_of(bodies);
        ASSERT_EQ(text.size(), 40u) << bodies[0];
        EXPECT_EQ(text.find('='), std::string::npos);
        const Bytes key = base64_decode(text);
        ASSERT_EQ(key.size(), SRTP_MASTER_LEN);
        EXPECT_TRUE(std::equal(key.begin(), key.end(), g_media_flags.srtp_tx_key))
            << "the key sent is the send session's";
        EXPECT_EQ(std::count(key.begin(), key.end(), 0), 0);
        EXPECT_EQ(g_media_flags.srtp_tx_key[SRTP_MASTER_LEN], 0);
        EXPECT_EQ(g_media_flags.new_talkspurt.load(), 1u);
        keys.push_back(text);
        g_media_flags.new_talkspurt = 0;
    }
    EXPECT_NE(keys[0], keys[1]);

    const std::string text = log.text();
    EXPECT_NE(text.find("Spk Active --> first_render_pk 1"), std::string::npos) << "the log was written";
    for (const std::string& k : keys) {
        EXPECT_EQ(text.find(k), std::string::npos);
        char hex[3];
        std::string key_hex;
        for (const uint8_t b : base64_decode(k)) {
            std::snprintf(hex, sizeof hex, "%02x", b);
            key_hex += hex;
        }
        EXPECT_EQ(text.find(key_hex.substr(0, 8)), std::string::npos);
    }
}

// Test random sources: the first draw of every key has a zero byte, the next a fixed pattern.
int g_draws = 0;
int zero_then_pattern(std::span<uint8_t> out)
{
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i + 1);
    if (g_draws++ % 2 == 0)
        out[7] = 0;
    return 0;
}
int always_fails(std::span<uint8_t>) { return 5; }
int always_zero(std::span<uint8_t> out)
{
    std::fill(out.begin(), out.end(), uint8_t{0});
    return 0;
}

TEST_F(AudioClassRequests, KeyWithAZeroByteIsDrawnAgain)
{
    usbtest::LogCapture log(DUVO_DBG_WRN);
    g_draws = 0;
    g_pc_key_random_source = zero_then_pattern;
    run(interface_request(USB_REQ_SET_INTERFACE, AUDIO_OUT_INTERFACE_NUM, 1));
    const Bodies bodies = sent();
    ASSERT_EQ(bodies.size(), 2u);
    Bytes pattern(SRTP_MASTER_LEN);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(base64_decode(key_text_of(bodies)), pattern);
    EXPECT_EQ(g_draws, 2);
    EXPECT_EQ(log.count("Not a valid srtp key length. Generating key again.."), 1u);
}

TEST_F(AudioClassRequests, FailedKeyDrawStartsNothingAtThePhone)
{
    struct Case {
        const char* name;
        pc_key_random_source source;
        const char* error;
    };
    const Case cases[] = {
        {"source error", always_fails, "srtp key generation failed with error code 5"},
        {"source never without zeros", always_zero, "srtp key generation failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbtest::LogCapture log(DUVO_DBG_ERR);
        reset_values();
        dev_.replies.clear();
        g_pc_key_random_source = c.source;
        const usbip_header h = interface_request(USB_REQ_SET_INTERFACE, AUDIO_OUT_INTERFACE_NUM, 1);
        run(h);
        EXPECT_EQ(only_reply(h), Bytes{});
        EXPECT_EQ(sent(), Bodies{});
        EXPECT_EQ(log.count(c.error), 1u);
        EXPECT_EQ(g_media_flags.spk_active.load(), 1u);
        EXPECT_EQ(g_media_flags.new_talkspurt.load(), 1u);
        EXPECT_EQ(g_device_run.first_render_pk.load(), 1u);
    }
}

TEST_F(AudioClassRequests, SpeakerIdleStopsPlayback)
{
    g_media_flags.spk_active = 1;
    g_media_flags.playback_acked = 1;
    pb_event_.set();
    const usbip_header h = interface_request(USB_REQ_SET_INTERFACE, AUDIO_OUT_INTERFACE_NUM, 0);
    run(h);
    EXPECT_EQ(only_reply(h), Bytes{});
    EXPECT_EQ(sent(), Bodies{"<PBstop></PBstop>\n"});
    EXPECT_EQ(g_media_flags.spk_active.load(), 0u);
    EXPECT_EQ(g_media_flags.playback_acked.load(), 0u);
    EXPECT_FALSE(pb_event_.is_set());
}

TEST_F(AudioClassRequests, MicrophoneStartAndStop)
{
    g_media_flags.srtp_key_error = SRTP_ERR_UNPROTECT;
    const uint32_t starts = g_device_run.mic_starts.load();
    run(interface_request(USB_REQ_SET_INTERFACE, AUDIO_IN_INTERFACE_NUM, 1));
    EXPECT_EQ(sent(), Bodies{"<MICstart></MICstart>\n"});
    EXPECT_EQ(g_media_flags.mic_active.load(), 1u);
    EXPECT_EQ(g_device_run.mic_starts.load(), starts + 1);  // the phone's next stream may bring a new SSRC
    EXPECT_TRUE(cp_event_.is_set());
    EXPECT_EQ(g_media_flags.srtp_key_error.load(), 0u);

    g_media_flags.mic_ready = 1;
    g_media_flags.srtp_key_present = 1;
    g_media_flags.srtp_key_error = SRTP_ERR_NO_KEY;
    run(interface_request(USB_REQ_SET_INTERFACE, AUDIO_IN_INTERFACE_NUM, 0));
    EXPECT_EQ(sent(), Bodies{"<MICstop></MICstop>\n"});
    EXPECT_EQ(g_media_flags.mic_active.load(), 0u);
    EXPECT_FALSE(cp_event_.is_set());
    EXPECT_EQ(g_media_flags.mic_ready.load(), 0u);
    EXPECT_EQ(g_media_flags.srtp_key_present.load(), 0u);
    EXPECT_EQ(g_media_flags.srtp_key_error.load(), 0u);
    EXPECT_EQ(dev_.replies.size(), 2u);
}

// Units left in the microphone's ring from an earlier stream would only add delay: each stream starts
// on an empty ring. In the default mode its first reply waits for a pre-fill of the phone's packets;
// the re-route capture writes a unit per open request and must not wait for one.
TEST_F(AudioClassRequests, EachMicrophoneStreamStartsOnAnEmptyRing)
{
    for (const uint32_t mode : {1u, 0u}) {
        SCOPED_TRACE(mode);
        test_support::change_config([&](machine_config& m) { m.playback_mode_en = mode; });
        audio_rings_reset();
        for (int i = 0; i < 3; ++i)
            g_cp_ring.put(std::vector<uint8_t>(960, 0x11), CP_FORMAT_MONO);
        run(interface_request(USB_REQ_SET_INTERFACE, AUDIO_IN_INTERFACE_NUM, 1));
        EXPECT_EQ(g_cp_ring.fill().filled, 0u);
        EXPECT_EQ(g_cp_ring.fill().write, 0);
        EXPECT_EQ(g_cp_ring.fill().read, 0);
        EXPECT_EQ(g_cp_ring.ready(platform::now_ns()), mode == 0);
        run(interface_request(USB_REQ_SET_INTERFACE, AUDIO_IN_INTERFACE_NUM, 0));
    }
}

TEST_F(AudioClassRequests, RerouteModeDrivesTheEventsAndSendsNothing)
{
    test_support::change_config([&](machine_config& m) { m.playback_mode_en = 0; });
    run(interface_request(USB_REQ_SET_INTERFACE, AUDIO_OUT_INTERFACE_NUM, 1));
    EXPECT_TRUE(pb_event_.is_set());
    EXPECT_EQ(g_media_flags.new_talkspurt.load(), 0u);
    EXPECT_EQ(g_device_run.first_render_pk.load(), 0u);

    g_media_flags.srtp_key_present = 1;
    g_media_flags.mic_ready = 1;
    cp_event_.set();
    run(interface_request(USB_REQ_SET_INTERFACE, AUDIO_IN_INTERFACE_NUM, 0));
    EXPECT_EQ(g_media_flags.srtp_key_present.load(), 1u);
    EXPECT_EQ(g_media_flags.mic_ready.load(), 0u);
    EXPECT_FALSE(cp_event_.is_set());

    run(interface_request(USB_REQ_SET_INTERFACE, AUDIO_OUT_INTERFACE_NUM, 0));
    EXPECT_FALSE(pb_event_.is_set());
    EXPECT_EQ(sent(), Bodies{});
    EXPECT_EQ(dev_.replies.size(), 3u);
}

TEST_F(AudioClassRequests, OtherStreamingRequestsChangeNothing)
{
    struct Case {
        const char* name;
        uint8_t request;
        uint8_t interface;
        uint16_t alternate;
        bool replied;
    };
    const Case cases[] = {
        {"speaker alternate 2", USB_REQ_SET_INTERFACE, AUDIO_OUT_INTERFACE_NUM, 2, true},
        {"mic alternate 2", USB_REQ_SET_INTERFACE, AUDIO_IN_INTERFACE_NUM, 2, true},
        {"speaker GET_INTERFACE", USB_REQ_GET_INTERFACE, AUDIO_OUT_INTERFACE_NUM, 0, false},
        {"mic GET_INTERFACE", USB_REQ_GET_INTERFACE, AUDIO_IN_INTERFACE_NUM, 0, false},
        {"no such interface", USB_REQ_SET_INTERFACE, 4, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev_.replies.clear();
        const usbip_header h = interface_request(c.request, c.interface, c.alternate);
        run(h);
        EXPECT_EQ(only_reply(h), c.replied ? std::optional<Bytes>(Bytes{}) : std::nullopt);
        EXPECT_EQ(g_media_flags.spk_active.load() | g_media_flags.mic_active.load() |
                      g_media_flags.new_talkspurt.load(),
                  0u);
        EXPECT_FALSE(pb_event_.is_set() || cp_event_.is_set());
    }
    EXPECT_EQ(sent(), Bodies{});
}

TEST_F(AudioClassRequests, RoutedRequestCarriesItsDataStage)
{
    install_audio_class_requests();
    const usbip_header h = feature_request(UAC_SET_CUR, VOLUME_CONTROL, MIC_UNIT, 2);
    const Bytes data = {0x80, 0xDE};  // -33.5 dB
    ASSERT_EQ(process_dev_data(dev_, usbtest::request_packet(h, data)), 0);
    EXPECT_EQ(m_wVolMic.load(), 33);
    EXPECT_EQ(sent(), Bodies{body_of("MicVolumeSetReq", "vol", "33")});
    EXPECT_EQ(only_reply(h), Bytes{});
}

}  // namespace
