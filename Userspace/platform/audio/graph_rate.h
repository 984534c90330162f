// A sound server that runs its devices at the rate of a processing graph (PipeWire): the graph's
// rate settings ("clock.force-rate", "clock.allowed-rates" of the "settings" metadata) decide the
// rate, and each device node reports the rate it actually runs at. The format service sets a
// device's rate through these settings and puts back the exact earlier values.
#pragma once

#include <cstdint>
#include <string>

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

// The default device of a direction.
struct GraphDevice {
    std::string name;         // the node's unique name
    std::string description;  // what people see; empty when it has none
    uint16_t channels = 0;    // of its running format (0: not running)
    uint32_t rate = 0;        // the rate it runs at (0: not running)
};

class GraphRateSystem {
public:
    virtual ~GraphRateSystem() = default;
    // The default sink (render) or source (capture) with the format it runs at now.
    virtual HResult default_device(Flow flow, GraphDevice& device) = 0;
    // The rate a device runs at now, as the server reports it (0: not running).
    virtual HResult device_rate(const std::string& name, uint32_t& rate) = 0;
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
