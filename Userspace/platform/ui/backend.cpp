#include "platform/ui/backend.h"

#include <atomic>

#include "platform/ui/headless_backend.h"

namespace platform::ui {

namespace {
std::atomic<Backend*> g_backend{nullptr};
}

Backend& backend()
{
    Backend* b = g_backend.load();
    return b != nullptr ? *b : headless_backend();
}

BackendInstaller::BackendInstaller(Backend& b) : previous_(g_backend.exchange(&b)) {}

BackendInstaller::~BackendInstaller() { g_backend.store(previous_); }

}  // namespace platform::ui
