/*
 * Holds the process-wide replacement graph system in an atomic pointer and edits the text of an
 * allowed-rates setting. The edit parses the whole text strictly before changing anything, so one
 * bad token gives an empty result.
 */
#include "platform/audio/graph_rate.h"

#include <atomic>
#include <charconv>
#include <vector>

namespace platform::audio {

namespace {

constexpr size_t kMaxAllowedRates = 32;

std::atomic<GraphRateSystem*> g_installed_graph{nullptr};

}  // namespace

// Returns the previous pointer so the caller can put it back; ownership is not taken.
GraphRateSystem* install_graph_rate_system(GraphRateSystem* system) { return g_installed_graph.exchange(system); }

GraphRateSystem* installed_graph_rate_system() { return g_installed_graph.load(); }

std::string allowed_rates_with(const std::string& allowed, uint32_t rate)
{
    // A list of plain numbers, between brackets or bare, separated by blanks or commas.
    std::vector<uint32_t> rates;
    size_t i = 0;
    const size_t n = allowed.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '\n'; };
    while (i < n && blank(allowed[i])) ++i;
    const bool bracketed = i < n && allowed[i] == '[';
    if (bracketed) ++i;
    // Bare text counts as closed from the start, so empty text passes and yields a list of just
    // the new rate.
    bool closed = !bracketed;
    while (i < n) {
        if (blank(allowed[i])) {
            ++i;
            continue;
        }
        if (allowed[i] == ']' && bracketed && !closed) {
            closed = true;
            ++i;
            continue;
        }
        // Anything but blanks after the closing bracket is refused, a second bracket included.
        if (closed && bracketed) return {};
        uint32_t v = 0;
        const auto [end, ec] = std::from_chars(allowed.data() + i, allowed.data() + n, v);
        // Also refuses numbers too large for 32 bits.
        if (ec != std::errc() || v == 0 || rates.size() >= kMaxAllowedRates) return {};
        rates.push_back(v);
        i = static_cast<size_t>(end - allowed.data());
    }
    if (!closed) return {};
    for (uint32_t r : rates) {
        if (r == rate) return allowed;
    }
    // "44100,48000" with 96000 becomes "[ 44100 48000 96000 ]".
    rates.push_back(rate);
    std::string out = "[";
    for (uint32_t r : rates) {
        out += ' ';
        out += std::to_string(r);
    }
    out += " ]";
    return out;
}

}  // namespace platform::audio
