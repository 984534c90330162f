// A sound server that runs its devices at the rate of a processing graph (PipeWire): the graph's
// rate settings ("clock.force-rate", "clock.allowed-rates" of the "settings" metadata) decide the
// rate, and each device node reports the rate it actually runs at. The format service sets a
// device's rate through these settings and puts back the exact earlier values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/stored_format.h"

namespace platform::audio {

// One graph setting as the server keeps it: its text and its type (empty: untyped).
struct GraphSetting {
    std::string value;
    std::string type;
};

struct GraphRateSettings {
    GraphSetting force_rate;     // "clock.force-rate": 0 lets the graph choose
    GraphSetting allowed_rates;  // "clock.allowed-rates": "[ 44100 48000 ]"
};

// The rates a device's enumerated formats offer: a range, or a list (one rate: a rate of its own).
struct OfferedRates {
    uint32_t min = 0, max = 0;   // a range (max 0: none)
    std::vector<uint32_t> list;  // fixed or enumerated rates
    bool known() const { return max != 0 || !list.empty(); }
    // Unknown offers count as everything: the read-back then decides.
    bool offers(uint32_t rate) const
    {
        if (!known()) return true;
        if (max != 0 && rate >= min && rate <= max) return true;
        return std::find(list.begin(), list.end(), rate) != list.end();
    }
    // Whether the device runs at the graph's rate (more than one rate to choose from).
    bool follows_graph() const { return !known() || (max != 0 && min < max) || list.size() > 1; }
};

// The default device of a direction.
struct GraphDevice {
    std::string name;         // the node's unique name
    std::string description;  // what people see; empty when it has none
    uint16_t channels = 0;    // of its running format (0: not running)
    uint32_t rate = 0;        // the rate it runs at (0: not running)
    OfferedRates offered;     // what its enumerated formats offer
};

class GraphRateSystem {
public:
    virtual ~GraphRateSystem() = default;
    // The default sink (render) or source (capture) with the format it runs at now.
    virtual HResult default_device(Flow flow, GraphDevice& device) = 0;
    // The rate a device runs at now, as the server reports it (0: not running).
    virtual HResult device_rate(const std::string& name, uint32_t& rate) = 0;
    // The rate a device runs at while a silent stream of our own runs it, read until it is want or
    // bound_ms have passed; the stream ends before the call returns.
    virtual HResult running_rate(const std::string& name, Flow flow, uint32_t want, uint32_t bound_ms,
                                 uint32_t& rate) = 0;
    virtual HResult read_settings(GraphRateSettings& settings) = 0;
    // Writes both settings, the allowed rates first.
    virtual HResult write_settings(const GraphRateSettings& settings) = 0;
};

// The machine's own when its sound server is a graph that can be reached (a connection to the
// PipeWire daemon of this user); a negative result (kNotImpl) with the reason otherwise.
HResult machine_graph_rate_system(GraphRateSystem*& system, std::string& reason);
// A system that machine_graph_rate_system gives in place of the machine's (tests; nothing: the
// machine's again). Returns the one installed before.
GraphRateSystem* install_graph_rate_system(GraphRateSystem* system);
GraphRateSystem* installed_graph_rate_system();

// "[ 44100 48000 ]" with rate added when missing (the text unchanged when present); empty when the
// text is no list of rates.
std::string allowed_rates_with(const std::string& allowed, uint32_t rate);

}  // namespace platform::audio
