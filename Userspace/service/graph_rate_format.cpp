#include "service/graph_rate_format.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/product_names.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "service/format_log.h"
#include "service/service_stop.h"

namespace {

using platform::audio::failed;
using platform::audio::Flow;
using platform::audio::GraphDevice;
using platform::audio::GraphRateSettings;
using platform::audio::GraphRateSystem;
using platform::audio::HResult;

constexpr uint32_t kRatePollMs = 50;

std::mutex g_graph_saved_lock;
std::map<std::string, GraphRateSettings> g_graph_saved;

Flow flow_of(uint8_t direction) { return direction != 0 ? Flow::kCapture : Flow::kRender; }

// What the dumps show of a device: its channels (stereo when it does not run) at its rate.
platform::audio::WaveFormat shown_format(uint16_t channels, uint32_t rate)
{
    return platform::audio::make_extensible_format(channels != 0 ? channels : 2, rate, true);
}

// The default device, its name logged as the stored-format path logs it.
HResult open_device(GraphRateSystem& graph, uint8_t direction, const char* func, GraphDevice& dev)
{
    const HResult hr = graph.default_device(flow_of(direction), dev);
    if (failed(hr)) {
        DUVO_ERR("%s %d 0x%08x", func, __LINE__, static_cast<uint32_t>(hr));
        return hr;
    }
    log_device_name(dev.description.empty() ? dev.name.c_str() : dev.description.c_str());
    return platform::audio::kOk;
}

bool names(const GraphDevice& dev, const char* text)
{
    return dev.description.find(text) != std::string::npos || dev.name.find(text) != std::string::npos;
}

// The device's rate once done(rate) holds, or the last one read when the settle bound passed first
// or the service stops. The bound is kept by the clock: each read is a round trip to the server,
// which on a loaded machine takes longer than the pause between reads.
template <typename Done>
uint32_t rate_when(GraphRateSystem& graph, const std::string& name, Done done)
{
    const int64_t deadline = platform::now_ms() + kGraphRateSettleMs;
    uint32_t rate = 0;
    for (;;) {
        if (failed(graph.device_rate(name, rate))) rate = 0;
        const int64_t left = deadline - platform::now_ms();
        if (done(rate) || left <= 0 || service_stopping()) return rate;
        if (service_pause(static_cast<uint32_t>(std::min<int64_t>(left, kRatePollMs)))) return rate;
    }
}

// The device's rate once it is target, or the last one read when the bound passed first.
uint32_t settled_rate(GraphRateSystem& graph, const std::string& name, uint32_t target)
{
    return rate_when(graph, name, [target](uint32_t rate) { return rate == target; });
}

// "44100 Hz", "8000 to 192000 Hz", "44100 48000 Hz" for the log.
std::string offered_text(const platform::audio::OfferedRates& offered)
{
    std::string text;
    if (offered.max != 0) text = std::to_string(offered.min) + " to " + std::to_string(offered.max);
    for (uint32_t r : offered.list) {
        if (!text.empty()) text += ' ';
        text += std::to_string(r);
    }
    return text + " Hz";
}

}  // namespace

int32_t pick_graph_rate(GraphRateSystem& graph, uint8_t direction, uint32_t target)
{
    GraphDevice dev;
    HResult hr = open_device(graph, direction, __func__, dev);
    if (failed(hr)) return hr;
    if (names(dev, kPhoneDeviceName)) {
        DUVO_ERR("Do not use Kalvex MRQ Phone as default device");
        return platform::audio::kFail;
    }
    log_format_block("Query", direction, shown_format(dev.channels, dev.rate));
    // What the device offers decides, not whether it runs now.
    if (!dev.offered.offers(target)) {
        DUVO_ERR("Default device \"%s\" offers no %d Hz: %s", dev.name.c_str(), static_cast<int>(target),
                 offered_text(dev.offered).c_str());
        DUVO_ERR("%d AUDCLNT_E_UNSUPPORTED_FORMAT, GetLastError: 0x%X", static_cast<int>(target),
                 static_cast<uint32_t>(platform::audio::kUnsupportedFormat));
        return platform::audio::kUnsupportedFormat;
    }

    // A device already at a usable rate is left as it is, and so is one with a rate of its own.
    if (dev.offered.follows_graph() && dev.rate != 16000 && dev.rate != 48000) {
        GraphRateSettings before;
        hr = graph.read_settings(before);
        if (failed(hr)) {
            DUVO_ERR("%s %d: Unable to get format %d", __func__, __LINE__, hr);
            return hr;
        }
        {
            // The settings before our first unrestored change are the ones to go back to.
            std::lock_guard lock(g_graph_saved_lock);
            g_graph_saved.try_emplace(dev.name, before);
        }
        GraphRateSettings wanted = before;
        wanted.force_rate = {std::to_string(target), before.force_rate.type};
        wanted.allowed_rates.value = platform::audio::allowed_rates_with(before.allowed_rates.value, target);
        if (wanted.allowed_rates.value.empty()) {
            // A list that cannot be read is replaced by the one rate (and put back by the rollback).
            wanted.allowed_rates.value = platform::audio::allowed_rates_with({}, target);
        }
        hr = graph.write_settings(wanted);
        if (failed(hr)) {
            DUVO_ERR("%s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
            return hr;
        }
    }

    // An idle device has no rate to read: it runs briefly for the read-back.
    uint32_t now = 0;
    if (dev.rate != 0) {
        now = settled_rate(graph, dev.name, target);
    } else if (failed(graph.running_rate(dev.name, flow_of(direction), target, kGraphRateSettleMs, now))) {
        now = 0;
    }
    log_format_block("After set", direction, shown_format(dev.channels, now));
    if (now != target) {
        if (now == 0) {
            DUVO_ERR("Default device \"%s\" %s: its rate cannot be read back", dev.name.c_str(),
                     dev.rate != 0 ? "stopped" : "did not run");
        } else {
            DUVO_ERR("Default device runs at %d Hz, not at %d Hz", static_cast<int>(now), static_cast<int>(target));
        }
        DUVO_ERR("%d AUDCLNT_E_UNSUPPORTED_FORMAT, GetLastError: 0x%X", static_cast<int>(target),
                 static_cast<uint32_t>(platform::audio::kUnsupportedFormat));
        return platform::audio::kUnsupportedFormat;
    }
    std::lock_guard lock(g_graph_saved_lock);
    g_graph_saved.erase(dev.name);  // the change stands: nothing left to undo
    return 1;
}

void rollback_graph_rate(GraphRateSystem& graph, uint8_t direction)
{
    GraphDevice dev;
    if (failed(open_device(graph, direction, __func__, dev))) return;
    if (names(dev, kPhoneDeviceName) || names(dev, kProductName)) {
        DUVO_ERR("Exited due to invalid default device");
        return;
    }
    std::optional<GraphRateSettings> saved;
    {
        std::lock_guard lock(g_graph_saved_lock);
        auto it = g_graph_saved.find(dev.name);
        if (it != g_graph_saved.end()) saved = it->second;
    }
    uint32_t rate = dev.rate;
    if (saved) {
        const HResult hr = graph.write_settings(*saved);
        if (failed(hr)) {
            DUVO_ERR("dummy %s %d 0x%08x", __func__, __LINE__, static_cast<uint32_t>(hr));
            return;
        }
        {
            std::lock_guard lock(g_graph_saved_lock);
            g_graph_saved.erase(dev.name);
        }
        // The device reads 0 while it comes back to its rate: the next try must find it running.
        rate = rate_when(graph, dev.name, [](uint32_t r) { return r != 0; });
    }
    log_rollback_block(direction, shown_format(dev.channels, rate));
}

bool graph_settings_saved(const std::string& device)
{
    std::lock_guard lock(g_graph_saved_lock);
    return g_graph_saved.count(device) != 0;
}

void forget_saved_graph_settings()
{
    std::lock_guard lock(g_graph_saved_lock);
    g_graph_saved.clear();
}
