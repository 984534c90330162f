#include "common/pairing.h"

std::atomic<uint32_t> g_pair_error{PAIR_ERR_NONE};
std::atomic<uint32_t> g_manual_ip{0};
std::atomic<uint32_t> g_pair_retry{0};
std::atomic<uint32_t> g_unpair_requested{0};
