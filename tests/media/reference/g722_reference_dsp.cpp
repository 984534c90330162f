#include "media/reference/g722_reference.h"

#include <cmath>  // before the library's headers, which redefine some of its names otherwise
#include <cstdlib>
#include <stdexcept>

#include <spandsp/telephony.h>
#include <spandsp/g722.h>

namespace g722ref {

std::vector<uint8_t> encode(std::span<const int16_t> pcm)
{
    g722_encode_state_t* enc = g722_encode_init(nullptr, 64000, 0);
    if (enc == nullptr)
        throw std::runtime_error("g722_encode_init failed");
    std::vector<uint8_t> codes(pcm.size() / 2);
    const int n = g722_encode(enc, codes.data(), pcm.data(), static_cast<int>(pcm.size()));
    g722_encode_free(enc);
    codes.resize(static_cast<size_t>(n));
    return codes;
}

struct DspDecoder::State {
    g722_decode_state_t* dec;
};

DspDecoder::DspDecoder() : state_(std::make_unique<State>())
{
    state_->dec = g722_decode_init(nullptr, 64000, 0);
    if (state_->dec == nullptr)
        throw std::runtime_error("g722_decode_init failed");
}

DspDecoder::~DspDecoder()
{
    g722_decode_free(state_->dec);
}

void DspDecoder::decode(std::span<const uint8_t> codes, std::span<int16_t> out)
{
    if (out.size() < codes.size() * 2)
        throw std::length_error("output too small");
    g722_decode(state_->dec, out.data(), codes.data(), static_cast<int>(codes.size()));
}

}  // namespace g722ref
