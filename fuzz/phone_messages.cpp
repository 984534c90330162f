// The phone's control messages as the session reads them from the link: any bytes, cut into reads of
// any size, so messages arrive whole, in pieces, several in one read, over-long or never ended.
//
// Input: records of a one-byte read length (0: a read of 1 to 4096 bytes, length in the next two
// bytes), then that many bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_support.h"
#include "link/incoming_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        fuzz::quiet_full_log();
        return true;
    }();
    (void)once;
    FuzzedDataProvider in(data, size);
    static phone_message_cutter cutter;
    phone_cutter_reset(cutter);
    while (in.remaining_bytes() > 0) {
        size_t n = in.ConsumeIntegral<uint8_t>();
        if (n == 0)
            n = in.ConsumeIntegralInRange<size_t>(1, kPhoneMessageMax);
        const std::vector<char> read = in.ConsumeBytes<char>(n);
        if (read.empty())
            break;
        process_phone_read(cutter, read);
    }
    return 0;
}
