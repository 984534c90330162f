#include "common/phone_endpoint.h"

std::atomic<uint32_t> g_phone_endpoint_present{0};
