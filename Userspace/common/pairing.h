// The user's pairing choices and how the last pairing ended: written by the shell's dialogs and
// menu, read by the session (and the other way round for the outcome).
#pragma once

#include <atomic>
#include <cstdint>

// Values of g_pair_error.
enum : uint32_t {
    PAIR_ERR_NONE = 0,
    PAIR_ERR_INVALID_CODE = 1,
    PAIR_ERR_NETWORK = 2,
};

// Why the last pairing failed (PAIR_ERR_*); set by the session before it posts IDM_PAIR_ERROR_DLG.
extern std::atomic<uint32_t> g_pair_error;
// The typed address in network byte order (first octet in the lowest-addressed byte); read by the
// session once the manual-pair event is set.
extern std::atomic<uint32_t> g_manual_ip;
// Set when a code is submitted while a connection attempt runs: that attempt stops retrying.
extern std::atomic<uint32_t> g_pair_retry;
// Set by Unpair; read and cleared by the session.
extern std::atomic<uint32_t> g_unpair_requested;
