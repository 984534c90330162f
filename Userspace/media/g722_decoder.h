// G.722 (7 kHz audio within 64 kbit/s) decoder: sub-band ADPCM and the receive QMF, bit-exact with the
// Recommendation's fixed-point description. One state per stream, kept from frame to frame.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t G722_FRAME_BYTES = 80;     // 10 ms of 64 kbit/s codes, one per byte
inline constexpr size_t G722_FRAME_SAMPLES = 160;  // 10 ms at 16 kHz
inline constexpr size_t G722_STATE_SIZE = 152;

enum class G722Result : int32_t {
    Success = 0,
    NoState = 2,     // no decoder state given
    NoBuffer = 3,    // no input or output buffer given
    BadOptions = 4,  // options other than 0
};

// Low-band bit rate of the decoder: 6, 5 or 4 bits of each code's low-band half are used.
enum class G722Mode : int16_t {
    Kbit64 = 1,
    Kbit56 = 2,
    Kbit48 = 3,
};

// The opaque state block; its contents belong to the decoder.
struct G722DecoderState {
    alignas(8) unsigned char bytes[G722_STATE_SIZE];
};

uint32_t G722_GetDecoderStateSize();

// Resets the state for 64 kbit/s. Any options but 0 are refused and leave the state untouched.
G722Result G722_DecoderInit(G722DecoderState* state, uint32_t options);

// Decodes one frame: G722_FRAME_BYTES codes in, G722_FRAME_SAMPLES samples out (integers in the
// 16-bit range). Nothing is written when a pointer is missing.
G722Result G722_DecodeFrame(G722DecoderState* state, const uint8_t* frame, float* samples);

// Resets the state for the given mode (options 0). Codes keep the 64 kbit/s layout: at 56 and
// 48 kbit/s the lowest one or two bits of the low-band half are ignored.
G722Result g722_decoder_reset(G722DecoderState* state, G722Mode mode);
