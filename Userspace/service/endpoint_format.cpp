#include "service/endpoint_format.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/product_names.h"
#include "platform/audio/graph_rate.h"
#include "platform/log/log.h"
#include "service/format_log.h"
#include "service/graph_rate_format.h"

namespace {

using platform::audio::failed;
using platform::audio::Flow;
using platform::audio::HResult;
using platform::audio::StoredEndpoint;
using platform::audio::StoredKey;
using platform::audio::StoredValue;
using platform::audio::WaveFormat;

constexpr int64_t kEnginePeriod100ns = 100000;  // 10 ms
constexpr int64_t kProbeBuffer100ns = 300000;   // 30 ms
constexpr size_t kPeriodSize = 8;

constexpr std::array<StoredKey, 3> kEngineKeys = {StoredKey::kDeviceFormat, StoredKey::kEngineFormat,
                                                   StoredKey::kEnginePeriod};
constexpr std::array<StoredKey, 3> kFurtherKeys = {StoredKey::kExtraFormat1, StoredKey::kExtraFormat2,
                                                    StoredKey::kExtraFormat3};

// What the rewrites overwrote, per endpoint, until it is restored or the change stands.
struct SavedFormats {
    std::array<std::optional<std::vector<uint8_t>>, platform::audio::kStoredKeyCount> values;
    bool empty() const
    {
        return std::none_of(values.begin(), values.end(), [](const auto& v) { return v.has_value(); });
    }
};

std::mutex g_saved_lock;
std::map<std::string, SavedFormats> g_saved_formats;

size_t min_size(StoredKey key)
{
    return key == StoredKey::kEnginePeriod ? kPeriodSize : platform::audio::kWaveFormatExtensibleSize;
}

// The first bytes of the blob replaced, the rest kept.
std::vector<uint8_t> overlay(const std::vector<uint8_t>& blob, std::span<const uint8_t> head)
{
    std::vector<uint8_t> out = blob;
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

// The value a key gets for the target rate.
std::vector<uint8_t> rewritten(StoredKey key, const std::vector<uint8_t>& blob, uint16_t channels, uint32_t rate)
{
    if (key == StoredKey::kEnginePeriod) {
        std::array<uint8_t, kPeriodSize> period{};
        for (size_t i = 0; i < kPeriodSize; ++i) period[i] = static_cast<uint8_t>(kEnginePeriod100ns >> (8 * i));
        return overlay(blob, period);
    }
    // Only mono and stereo are rewritten; other layouts keep their stored value.
    if (channels != 1 && channels != 2) return blob;
    const bool ieee_float = key != StoredKey::kDeviceFormat;
    const auto bytes = platform::audio::serialize_wave_format(platform::audio::make_extensible_format(channels, rate, ieee_float));
    return overlay(blob, bytes);
}

void save_once(const std::string& id, StoredKey key, const std::vector<uint8_t>& blob)
{
    std::lock_guard lock(g_saved_lock);
    auto& slot = g_saved_formats[id].values[static_cast<size_t>(key)];
    if (!slot) slot = blob;  // the value before our first unrestored change is the one to go back to
}

std::optional<std::vector<uint8_t>> saved_value(const std::string& id, StoredKey key)
{
    std::lock_guard lock(g_saved_lock);
    auto it = g_saved_formats.find(id);
    if (it == g_saved_formats.end()) return std::nullopt;
    return it->second.values[static_cast<size_t>(key)];
}

void drop_saved(const std::string& id, std::optional<StoredKey> key = std::nullopt)
{
    std::lock_guard lock(g_saved_lock);
    auto it = g_saved_formats.find(id);
    if (it == g_saved_formats.end()) return;
    if (key) it->second.values[static_cast<size_t>(*key)].reset();
    if (!key || it->second.empty()) g_saved_formats.erase(it);
}

HResult set_and_commit(StoredEndpoint& ep, StoredKey key, std::vector<uint8_t> blob)
{
    HResult hr = ep.set_value(key, StoredValue::of_blob(std::move(blob)));
    if (hr == platform::audio::kOk) hr = ep.commit();
    return hr;
}

bool is_blob(HResult hr, const StoredValue& v) { return hr == platform::audio::kOk && v.kind == StoredValue::Kind::kBlob; }

// How this machine's rates are changed, found once.
enum class RateWay { kUnknown, kStoredFormats, kGraphRate, kNone };
struct RateBackend {
    RateWay way = RateWay::kUnknown;
    platform::audio::GraphRateSystem* graph = nullptr;
    std::string why;  // with kNone
};
std::mutex g_backend_lock;
RateBackend g_backend;

RateBackend rate_backend()
{
    std::lock_guard lock(g_backend_lock);
    if (g_backend.way != RateWay::kUnknown) return g_backend;
    std::string graph_reason;
    std::string stored_reason;
    platform::audio::StoredFormatSystem* stored = nullptr;
    if (platform::audio::installed_stored_format_system() != nullptr) {
        g_backend.way = RateWay::kStoredFormats;
    } else if (!failed(platform::audio::machine_graph_rate_system(g_backend.graph, graph_reason)) && g_backend.graph != nullptr) {
        g_backend.way = RateWay::kGraphRate;
    } else if (!failed(platform::audio::machine_stored_format_system(stored, stored_reason)) && stored != nullptr) {
        g_backend.way = RateWay::kStoredFormats;
    } else {
        g_backend.way = RateWay::kNone;
        g_backend.why = "The sound server cannot change a device's rate: " + graph_reason + "; " + stored_reason;
    }
    return g_backend;
}

// The steps both operations start with: the default endpoint, its store and its name.
struct Opened {
    std::unique_ptr<StoredEndpoint> endpoint;
    std::string name;
    HResult hr = platform::audio::kOk;
};

Opened open_default(uint8_t direction, bool activate_first, const char* func)
{
    Opened o;
    platform::audio::StoredFormatSystem* system = nullptr;
    o.hr = platform::audio::open_stored_format_system(system);
    if (failed(o.hr) || system == nullptr) {
        if (!failed(o.hr)) o.hr = platform::audio::kFail;
        DUVO_ERR("Unable to instantiate device enumerator: %x", static_cast<uint32_t>(o.hr));
        return o;
    }
    o.hr = system->default_endpoint(direction != 0 ? Flow::kCapture : Flow::kRender, o.endpoint);
    if (failed(o.hr) || !o.endpoint) {
        if (!failed(o.hr)) o.hr = platform::audio::kFail;
        DUVO_ERR("%s %d 0x%08x", func, __LINE__, static_cast<uint32_t>(o.hr));
        o.endpoint.reset();
        return o;
    }
    if (activate_first) {
        o.hr = o.endpoint->activate_client();
        if (failed(o.hr)) {
            DUVO_ERR("%s %d 0x%08x", func, __LINE__, static_cast<uint32_t>(o.hr));
            o.endpoint.reset();
            return o;
        }
    }
    o.hr = o.endpoint->open_store();
    if (o.hr == platform::audio::kFalse) {
        DUVO_ERR("%s: %d props is NULL", func, __LINE__);
        o.hr = platform::audio::kFail;
        o.endpoint.reset();
        return o;
    }
    if (failed(o.hr)) {
        DUVO_ERR("%s %d: Unable to retrieve property %d", func, __LINE__, o.hr);
        o.endpoint.reset();
        return o;
    }
    const HResult name_hr = o.endpoint->friendly_name(o.name);
    if (failed(name_hr)) {
        DUVO_ERR("%s %d: Unable to format %d", func, __LINE__, name_hr);
        o.hr = name_hr;
        o.endpoint.reset();
        return o;
    }
    if (name_hr == platform::audio::kOk) {
        log_device_name(o.name.c_str());
    } else {
        o.name.clear();
        log_device_name("null device");
    }
    o.hr = platform::audio::kOk;
    return o;
}

// The three further format keys: each format blob gets the value given for it (none: left alone).
HResult write_further_keys(StoredEndpoint& ep, const char* func,
                           const std::function<std::optional<std::vector<uint8_t>>(StoredKey, const std::vector<uint8_t>&)>& value_for,
                           const std::function<void(StoredKey)>& written)
{
    for (StoredKey key : kFurtherKeys) {
        StoredValue v;
        const HResult rd = ep.get_value(key, v);
        if (failed(rd)) {
            DUVO_ERR("%s %d: Unable to get format %d", func, __LINE__, rd);
            return rd;
        }
        if (!is_blob(rd, v)) {
            DUVO_ERR("varConfigBuf.vt!=VT_BLOB");
            continue;
        }
        if (v.blob.size() < platform::audio::kWaveFormatExtensibleSize) {
            DUVO_ERR("PKEY_Capture_Unknown4 varConfigBuf is < 0 ");
            continue;
        }
        std::optional<std::vector<uint8_t>> next = value_for(key, v.blob);
        if (!next) continue;
        const HResult hr = set_and_commit(ep, key, std::move(*next));
        if (failed(hr)) {
            DUVO_ERR("%s %d 0x%08x", func, __LINE__, static_cast<uint32_t>(hr));
            return hr;
        }
        written(key);
    }
    return platform::audio::kOk;
}

}  // namespace

bool rate_change_possible(std::string& why)
{
    const RateBackend b = rate_backend();
    why = b.why;
    return b.way != RateWay::kNone;
}

int32_t PickDevice(uint8_t direction, const uint32_t* rate)
{
    if (rate == nullptr || (*rate != 48000 && *rate != 16000)) {
        DUVO_ERR("No usable target rate");
        return platform::audio::kFail;
    }
    const uint32_t target = *rate;
    const RateBackend backend = rate_backend();
    if (backend.way == RateWay::kGraphRate) return pick_graph_rate(*backend.graph, direction, target);
    Opened o = open_default(direction, false, __func__);
    if (!o.endpoint) return o.hr;
    StoredEndpoint& ep = *o.endpoint;
    const std::string id = ep.id();

    if (o.name.find(kPhoneDeviceName) != std::string::npos) {
        DUVO_ERR("Do not use Kalvex MRQ Phone as default device");
        return platform::audio::kFail;
    }
    HResult hr = ep.activate_client();
    if (failed(hr)) {
        DUVO_ERR("%s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
        return hr;
    }
    WaveFormat mix;
    hr = ep.mix_format(mix);
    if (failed(hr)) {
        DUVO_ERR("%s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
        return hr;
    }
    log_format_block("Query", direction, mix);

    // An endpoint already at a usable rate is left as it is.
    if (mix.samples_per_sec != 16000 && mix.samples_per_sec != 48000) {
        for (StoredKey key : kEngineKeys) {
            StoredValue v;
            const HResult rd = ep.get_value(key, v);
            if (failed(rd)) {
                if (key == StoredKey::kDeviceFormat) {
                    DUVO_ERR("%s %d: Unable to get format %d", __func__, __LINE__, rd);
                    return rd;
                }
                continue;
            }
            if (!is_blob(rd, v) || v.blob.size() < min_size(key)) continue;
            save_once(id, key, v.blob);
            hr = set_and_commit(ep, key, rewritten(key, v.blob, mix.channels, target));
            if (failed(hr)) {
                if (key == StoredKey::kDeviceFormat) {
                    DUVO_ERR("%s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
                } else if (key == StoredKey::kEngineFormat) {
                    DUVO_LOG(DUVO_DBG_WRN, "dummy %s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
                } else {
                    DUVO_ERR("dummy %s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
                }
                return hr;
            }
        }
        hr = write_further_keys(
            ep, __func__,
            [&](StoredKey key, const std::vector<uint8_t>& blob) {
                save_once(id, key, blob);
                return std::optional<std::vector<uint8_t>>(rewritten(StoredKey::kEngineFormat, blob, mix.channels, target));
            },
            [](StoredKey) {});
        if (failed(hr)) return hr;
    }

    WaveFormat after;
    hr = ep.mix_format(after);
    if (failed(hr)) {
        DUVO_ERR("%s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
        return hr;
    }
    log_format_block("After set", direction, after);

    hr = ep.probe_shared(after, kProbeBuffer100ns);
    if (hr == platform::audio::kUnsupportedFormat || hr == platform::audio::kEndpointCreateFailed)
        DUVO_ERR("%d AUDCLNT_E_UNSUPPORTED_FORMAT, GetLastError: 0x%X", static_cast<int>(target), static_cast<uint32_t>(hr));
    if (failed(hr)) return hr;
    // A stream that opens at another rate is no switch to the target.
    if (after.samples_per_sec != target) {
        DUVO_ERR("Default device runs at %d Hz, not at %d Hz", static_cast<int>(after.samples_per_sec), static_cast<int>(target));
        return platform::audio::kUnsupportedFormat;
    }
    drop_saved(id);  // the change stands: nothing left to undo
    return 1;
}

void rollback_sampling_freq(uint8_t direction)
{
    const RateBackend backend = rate_backend();
    if (backend.way == RateWay::kGraphRate) {
        rollback_graph_rate(*backend.graph, direction);
        return;
    }
    Opened o = open_default(direction, true, __func__);
    if (!o.endpoint) return;
    StoredEndpoint& ep = *o.endpoint;
    const std::string id = ep.id();

    if (o.name.find(kPhoneDeviceName) != std::string::npos || o.name.find(kProductName) != std::string::npos) {
        DUVO_ERR("Exited due to invalid default device");
        return;
    }
    WaveFormat mix;
    HResult hr = ep.mix_format(mix);
    if (failed(hr)) {
        DUVO_ERR("%s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
        return;
    }
    for (StoredKey key : kEngineKeys) {
        StoredValue v;
        const HResult rd = ep.get_value(key, v);
        if (failed(rd)) {
            if (key == StoredKey::kDeviceFormat) {
                DUVO_ERR("%s %d: Unable to get format %d", __func__, __LINE__, rd);
                return;
            }
            continue;
        }
        std::optional<std::vector<uint8_t>> saved = saved_value(id, key);
        if (!saved) continue;
        hr = set_and_commit(ep, key, std::move(*saved));
        if (failed(hr)) {
            if (key == StoredKey::kDeviceFormat) {
                DUVO_ERR("%s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
            } else {
                DUVO_ERR("dummy %s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
            }
            return;
        }
        drop_saved(id, key);
    }
    hr = write_further_keys(
        ep, __func__, [&](StoredKey key, const std::vector<uint8_t>&) { return saved_value(id, key); },
        [&](StoredKey key) { drop_saved(id, key); });
    if (failed(hr)) return;

    WaveFormat after;
    hr = ep.mix_format(after);
    if (failed(hr)) {
        DUVO_ERR("%s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
        return;
    }
    log_rollback_block(direction, after);
}

size_t saved_format_count(const std::string& endpoint_id)
{
    std::lock_guard lock(g_saved_lock);
    auto it = g_saved_formats.find(endpoint_id);
    if (it == g_saved_formats.end()) return 0;
    return static_cast<size_t>(std::count_if(it->second.values.begin(), it->second.values.end(),
                                             [](const auto& v) { return v.has_value(); }));
}

void forget_saved_formats()
{
    {
        std::lock_guard lock(g_saved_lock);
        g_saved_formats.clear();
    }
    forget_saved_graph_settings();
    std::lock_guard lock(g_backend_lock);
    g_backend = RateBackend{};
}
