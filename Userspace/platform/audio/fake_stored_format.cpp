/*
 * Gives out endpoint objects that are thin views of state kept in the system's map: they look it
 * up by id, under the system's lock, so a change made by a test shows on the next call. Two
 * objects for one id share values, scripted results and records, while queued writes and
 * activation belong to the single object. A write travels from set_value through commit into the
 * stored values, where a valid engine format then decides what mix_format reports. The mix format
 * and probes need a successful activate_client first.
 */
#include "platform/audio/fake_stored_format.h"

namespace platform::audio {

namespace {

class FakeEndpoint : public StoredEndpoint {
public:
    FakeEndpoint(FakeStoredFormatSystem& sys, std::string id) : sys_(sys), id_(std::move(id)) {}

    std::string id() const override { return id_; }

    HResult open_store() override
    {
        std::lock_guard lock(sys_.lock());
        return state().open_store_result;
    }

    // A scripted failure wins over a missing name, which gives kFalse; name is left untouched in
    // both cases.
    HResult friendly_name(std::string& name) override
    {
        std::lock_guard lock(sys_.lock());
        const FakeEndpointState& s = state();
        if (failed(s.name_result)) return s.name_result;
        if (!s.has_name) return kFalse;
        name = s.name;
        return kOk;
    }

    HResult get_value(StoredKey key, StoredValue& value) override
    {
        std::lock_guard lock(sys_.lock());
        FakeEndpointState& s = state();
        // Compares with kOk rather than using failed(), so a scripted kFalse is returned too,
        // before value is touched.
        if (auto r = s.get_results.find(key); r != s.get_results.end() && r->second != kOk) return r->second;
        auto v = s.values.find(key);
        if (v == s.values.end()) {
            value = {};
            return kFalse;
        }
        value = v->second;
        return kOk;
    }

    HResult set_value(StoredKey key, const StoredValue& value) override
    {
        std::lock_guard lock(sys_.lock());
        FakeEndpointState& s = state();
        if (auto r = s.set_results.find(key); r != s.set_results.end() && r->second != kOk) return r->second;
        // Only queued here: get_value keeps returning the old value until commit succeeds.
        pending_.emplace_back(key, value);
        return kOk;
    }

    HResult commit() override
    {
        std::lock_guard lock(sys_.lock());
        FakeEndpointState& s = state();
        if (failed(s.commit_result)) {
            // A failed commit drops the whole queue, so a later commit on this object does not
            // apply these writes.
            pending_.clear();
            return s.commit_result;
        }
        for (auto& [key, value] : pending_) {
            s.values[key] = value;
            // Two queued writes to one key leave the second in values, but both stay in writes in
            // their order.
            s.writes.emplace_back(key, value);
        }
        pending_.clear();
        return kOk;
    }

    HResult activate_client() override
    {
        std::lock_guard lock(sys_.lock());
        const HResult hr = state().activate_result;
        // Set again on every call, so a failed second activation closes an object that was active
        // before.
        active_ = !failed(hr);
        return hr;
    }

    HResult mix_format(WaveFormat& format) override
    {
        std::lock_guard lock(sys_.lock());
        const FakeEndpointState& s = state();
        if (!active_) return kFail;
        if (failed(s.mix_result)) return s.mix_result;
        format = FakeStoredFormatSystem::effective_mix(s);
        return kOk;
    }

    HResult probe_shared(const WaveFormat& format, int64_t) override
    {
        std::lock_guard lock(sys_.lock());
        FakeEndpointState& s = state();
        if (!active_) return kFail;
        // Recorded before the rate check, so refused probes count too: with accepted_rates
        // {48000}, a 44100 probe returns kUnsupportedFormat and is still listed.
        s.probes.push_back(format);
        if (!s.accepted_rates.empty() && s.accepted_rates.count(format.samples_per_sec) == 0) return kUnsupportedFormat;
        return kOk;
    }

private:
    // Call with the system's lock held.
    FakeEndpointState& state() { return sys_.endpoint(id_); }

    FakeStoredFormatSystem& sys_;
    std::string id_;
    bool active_ = false;
    std::vector<std::pair<StoredKey, StoredValue>> pending_;
};

}  // namespace

FakeStoredFormatSystem::FakeStoredFormatSystem() = default;

FakeEndpointState& FakeStoredFormatSystem::add_endpoint(Flow flow, FakeEndpointState state)
{
    std::lock_guard lock(lock_);
    // Copied first because state is moved from on the next line and the id is needed again for the
    // default.
    const std::string id = state.id;
    FakeEndpointState& s = endpoints_[id] = std::move(state);
    default_[static_cast<size_t>(flow)] = id;
    return s;
}

void FakeStoredFormatSystem::make_default(Flow flow, const std::string& id)
{
    std::lock_guard lock(lock_);
    default_[static_cast<size_t>(flow)] = id;
}

// Takes no lock, since the endpoint objects call it while holding the non-recursive mutex. An
// unknown id gets a new, default-built entry.
FakeEndpointState& FakeStoredFormatSystem::endpoint(const std::string& id) { return endpoints_[id]; }

FakeEndpointState& FakeStoredFormatSystem::default_of(Flow flow)
{
    std::lock_guard lock(lock_);
    return endpoints_[default_[static_cast<size_t>(flow)]];
}

HResult FakeStoredFormatSystem::default_endpoint(Flow flow, std::unique_ptr<StoredEndpoint>& endpoint)
{
    std::lock_guard lock(lock_);
    if (failed(default_result)) return default_result;
    const std::string& id = default_[static_cast<size_t>(flow)];
    // The count check keeps an unknown default from being created by a lookup. The object made
    // below refers to this system, which must outlive it.
    if (id.empty() || endpoints_.count(id) == 0) return kNotFound;
    endpoint = std::make_unique<FakeEndpoint>(*this, id);
    return kOk;
}

WaveFormat FakeStoredFormatSystem::effective_mix(const FakeEndpointState& s)
{
    if (auto v = s.values.find(StoredKey::kEngineFormat); v != s.values.end() && v->second.kind == StoredValue::Kind::kBlob) {
        // A blob that does not parse, or has zero channels or rate, falls through to the scripted
        // mix.
        if (auto f = parse_wave_format(v->second.blob); f && f->channels != 0 && f->samples_per_sec != 0) return *f;
    }
    return s.mix;
}

void FakeStoredFormatSystem::store_formats_for(FakeEndpointState& s, uint16_t channels, uint32_t rate)
{
    auto blob = [](const WaveFormat& f) {
        auto b = serialize_wave_format(f);
        return StoredValue::of_blob({b.begin(), b.end()});
    };
    const WaveFormat engine = make_extensible_format(channels, rate, true);
    s.values[StoredKey::kDeviceFormat] = blob(make_extensible_format(channels, rate, false));
    s.values[StoredKey::kEngineFormat] = blob(engine);
    s.values[StoredKey::kEnginePeriod] = StoredValue::of_blob({0xA0, 0x86, 0x01, 0, 0, 0, 0, 0});
    s.values[StoredKey::kExtraFormat1] = blob(engine);
    s.values[StoredKey::kExtraFormat2] = blob(engine);
    s.values[StoredKey::kExtraFormat3] = blob(engine);
    // Keeps the fallback equal to the stored engine format, so the mix stays the same if that
    // value is later removed.
    s.mix = engine;
}

}  // namespace platform::audio
