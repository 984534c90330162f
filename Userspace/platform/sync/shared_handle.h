// The shared state behind a handle, safe to close on one thread while another uses it
// (internal to the sync layer). A closed handle reads as empty, never as freed memory.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace platform::detail {

template <class Core>
class SharedHandle {
public:
    SharedHandle() noexcept = default;
    explicit SharedHandle(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}
    SharedHandle(SharedHandle&& other) noexcept : core_(other.core_.exchange(nullptr)) {}
    SharedHandle& operator=(SharedHandle&& other) noexcept {
        if (this != &other) core_.store(other.core_.exchange(nullptr));
        return *this;
    }
    SharedHandle(const SharedHandle&) = delete;
    SharedHandle& operator=(const SharedHandle&) = delete;

    std::shared_ptr<Core> get() const noexcept { return core_.load(); }
    std::shared_ptr<Core> take() noexcept { return core_.exchange(nullptr); }

private:
    std::atomic<std::shared_ptr<Core>> core_;
};

}  // namespace platform::detail
