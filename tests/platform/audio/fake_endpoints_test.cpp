#include "platform/audio/fake_endpoints.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using namespace platform::audio;

FakeEndpointState at_rate(const std::string& id, uint32_t rate)
{
    FakeEndpointState s;
    s.id = id;
    s.name = id;
    FakeStoredFormatSystem::store_formats_for(s, 2, rate);
    return s;
}

std::unique_ptr<AudioStream> activate(FakeEndpointSystem& sys, const std::string& id)
{
    std::unique_ptr<Endpoint> ep;
    EXPECT_EQ(sys.endpoint(id, ep), kOk);
    std::unique_ptr<AudioStream> stream;
    EXPECT_EQ(ep->activate(stream), kOk);
    return stream;
}

const WaveFormat kPcm48 = make_extensible_format(2, 48000, false);

TEST(FakeEndpoints, RenderStreamKeepsTheClientContract)
{
    FakeEndpointSystem sys;
    sys.add_endpoint(Flow::kRender, at_rate("spk", 48000));
    auto stream = activate(sys, "spk");
    platform::Event ready = platform::create_event(platform::EventReset::kAuto, false);

    uint32_t frames = 0;
    std::span<uint8_t> buf;
    std::span<const uint8_t> cbuf;
    uint32_t flags = 0;
    EXPECT_EQ(stream->buffer_size(frames), kNotInitialized);
    EXPECT_EQ(stream->start(), kNotInitialized);
    EXPECT_EQ(stream->initialize(kPcm48, 300000), kOk);
    EXPECT_EQ(stream->initialize(kPcm48, 300000), kAlreadyInitialized);
    EXPECT_EQ(stream->start(), kEventHandleNotSet);
    ASSERT_EQ(stream->set_event(ready), kOk);
    ASSERT_EQ(stream->buffer_size(frames), kOk);
    EXPECT_EQ(frames, 1440u);  // 30 ms
    EXPECT_EQ(stream->get_capture_buffer(cbuf, frames, flags), kWrongEndpointType);

    EXPECT_EQ(stream->get_buffer(1441, buf), kBufferTooLarge);
    ASSERT_EQ(stream->get_buffer(480, buf), kOk);
    ASSERT_EQ(buf.size(), 480u * 4);
    EXPECT_EQ(stream->get_buffer(10, buf), kOutOfOrder);
    std::fill(buf.begin(), buf.end(), uint8_t{0x5A});
    EXPECT_EQ(stream->release_buffer(481, false), kInvalidSize);
    ASSERT_EQ(stream->release_buffer(480, false), kOk);
    ASSERT_EQ(stream->get_buffer(480, buf), kOk);
    std::fill(buf.begin(), buf.end(), uint8_t{0x77});
    ASSERT_EQ(stream->release_buffer(480, true), kOk);
    ASSERT_EQ(stream->padding(frames), kOk);
    EXPECT_EQ(frames, 960u);
    EXPECT_EQ(stream->get_buffer(481, buf), kBufferTooLarge);

    // The engine plays only a started stream, and wakes it each period.
    EXPECT_TRUE(sys.engine_render("spk", 480).empty());
    ASSERT_EQ(stream->start(), kOk);
    EXPECT_EQ(stream->start(), kNotStopped);
    const std::vector<uint8_t> first = sys.engine_render("spk", 480);
    EXPECT_EQ(first, std::vector<uint8_t>(480 * 4, 0x5A));
    EXPECT_EQ(ready.wait(0), platform::kWaitObject0);
    EXPECT_EQ(sys.engine_render("spk", 480), std::vector<uint8_t>(480 * 4, 0));  // released as silent
    EXPECT_EQ(stream->stop(), kOk);
    EXPECT_EQ(stream->stop(), kFalse);
    EXPECT_EQ(sys.stream_format("spk"), kPcm48);
}

TEST(FakeEndpoints, CaptureStreamHandsOutPacketsWithTheirFlags)
{
    FakeEndpointSystem sys;
    sys.add_endpoint(Flow::kCapture, at_rate("mic", 16000));
    auto stream = activate(sys, "mic");
    platform::Event ready = platform::create_event(platform::EventReset::kAuto, false);
    const WaveFormat mono16 = make_extensible_format(1, 16000, false);
    ASSERT_EQ(stream->initialize(mono16, 100000), kOk);
    ASSERT_EQ(stream->set_event(ready), kOk);
    ASSERT_EQ(stream->start(), kOk);

    std::span<const uint8_t> data;
    uint32_t frames = 1, flags = 1;
    EXPECT_EQ(stream->get_capture_buffer(data, frames, flags), kBufferEmpty);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(stream->release_capture_buffer(0), kOutOfOrder);

    sys.engine_capture("mic", std::vector<uint8_t>(320, 1), 0);
    sys.engine_capture("mic", std::vector<uint8_t>(320, 0), kCaptureSilent);
    EXPECT_EQ(ready.wait(0), platform::kWaitObject0);
    ASSERT_EQ(stream->padding(frames), kOk);
    EXPECT_EQ(frames, 320u);

    ASSERT_EQ(stream->get_capture_buffer(data, frames, flags), kOk);
    EXPECT_EQ(frames, 160u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(stream->get_capture_buffer(data, frames, flags), kOutOfOrder);
    EXPECT_EQ(stream->release_capture_buffer(7), kInvalidSize);
    ASSERT_EQ(stream->release_capture_buffer(160), kOk);
    ASSERT_EQ(stream->get_capture_buffer(data, frames, flags), kOk);
    EXPECT_EQ(flags, kCaptureSilent);
    ASSERT_EQ(stream->release_capture_buffer(frames), kOk);
}

TEST(FakeEndpoints, FormatsFollowTheStoredValuesAndAcceptedRates)
{
    FakeEndpointSystem sys;
    FakeEndpointState s = at_rate("spk", 44100);
    s.accepted_rates = {44100, 48000};
    sys.add_endpoint(Flow::kRender, s);
    auto stream = activate(sys, "spk");
    WaveFormat mix;
    ASSERT_EQ(stream->mix_format(mix), kOk);
    EXPECT_EQ(mix.samples_per_sec, 44100u);

    // What the format service writes through the stored-format half shows in the mix format.
    std::unique_ptr<StoredEndpoint> stored;
    ASSERT_EQ(sys.stored.default_endpoint(Flow::kRender, stored), kOk);
    const auto blob = serialize_wave_format(make_extensible_format(2, 48000, true));
    ASSERT_EQ(stored->set_value(StoredKey::kEngineFormat, StoredValue::of_blob({blob.begin(), blob.end()})), kOk);
    ASSERT_EQ(stored->commit(), kOk);
    ASSERT_EQ(stream->mix_format(mix), kOk);
    EXPECT_EQ(mix.samples_per_sec, 48000u);

    EXPECT_EQ(stream->initialize(make_extensible_format(2, 16000, false), 0), kUnsupportedFormat);
    WaveFormat broken = kPcm48;
    broken.block_align = 0;
    EXPECT_EQ(stream->initialize(broken, 0), kUnsupportedFormat);
    EXPECT_EQ(stream->initialize(kPcm48, 0), kOk);
}

class Recorder : public EndpointListener {
public:
    void on_state_changed(std::string_view id, uint32_t state) override { seen.push_back("state " + std::string(id) + " " + std::to_string(state)); }
    void on_added(std::string_view id) override { seen.push_back("added " + std::string(id)); }
    void on_removed(std::string_view id) override { seen.push_back("removed " + std::string(id)); }
    void on_default_changed(Flow flow, Role role, std::string_view id) override
    {
        seen.push_back("default " + std::to_string(static_cast<int>(flow)) + std::to_string(static_cast<int>(role)) + " " + std::string(id));
    }
    void on_property_changed(std::string_view id) override { seen.push_back("property " + std::string(id)); }
    std::vector<std::string> seen;
};

TEST(FakeEndpoints, EndpointChangesReachTheListenersAndFaultsTheirCalls)
{
    FakeEndpointSystem sys;
    Recorder rec;
    ASSERT_EQ(sys.register_listener(&rec), kOk);
    sys.add_endpoint(Flow::kCapture, at_rate("mic", 48000));
    sys.set_state("mic", kStateUnplugged);
    std::unique_ptr<Endpoint> ep;
    EXPECT_EQ(sys.default_endpoint(Flow::kCapture, Role::kConsole, ep), kNotFound);  // not active
    sys.remove_endpoint("mic");
    EXPECT_EQ(sys.endpoint("mic", ep), kNotFound);
    const std::vector<std::string> want = {"added mic", "default 10 mic", "default 11 mic", "default 12 mic",
                                           "state mic 8", "removed mic"};
    EXPECT_EQ(rec.seen, want);
    ASSERT_EQ(sys.unregister_listener(&rec), kOk);
    EXPECT_EQ(sys.unregister_listener(&rec), kInvalidArg);
    sys.touch("mic");
    EXPECT_EQ(rec.seen.size(), want.size());

    sys.add_endpoint(Flow::kRender, at_rate("spk", 48000));
    sys.fault("spk", FakeCall::kStart, kServiceNotRunning);
    auto stream = activate(sys, "spk");
    ASSERT_EQ(stream->initialize(kPcm48, 0), kOk);
    ASSERT_EQ(stream->set_event(platform::create_event(platform::EventReset::kAuto, false)), kOk);
    EXPECT_EQ(stream->start(), kServiceNotRunning);
    sys.fault("spk", FakeCall::kStart, kOk);
    EXPECT_EQ(stream->start(), kOk);
}

}  // namespace
