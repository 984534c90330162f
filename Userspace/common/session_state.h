// The session state that every subsystem reads.
#pragma once

#include <atomic>
#include <cstdint>

enum soft_device_state_t : uint32_t {
    NOT_INITIALIZED = 0,
    UNPAIRED = 1,
    WAITING_FOR_CONNECTION = 2,
    CONNECTING = 3,
    ENUMERATING = 4,
    ENUMERATING_COMPLETED = 5,
    PAIRED = 8,
    DUVO_MODE = 9,
};

extern std::atomic<uint32_t> soft_device_state;
