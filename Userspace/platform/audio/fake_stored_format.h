// A scriptable stored-format system for tests: endpoints with names, stored values and a mix
// format, scripted failures per step, and a record of every committed write.
//
// The mix format follows the stored engine format when that is a format blob (as the audio engine
// does); otherwise it is the scripted mix. A probe succeeds for the rates in accepted_rates (all
// rates when empty).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/stored_format.h"

namespace platform::audio {

struct FakeEndpointState {
    std::string id;
    std::string name;
    bool has_name = true;
    std::map<StoredKey, StoredValue> values;
    WaveFormat mix;
    std::set<uint32_t> accepted_rates;

    // Scripted failures (kOk: the step works).
    HResult open_store_result = kOk;
    HResult name_result = kOk;
    HResult activate_result = kOk;
    HResult mix_result = kOk;
    std::map<StoredKey, HResult> get_results;
    std::map<StoredKey, HResult> set_results;
    HResult commit_result = kOk;

    // What happened.
    std::vector<std::pair<StoredKey, StoredValue>> writes;  // committed, in order
    std::vector<WaveFormat> probes;
};

class FakeStoredFormatSystem : public StoredFormatSystem {
public:
    FakeStoredFormatSystem();

    // The endpoint made default for a direction (kept by id; replaced by a later add of that id).
    FakeEndpointState& add_endpoint(Flow flow, FakeEndpointState state);
    // Makes an existing endpoint the default of a direction.
    void make_default(Flow flow, const std::string& id);
    FakeEndpointState& endpoint(const std::string& id);
    FakeEndpointState& default_of(Flow flow);
    // The id of a direction's default (empty: none); with lock() held.
    const std::string& default_of_id(Flow flow) const { return default_[static_cast<size_t>(flow)]; }
    HResult default_result = kOk;  // scripted failure of finding the default

    HResult default_endpoint(Flow flow, std::unique_ptr<StoredEndpoint>& endpoint) override;

    // Sets the values a real endpoint of that mix would store: device format PCM, engine format
    // and the further keys IEEE float, engine period 10 ms.
    static void store_formats_for(FakeEndpointState& state, uint16_t channels, uint32_t rate);
    // The mix format the engine makes of an endpoint's state (the stored engine format when valid).
    static WaveFormat effective_mix(const FakeEndpointState& state);

    std::mutex& lock() { return lock_; }

private:
    std::mutex lock_;
    std::map<std::string, FakeEndpointState> endpoints_;
    std::string default_[2];
};

}  // namespace platform::audio
