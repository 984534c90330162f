#include "platform/net/fake_network.h"

#include <utility>

#include "platform/last_error.h"

namespace platform::net {

void FakeNetwork::set_adapters(std::vector<Adapter> adapters)
{
    std::lock_guard lock(lock_);
    adapters_ = std::move(adapters);
}

void FakeNetwork::fail_listing(uint32_t code)
{
    std::lock_guard lock(lock_);
    list_error_ = code;
}

void FakeNetwork::fail_watch_start(uint32_t code)
{
    std::lock_guard lock(lock_);
    start_error_ = code;
}

bool FakeNetwork::watching() const
{
    std::lock_guard lock(lock_);
    return static_cast<bool>(handler_);
}

size_t FakeNetwork::listings() const
{
    std::lock_guard lock(lock_);
    return listings_;
}

bool FakeNetwork::notify(const NetworkEvent& event)
{
    NetworkEventHandler handler;
    {
        std::lock_guard lock(lock_);
        handler = handler_;
    }
    if (!handler)
        return false;
    handler(event);
    return true;
}

bool FakeNetwork::list_adapters(std::vector<Adapter>& out)
{
    std::lock_guard lock(lock_);
    ++listings_;
    if (list_error_ != 0) {
        set_last_error(list_error_);
        return false;
    }
    out = adapters_;
    return true;
}

bool FakeNetwork::start_watch(NetworkEventHandler handler)
{
    std::lock_guard lock(lock_);
    if (start_error_ != 0) {
        set_last_error(std::exchange(start_error_, 0));
        return false;
    }
    if (handler_) {
        set_last_error(kErrAlreadyExists);
        return false;
    }
    handler_ = std::move(handler);
    return true;
}

void FakeNetwork::stop_watch()
{
    std::lock_guard lock(lock_);
    handler_ = nullptr;
}

}  // namespace platform::net
