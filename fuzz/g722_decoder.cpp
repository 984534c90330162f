// The G.722 decoder on the phone's codes: frames of any content in every mode, the state carried
// from frame to frame as a stream does.
#include <algorithm>
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "media/g722_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    constexpr G722Mode kModes[] = {G722Mode::Kbit64, G722Mode::Kbit56, G722Mode::Kbit48};
    G722DecoderState state{};
    g722_decoder_reset(&state, kModes[in.ConsumeIntegralInRange<size_t>(0, 2)]);
    std::array<uint8_t, G722_FRAME_BYTES> frame{};
    std::array<float, G722_FRAME_SAMPLES> samples{};
    while (in.remaining_bytes() > 0) {
        const size_t n = in.ConsumeData(frame.data(), frame.size());
        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(n), frame.end(), uint8_t{0});
        if (G722_DecodeFrame(&state, frame.data(), samples.data()) != G722Result::Success)
            std::abort();
        // Samples stay integers of the 16-bit range whatever the codes.
        for (float s : samples)
            if (!(s >= -32768.0f && s <= 32767.0f) || std::nearbyint(s) != s)
                std::abort();
    }
    return 0;
}
