// Whether the phone's own audio endpoint (the emulated device of a past session) is still active.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while an active audio endpoint's friendly name marks it as the phone's; written by the
// endpoint notifications of the re-route threads, read by discovery before it listens.
extern std::atomic<uint32_t> g_phone_endpoint_present;
