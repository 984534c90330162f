// The phone's announcement as it arrives on the discovery port: any datagram, any length.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "link/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What a receive into the announcement buffer can hold.
    std::array<uint8_t, ANNOUNCEMENT_BUFFER_SIZE> buffer{};
    const size_t n = std::min(size, buffer.size());
    std::memcpy(buffer.data(), data, n);
    const auto a = parse_announcement(std::span<const uint8_t>(buffer.data(), n));
    if (a.has_value() != (n >= ANNOUNCEMENT_MIN_SIZE))
        std::abort();
    if (a && std::memcmp(&a->target.addr, buffer.data(), 4) != 0)
        std::abort();
    return 0;
}
