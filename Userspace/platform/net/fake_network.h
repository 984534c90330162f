// The controllable network backend, for tests.
//
// While a FakeNetwork lives it is the backend in force (the previous one comes back when it
// goes). The test sets the adapter list (or makes listing fail) and delivers notifications to
// the watch's handler with notify(), on the test's own thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/net/network.h"

namespace platform::net {

class FakeNetwork final : public Backend {
public:
    FakeNetwork() = default;
    ~FakeNetwork() override = default;

    void set_adapters(std::vector<Adapter> adapters);
    // Non-zero: every listing fails with this last_error() code.
    void fail_listing(uint32_t code);
    // Non-zero: the next start_watch fails with this code.
    void fail_watch_start(uint32_t code);
    bool watching() const;
    size_t listings() const;
    // Hands the event to the watch's handler; false when no watch runs.
    bool notify(const NetworkEvent& event);

    bool list_adapters(std::vector<Adapter>& out) override;
    bool start_watch(NetworkEventHandler handler) override;
    void stop_watch() override;

private:
    mutable std::mutex lock_;
    std::vector<Adapter> adapters_;
    uint32_t list_error_ = 0;
    uint32_t start_error_ = 0;
    size_t listings_ = 0;
    NetworkEventHandler handler_;
    BackendInstaller installer_{*this};  // last: installed once everything above exists
};

}  // namespace platform::net
