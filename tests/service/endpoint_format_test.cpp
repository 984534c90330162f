/*
 * Checks how PickDevice rewrites the stored formats of the default audio endpoint to a wanted
 * sample rate, and how rollback_sampling_freq undoes that. A pick reads the endpoint's store,
 * overwrites its format values if needed, then probes whether the engine accepts the rate. It
 * returns 1 on success and a negative code on failure. The values it overwrites are saved per
 * endpoint id in state outside the fixture, kept after a failed pick and dropped after a
 * successful one. A fake system holds the endpoints, scripts failures and counts writes and
 * probes.
 */
#include "service/endpoint_format.h"

#include <gtest/gtest.h>

#include "platform/audio/fake_stored_format.h"
#include "service/format_log.h"
#include "support/log_capture.h"

namespace {

using platform::audio::FakeEndpointState;
using platform::audio::FakeStoredFormatSystem;
using platform::audio::Flow;
using platform::audio::StoredKey;
using platform::audio::StoredValue;
using platform::audio::WaveFormat;

constexpr uint8_t kRender = 0;
constexpr uint8_t kCapture = 1;

// A blob that does not parse gives a default WaveFormat, so a broken value fails the field checks
// instead of stopping the test on an empty optional.
WaveFormat format_of(const StoredValue& v)
{
    auto f = platform::audio::parse_wave_format(v.blob);
    return f ? *f : WaveFormat{};
}

uint64_t period_of(const StoredValue& v)
{
    uint64_t p = 0;
    // The lowest byte comes first: A0 86 01 followed by zeros is 160 + 134 * 256 + 1 * 65536 =
    // 100000. A blob shorter than eight bytes is read as if zeros followed.
    for (size_t i = 0; i < 8 && i < v.blob.size(); ++i) p |= static_cast<uint64_t>(v.blob[i]) << (8 * i);
    return p;
}

FakeEndpointState endpoint(const std::string& id, const std::string& name, uint16_t channels, uint32_t rate)
{
    FakeEndpointState s;
    s.id = id;
    s.name = name;
    FakeStoredFormatSystem::store_formats_for(s, channels, rate);
    return s;
}

class EndpointFormat : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The saved values belong to the process and not to the fake, and the tests reuse ids such
        // as "spk", so leftovers from another test would be taken for this endpoint's originals.
        forget_saved_formats();
        previous_ = platform::audio::install_stored_format_system(&fake_);
    }
    void TearDown() override
    {
        // The previous system goes back before fake_ is destroyed, so no pointer to a dead fake
        // stays installed.
        platform::audio::install_stored_format_system(previous_);
        forget_saved_formats();
    }
    // PickDevice takes the rate by pointer; it gets the address of this by-value copy, so the
    // caller's number stays untouched.
    int32_t pick(uint8_t direction, uint32_t rate) { return PickDevice(direction, &rate); }

    FakeStoredFormatSystem fake_;
    platform::audio::StoredFormatSystem* previous_ = nullptr;
    test_support::LogCapture log_{DUVO_DBG_DBG};
};

TEST_F(EndpointFormat, RewriteWritesTheFormatsOfTheTargetRate) {
    struct Case {
        uint16_t channels;
        uint32_t rate;
        uint16_t pcm_align;
        uint32_t pcm_bytes;
        uint16_t float_align;
        uint32_t float_bytes;
        uint32_t mask;
    };
    // The sizes follow from the layout. Stereo at 16 bits takes 2 * 2 = 4 bytes a frame, and 4 *
    // 48000 = 192000 bytes a second; as 32-bit float both double to 8 and 384000. Mono at 16000
    // gives 2 and 32000, then 4 and 64000. Mask 3 is front left plus front right, and 4 is front
    // centre.
    for (const Case& c : {Case{2, 48000, 4, 192000, 8, 384000, 3}, Case{1, 16000, 2, 32000, 4, 64000, 4}}) {
        SCOPED_TRACE(c.channels);
        forget_saved_formats();
        FakeEndpointState& ep = fake_.add_endpoint(Flow::kRender, endpoint("spk", "Speakers", c.channels, 44100));
        // The fake engine accepts only the target rate, so success depends on that rate being
        // probed and not the stored 44100.
        ep.accepted_rates = {c.rate};
        EXPECT_EQ(pick(kRender, c.rate), 1);

        const WaveFormat pcm = format_of(ep.values[StoredKey::kDeviceFormat]);
        // 0xFFFE marks the extensible layout, whose extra part after the basic header is the 22
        // bytes checked as cb_size.
        EXPECT_EQ(pcm.format_tag, 0xFFFE);
        EXPECT_EQ(pcm.channels, c.channels);
        EXPECT_EQ(pcm.samples_per_sec, c.rate);
        EXPECT_EQ(pcm.bits_per_sample, 16);
        EXPECT_EQ(pcm.valid_bits_per_sample, 16);
        EXPECT_EQ(pcm.block_align, c.pcm_align);
        EXPECT_EQ(pcm.avg_bytes_per_sec, c.pcm_bytes);
        EXPECT_EQ(pcm.cb_size, 22);
        EXPECT_EQ(pcm.channel_mask, c.mask);
        EXPECT_EQ(pcm.subformat, platform::audio::kSubtypePcm);
        // The device format is 16-bit PCM, but the engine format and the three further ones are
        // 32-bit float at the same rate and with the same channel mask.
        for (StoredKey k : {StoredKey::kEngineFormat, StoredKey::kExtraFormat1, StoredKey::kExtraFormat2, StoredKey::kExtraFormat3}) {
            const WaveFormat f = format_of(ep.values[k]);
            EXPECT_EQ(f.samples_per_sec, c.rate);
            EXPECT_EQ(f.bits_per_sample, 32);
            EXPECT_EQ(f.block_align, c.float_align);
            EXPECT_EQ(f.avg_bytes_per_sec, c.float_bytes);
            EXPECT_EQ(f.channel_mask, c.mask);
            EXPECT_EQ(f.subformat, platform::audio::kSubtypeIeeeFloat);
        }
        EXPECT_EQ(period_of(ep.values[StoredKey::kEnginePeriod]), 100000u);
        // A single probe, made with the new rate: the engine is asked once, after the values have
        // been written.
        ASSERT_EQ(ep.probes.size(), 1u);
        EXPECT_EQ(ep.probes[0].samples_per_sec, c.rate);
    }
    EXPECT_TRUE(log_.has("Query: Render device details"));
    EXPECT_TRUE(log_.has("After set: Render device details"));
    EXPECT_TRUE(log_.has("Device name: \"Speakers\""));
}

TEST_F(EndpointFormat, ALayoutOtherThanMonoOrStereoKeepsItsValues) {
    FakeEndpointState& ep = fake_.add_endpoint(Flow::kRender, endpoint("spk6", "Surround", 6, 44100));
    // A copy, because ep refers to the live state inside the fake and its values would change
    // along with a rewrite.
    const auto before = ep.values;
    EXPECT_LT(pick(kRender, 48000), 0);  // the engine still runs at 44100
    EXPECT_EQ(ep.values[StoredKey::kDeviceFormat], before.at(StoredKey::kDeviceFormat));
    EXPECT_EQ(ep.values[StoredKey::kEngineFormat], before.at(StoredKey::kEngineFormat));
    EXPECT_EQ(period_of(ep.values[StoredKey::kEnginePeriod]), 100000u);
}

TEST_F(EndpointFormat, RollbackRestoresEveryOverwrittenValueOnceAcrossRounds) {
    FakeEndpointState& ep = fake_.add_endpoint(Flow::kRender, endpoint("spk", "Speakers", 2, 44100));
    // Bytes unlike the 100000 that a rewrite stores, so the comparison with the originals would
    // notice if the period were not restored.
    ep.values[StoredKey::kEnginePeriod] = StoredValue::of_blob({1, 2, 3, 4, 5, 6, 7, 8});
    const auto original = ep.values;
    // The rewrite itself goes through and only the probe fails, which leaves the endpoint changed
    // and its old values saved.
    ep.accepted_rates = {8000};  // refuses both rates

    EXPECT_EQ(pick(kRender, 48000), platform::audio::kUnsupportedFormat);
    // Six values were overwritten: the device format, the engine format, three further formats and
    // the engine period.
    EXPECT_EQ(saved_format_count("spk"), 6u);
    rollback_sampling_freq(kRender);
    EXPECT_EQ(ep.values, original);
    // A rollback uses the saved values up, so a second one finds nothing to write.
    EXPECT_EQ(saved_format_count("spk"), 0u);
    EXPECT_TRUE(log_.has("After rollback: Render device details"));

    // A rewrite for 16000 saves too, so its rollback also goes back to the originals.
    EXPECT_LT(pick(kRender, 16000), 0);
    EXPECT_EQ(format_of(ep.values[StoredKey::kDeviceFormat]).samples_per_sec, 16000u);
    rollback_sampling_freq(kRender);
    EXPECT_EQ(ep.values, original);

    // Nothing saved: nothing written.
    const size_t writes = ep.writes.size();
    rollback_sampling_freq(kRender);
    EXPECT_EQ(ep.writes.size(), writes);
}

TEST_F(EndpointFormat, ASuccessfulChangeStandsAndIsNotRolledBack) {
    FakeEndpointState& ep = fake_.add_endpoint(Flow::kRender, endpoint("spk", "Speakers", 2, 44100));
    EXPECT_EQ(pick(kRender, 48000), 1);
    // Success drops the saved values, which is what makes the rollback below do nothing and leaves
    // the new rate in place.
    EXPECT_EQ(saved_format_count("spk"), 0u);
    const size_t writes = ep.writes.size();
    rollback_sampling_freq(kRender);
    EXPECT_EQ(ep.writes.size(), writes);
}

TEST_F(EndpointFormat, SavedValuesBelongToTheirEndpointOnly) {
    FakeEndpointState& a = fake_.add_endpoint(Flow::kCapture, endpoint("micA", "Mic A", 1, 44100));
    a.accepted_rates = {8000};
    const auto a_original = a.values;
    EXPECT_LT(pick(kCapture, 48000), 0);

    // The default moves to another microphone before the rollback.
    FakeEndpointState& b = fake_.add_endpoint(Flow::kCapture, endpoint("micB", "Mic B", 2, 32000));
    const auto b_original = b.values;
    rollback_sampling_freq(kCapture);
    EXPECT_TRUE(b.writes.empty());
    EXPECT_EQ(b.values, b_original);

    // The values of micA were kept while another endpoint was the default, and they are restored
    // once it is the default again.
    fake_.make_default(Flow::kCapture, "micA");
    rollback_sampling_freq(kCapture);
    EXPECT_EQ(fake_.endpoint("micA").values, a_original);
}

TEST_F(EndpointFormat, AnEndpointAtAUsableRateIsNotRewrittenAndAnswersOnlyItsOwnRate) {
    // 16000 is a rate the service can work with, so the stored formats are left alone even when
    // 48000 was asked for. The first pick then fails because the rate differs, and the second one
    // succeeds.
    FakeEndpointState& ep = fake_.add_endpoint(Flow::kCapture, endpoint("mic", "Mic", 1, 16000));
    EXPECT_EQ(pick(kCapture, 48000), platform::audio::kUnsupportedFormat);
    EXPECT_TRUE(log_.has("Default device runs at 16000 Hz, not at 48000 Hz"));
    EXPECT_EQ(pick(kCapture, 16000), 1);
    EXPECT_TRUE(ep.writes.empty());
    // One probe for each pick: the engine is asked even when no rewrite takes place.
    EXPECT_EQ(ep.probes.size(), 2u);
}

TEST_F(EndpointFormat, ThePhonesOwnEndpointIsNeverTouched) {
    FakeEndpointState& phone = fake_.add_endpoint(Flow::kRender, endpoint("ph", "Speaker (Dravona MRQ Phone)", 2, 44100));
    // The pick stops with kFail before any write or probe, as the empty lists below show, and the
    // rollback turns this endpoint away too.
    EXPECT_EQ(pick(kRender, 48000), platform::audio::kFail);
    EXPECT_TRUE(log_.has("Do not use Kalvex MRQ Phone as default device"));
    rollback_sampling_freq(kRender);
    EXPECT_TRUE(log_.has("Exited due to invalid default device"));
    EXPECT_TRUE(phone.writes.empty());
    EXPECT_TRUE(phone.probes.empty());

    // The product's own endpoint may be rewritten but is not rolled back.
    FakeEndpointState& own = fake_.add_endpoint(Flow::kRender, endpoint("own", "Pellucor Audio", 2, 44100));
    // The probe has to fail here: a successful pick would drop the saved values, and the rollback
    // would then have nothing to skip.
    own.accepted_rates = {8000};
    EXPECT_LT(pick(kRender, 48000), 0);
    const size_t writes = own.writes.size();
    EXPECT_GT(writes, 0u);
    rollback_sampling_freq(kRender);
    EXPECT_EQ(own.writes.size(), writes);
}

TEST_F(EndpointFormat, AFailedWriteEndsTheRewriteAndRollbackUndoesWhatWasWritten) {
    FakeEndpointState& ep = fake_.add_endpoint(Flow::kRender, endpoint("spk", "Speakers", 2, 44100));
    const auto original = ep.values;
    // The code has its top bit set, so the cast to the signed result type makes it negative, as
    // failures are. It must come back from the pick unchanged.
    const platform::audio::HResult denied = static_cast<platform::audio::HResult>(0x80070005);
    ep.set_results[StoredKey::kEngineFormat] = denied;
    EXPECT_EQ(pick(kRender, 48000), denied);
    EXPECT_TRUE(log_.has("dummy PickDevice"));
    // The device format is written before the engine format, so the first is already at 48000 when
    // the second is refused. The pick ends there, without a probe.
    EXPECT_EQ(format_of(ep.values[StoredKey::kDeviceFormat]).samples_per_sec, 48000u);
    EXPECT_EQ(ep.values[StoredKey::kEngineFormat], original.at(StoredKey::kEngineFormat));
    EXPECT_TRUE(ep.probes.empty());

    // The scripted refusal is lifted first, so that the rollback is free to write.
    ep.set_results.clear();
    rollback_sampling_freq(kRender);
    EXPECT_EQ(ep.values, original);
}

TEST_F(EndpointFormat, FurtherKeysThatAreNoFormatAreSkippedWithTheirMessage) {
    FakeEndpointState& ep = fake_.add_endpoint(Flow::kRender, endpoint("spk", "Speakers", 2, 44100));
    // Two ways for a further key to hold no format: a blob with no bytes, and a value that is no
    // blob at all. Each is logged in its own words, and the rewrite goes on to the next key.
    ep.values[StoredKey::kExtraFormat1] = StoredValue::of_blob({});
    ep.values[StoredKey::kExtraFormat2] = StoredValue{StoredValue::Kind::kOther, {}};
    ep.values.erase(StoredKey::kEnginePeriod);  // a missing engine key is skipped without a word
    EXPECT_EQ(pick(kRender, 48000), 1);
    EXPECT_TRUE(log_.has("PKEY_Capture_Unknown4 varConfigBuf is < 0 "));
    EXPECT_TRUE(log_.has("varConfigBuf.vt!=VT_BLOB"));
    EXPECT_TRUE(ep.values[StoredKey::kExtraFormat1].blob.empty());
    // The third further key comes after the two skipped ones and was still rewritten, so a skip
    // does not end the loop.
    EXPECT_EQ(format_of(ep.values[StoredKey::kExtraFormat3]).samples_per_sec, 48000u);
    // An absent period is not created by the rewrite; only values that exist are replaced.
    EXPECT_EQ(ep.values.count(StoredKey::kEnginePeriod), 0u);

    // A failed read of a further key ends the call with its code.
    forget_saved_formats();
    FakeEndpointState& other = fake_.add_endpoint(Flow::kRender, endpoint("spk2", "Speakers 2", 2, 44100));
    // A read that fails is treated differently from a value of the wrong kind: it ends the pick
    // and its code is returned.
    other.get_results[StoredKey::kExtraFormat2] = platform::audio::kFail;
    EXPECT_EQ(pick(kRender, 48000), platform::audio::kFail);
    EXPECT_TRUE(log_.has("Unable to get format"));
}

TEST_F(EndpointFormat, StepFailuresAreReturnedWithTheirLines) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas below capture nothing and get the
        // fake and the endpoint passed in. It is called after the endpoint was added, so it
        // changes the live state.
        void (*script)(FakeStoredFormatSystem&, FakeEndpointState&);
        const char* line;
    };
    // The cases fail at different steps: finding the default, opening its store, reading its name,
    // activating its client and reading the device format. The "no store" case answers kFalse
    // instead of kFail and is told apart by its own line.
    const Case cases[] = {
        {"default", [](FakeStoredFormatSystem& f, FakeEndpointState&) { f.default_result = platform::audio::kNotFound; }, "PickDevice"},
        {"store", [](FakeStoredFormatSystem&, FakeEndpointState& e) { e.open_store_result = platform::audio::kFail; }, "Unable to retrieve property"},
        {"no store", [](FakeStoredFormatSystem&, FakeEndpointState& e) { e.open_store_result = platform::audio::kFalse; }, "props is NULL"},
        {"name", [](FakeStoredFormatSystem&, FakeEndpointState& e) { e.name_result = platform::audio::kFail; }, "Unable to format"},
        {"client", [](FakeStoredFormatSystem&, FakeEndpointState& e) { e.activate_result = platform::audio::kFail; }, "PickDevice"},
        {"device format", [](FakeStoredFormatSystem&, FakeEndpointState& e) { e.get_results[StoredKey::kDeviceFormat] = platform::audio::kFail; }, "Unable to get format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        // The first case sets its failure on the fake itself, where adding a fresh endpoint does
        // not clear it. Without this reset, the later cases would stop at the default lookup.
        fake_.default_result = platform::audio::kOk;
        FakeEndpointState& ep = fake_.add_endpoint(Flow::kRender, endpoint("spk", "Speakers", 2, 44100));
        c.script(fake_, ep);
        EXPECT_LT(pick(kRender, 48000), 0);
        EXPECT_TRUE(log_.has(c.line));
        // Each of these steps comes before the first write, so a failure there leaves the stored
        // formats as they were.
        EXPECT_TRUE(fake_.endpoint("spk").writes.empty());
    }
}

TEST_F(EndpointFormat, ANamelessEndpointIsShownAsNullDevice) {
    FakeEndpointState& ep = fake_.add_endpoint(Flow::kRender, endpoint("spk", "Speakers", 2, 44100));
    // Having no name is not an error, unlike a failed read of the name: the pick goes on, and the
    // log shows a placeholder.
    ep.has_name = false;
    ep.accepted_rates = {48000};
    EXPECT_EQ(pick(kRender, 48000), 1);
    EXPECT_TRUE(log_.has("Device name: \"null device\""));
}

TEST_F(EndpointFormat, WithoutStoredFormatsOnThisSystemTheRewriteFails) {
    // Takes the fake out again, leaving no system to ask. The pick answers kNotImpl, which the log
    // shows as hexadecimal 80004001.
    platform::audio::install_stored_format_system(nullptr);
    EXPECT_EQ(pick(kRender, 48000), platform::audio::kNotImpl);
    EXPECT_TRUE(log_.has("Unable to instantiate device enumerator: 80004001"));
    rollback_sampling_freq(kRender);  // nothing to do, nothing breaks
}

TEST_F(EndpointFormat, FormatDumpHasItsSevenLines) {
    // Needs no endpoint, since the format is built directly. The last argument selects float, so a
    // sample has 32 bits, a stereo frame 2 * 4 = 8 bytes and a second 8 * 48000 = 384000.
    print_wave_format(platform::audio::make_extensible_format(2, 48000, true), kServiceFormatLog);
    const std::string t = log_.text();
    for (const char* line : {"wformatTag\t\t0x0000fffe\n", "Channels\t\t2\n", "SamplesPerSec\t\t48000\n",
                             "AvgBytesPerSec\t\t384000\n", "BlockAlign\t\t8\n", "BitsPerSample\t\t32\n", "cbSize\t\t\t22\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line;
}

}  // namespace
