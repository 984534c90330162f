#include "media/g722_decoder.h"

#include <array>
#include <new>

namespace {

// Inverse-quantizer outputs, scaled by 8, indexed by the whole 6-bit low-band code. For the lower
// rates each entry repeats the level of the code's upper 5 or 4 bits, so decoding never branches on
// the mode.
constexpr std::array<int16_t, 64> kQQ6 = {
    -136,   -136,   -136,   -136,   -24808, -21904, -19008, -16704,  // codes 0-3 are not used by encoders
    -14984, -13512, -12280, -11192, -10232, -9360,  -8576,  -7856,
    -7192,  -6576,  -6000,  -5456,  -4944,  -4464,  -4008,  -3576,
    -3168,  -2776,  -2400,  -2032,  -1688,  -1360,  -1040,  -728,
    24808,  21904,  19008,  16704,  14984,  13512,  12280,  11192,
    10232,  9360,   8576,   7856,   7192,   6576,   6000,   5456,
    4944,   4464,   4008,   3576,   3168,   2776,   2400,   2032,
    1688,   1360,   1040,   728,    432,    136,    -432,   -136,
};

constexpr std::array<int16_t, 32> kQQ5 = {
    -280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184,
    -6864, -5712, -4696,  -3784,  -2960,  -2208,  -1520, -880,
    23352, 17560, 14120,  11664,  9752,   8184,   6864,  5712,
    4696,  3784,  2960,   2208,   1520,   880,    280,   -280,
};

constexpr std::array<int16_t, 16> kQQ4 = {
    0, -20456, -12896, -8968, -6288, -4240, -2584, -1200,
    20456, 12896, 8968, 6288, 4240, 2584, 1200, 0,
};

constexpr std::array<int16_t, 4> kQQ2 = {-7408, -1616, 7408, 1616};

// Log scale-factor multipliers: low band by the 4-bit code's magnitude class, high band by the code.
constexpr std::array<int16_t, 8> kWL = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr std::array<uint8_t, 16> kRL42 = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr std::array<int16_t, 3> kWH = {0, -214, 798};
constexpr std::array<uint8_t, 4> kRH2 = {2, 1, 2, 1};

// Inverse-log table: 2048 * 2^(i/32).
constexpr std::array<int16_t, 32> kILB = {
    2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543, 2599, 2656, 2714, 2774, 2834,
    2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008,
};

// Receive QMF coefficients h(0), h(2), ... h(22); the odd ones are the same in reverse order.
constexpr std::array<int16_t, 12> kQmfEven = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

// Log multiplier by the 4-bit low-band code and by the high-band code.
constexpr std::array<int16_t, 16> make_wl_by_code()
{
    std::array<int16_t, 16> t{};
    for (size_t i = 0; i < 16; ++i)
        t[i] = kWL[kRL42[i]];
    return t;
}
constexpr std::array<int16_t, 4> make_wh_by_code()
{
    std::array<int16_t, 4> t{};
    for (size_t i = 0; i < 4; ++i)
        t[i] = kWH[kRH2[i]];
    return t;
}
constexpr auto kWLByCode = make_wl_by_code();
constexpr auto kWHByCode = make_wh_by_code();

constexpr int16_t kLowLogMax = 18432;
constexpr int16_t kHighLogMax = 22528;

// The scale factor of each log scale factor (in steps of 64): ILB shifted by the log's integer part,
// times 4, exactly as the Recommendation computes it sample by sample.
template <size_t N>
constexpr std::array<int16_t, N> make_scale_table(int base_shift)
{
    std::array<int16_t, N> t{};
    for (size_t i = 0; i < N; ++i) {
        const int wd1 = kILB[i & 31];
        const int shift = base_shift - static_cast<int>(i >> 5);
        const int wd3 = shift >= 0 ? wd1 >> shift : wd1 << -shift;
        t[i] = static_cast<int16_t>(wd3 << 2);
    }
    return t;
}

constexpr auto kLowScale = make_scale_table<(kLowLogMax >> 6) + 1>(8);
constexpr auto kHighScale = make_scale_table<(kHighLogMax >> 6) + 1>(10);

template <size_t N>
constexpr std::array<int16_t, 64> expand_low_table(const std::array<int16_t, N>& q)
{
    std::array<int16_t, 64> t{};
    for (size_t code = 0; code < 64; ++code)
        t[code] = q[code / (64 / N)];
    return t;
}

constexpr auto kLowTable56 = expand_low_table(kQQ5);
constexpr auto kLowTable48 = expand_low_table(kQQ4);
static_assert(expand_low_table(kQQ6) == kQQ6);

constexpr int sat16(int v)
{
    return v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
}

constexpr int clamp(int v, int lo, int hi)
{
    return v > hi ? hi : (v < lo ? lo : v);
}

// Predictor state of one sub-band.
struct Band {
    int16_t s;       // signal estimate (pole + zero prediction)
    int16_t sz;      // zero-section prediction
    int16_t r1;      // last reconstructed signal
    int16_t p1, p2;  // last two partially reconstructed signals
    int16_t a1, a2;  // pole predictor coefficients
    int16_t nb;      // log scale factor
    int16_t det;     // scale factor
    int16_t b[6];    // zero predictor coefficients
    int16_t d[6];    // last six quantized differences, newest first
};

// The same state in machine words while a frame is decoded.
struct Work {
    int s, sz, r1, p1, p2, a1, a2, nb, det;
    int b[6];
    int d[6];
};

Work load(const Band& bd)
{
    Work w{bd.s, bd.sz, bd.r1, bd.p1, bd.p2, bd.a1, bd.a2, bd.nb, bd.det, {}, {}};
    for (int i = 0; i < 6; ++i) {
        w.b[i] = bd.b[i];
        w.d[i] = bd.d[i];
    }
    return w;
}

void store(Band& bd, const Work& w)
{
    bd.s = static_cast<int16_t>(w.s);
    bd.sz = static_cast<int16_t>(w.sz);
    bd.r1 = static_cast<int16_t>(w.r1);
    bd.p1 = static_cast<int16_t>(w.p1);
    bd.p2 = static_cast<int16_t>(w.p2);
    bd.a1 = static_cast<int16_t>(w.a1);
    bd.a2 = static_cast<int16_t>(w.a2);
    bd.nb = static_cast<int16_t>(w.nb);
    bd.det = static_cast<int16_t>(w.det);
    for (int i = 0; i < 6; ++i) {
        bd.b[i] = static_cast<int16_t>(w.b[i]);
        bd.d[i] = static_cast<int16_t>(w.d[i]);
    }
}

constexpr int kQmfTaps = 12;

struct Decoder {
    const int16_t* low_table;  // inverse quantizer of the mode, by 6-bit code
    uint32_t options;
    G722Mode mode;
    Band low;
    Band high;
    int16_t qmf_sum[kQmfTaps];   // last sums low + high, oldest first
    int16_t qmf_diff[kQmfTaps];  // last differences low - high, oldest first
};

static_assert(sizeof(Decoder) <= G722_STATE_SIZE);
static_assert(alignof(Decoder) <= alignof(G722DecoderState));

Decoder* decoder_of(G722DecoderState* state)
{
    return std::launder(reinterpret_cast<Decoder*>(state->bytes));
}

// Pole and zero predictor update and the next prediction (blocks RECONS to PREDIC), from the
// quantized difference the update uses. Sums that provably stay in 16 bits skip the saturation.
[[gnu::always_inline]] inline void adapt(Work& bd, int dlt)
{
    const int plt = sat16(dlt + bd.sz);
    const int rlt = sat16(bd.s + dlt);
    const int sg0 = plt >> 31;
    const bool same1 = sg0 == (bd.p1 >> 31);
    const bool same2 = sg0 == (bd.p2 >> 31);

    // Second pole coefficient.
    const int a1x4 = sat16(bd.a1 * 4);
    const int wd2 = (same1 ? sat16(-a1x4) : a1x4) >> 7;
    const int apl2 = clamp(wd2 + (same2 ? 128 : -128) + ((bd.a2 * 32512) >> 15), -12288, 12288);

    // First pole coefficient, kept inside the stability triangle (|a1| <= 27648: no overflow).
    const int lim = 15360 - apl2;
    const int apl1 = clamp((same1 ? 192 : -192) + ((bd.a1 * 32640) >> 15), -lim, lim);

    // Zero coefficients, from the signs of the new and the delayed differences. Leakage and step
    // keep every coefficient inside 16 bits.
    const int step = dlt == 0 ? 0 : 128;
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i) {
        const int mask = (bd.d[i] ^ dlt) >> 31;  // -1 when the signs differ
        bd.b[i] = ((step ^ mask) - mask) + ((bd.b[i] * 32640) >> 15);
    }
#pragma GCC unroll 6
    for (int i = 5; i > 0; --i)
        bd.d[i] = bd.d[i - 1];
    bd.d[0] = dlt;

    const int r2 = bd.r1;
    bd.r1 = rlt;
    bd.p2 = bd.p1;
    bd.p1 = plt;
    bd.a1 = apl1;
    bd.a2 = apl2;

    const int spl = sat16(((apl1 * sat16(rlt * 2)) >> 15) + ((apl2 * sat16(r2 * 2)) >> 15));

    // Zero section, oldest tap first. Each partial sum saturates, so the order is part of the
    // result; the running sums are kept offset by 32768 so one test shows whether any left 16 bits.
    // A quantized difference is at most 10228 in size, so doubling it needs no saturation.
    int t[6];
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i)
        t[i] = (bd.b[i] * (bd.d[i] * 2)) >> 15;
    unsigned run = 32768;
    unsigned seen = 0;
#pragma GCC unroll 6
    for (int i = 5; i >= 0; --i) {
        run += static_cast<unsigned>(t[i]);
        seen |= run;
    }
    int szl;
    if ((seen >> 16) == 0) {
        szl = static_cast<int>(run) - 32768;
    } else {
        szl = 0;
        for (int i = 5; i >= 0; --i)
            szl = sat16(szl + t[i]);
    }
    bd.sz = szl;
    bd.s = sat16(spl + szl);
}

void reset(Decoder& dec, G722Mode mode)
{
    dec = Decoder{};
    dec.mode = mode;
    switch (mode) {
    case G722Mode::Kbit56:
        dec.low_table = kLowTable56.data();
        break;
    case G722Mode::Kbit48:
        dec.low_table = kLowTable48.data();
        break;
    case G722Mode::Kbit64:
    default:
        dec.mode = G722Mode::Kbit64;
        dec.low_table = kQQ6.data();
        break;
    }
    dec.low.det = 32;
    dec.high.det = 8;
}

}  // namespace

uint32_t G722_GetDecoderStateSize()
{
    return static_cast<uint32_t>(sizeof(G722DecoderState));
}

G722Result G722_DecoderInit(G722DecoderState* state, uint32_t options)
{
    if (state == nullptr)
        return G722Result::NoState;
    if (options != 0)
        return G722Result::BadOptions;
    return g722_decoder_reset(state, G722Mode::Kbit64);
}

G722Result g722_decoder_reset(G722DecoderState* state, G722Mode mode)
{
    if (state == nullptr)
        return G722Result::NoState;
    Decoder* dec = new (state->bytes) Decoder{};
    reset(*dec, mode);
    dec->options = 0;
    return G722Result::Success;
}

G722Result G722_DecodeFrame(G722DecoderState* state, const uint8_t* frame, float* samples)
{
    if (state == nullptr)
        return G722Result::NoState;
    if (frame == nullptr || samples == nullptr)
        return G722Result::NoBuffer;

    Decoder& dec = *decoder_of(state);
    Work lo = load(dec.low);
    Work hi = load(dec.high);

    // The QMF runs over two contiguous lines: the carried-over history, then this frame's values.
    int16_t sums[kQmfTaps + G722_FRAME_BYTES];
    int16_t diffs[kQmfTaps + G722_FRAME_BYTES];
    for (int i = 0; i < kQmfTaps; ++i) {
        sums[i] = dec.qmf_sum[i];
        diffs[i] = dec.qmf_diff[i];
    }

    for (size_t k = 0; k < G722_FRAME_BYTES; ++k) {
        const unsigned code = frame[k];
        const unsigned ilow = code & 0x3F;
        const unsigned ihigh = code >> 6;
        const unsigned ril = ilow >> 2;

        // Low band: output from the mode's quantizer, adaptation from the 4-bit one.
        const int rl = clamp(lo.s + ((lo.det * dec.low_table[ilow]) >> 15), -16384, 16383);
        const int dlt = (lo.det * kQQ4[ril]) >> 15;
        const int nbl = clamp(((lo.nb * 32512) >> 15) + kWLByCode[ril], 0, kLowLogMax);
        lo.nb = nbl;
        lo.det = kLowScale[nbl >> 6];
        adapt(lo, dlt);

        // High band, with the Recommendation's limiter on the reconstructed signal.
        const int dh = (hi.det * kQQ2[ihigh]) >> 15;
        const int rh = clamp(hi.s + dh, -16384, 16383);
        const int nbh = clamp(((hi.nb * 32512) >> 15) + kWHByCode[ihigh], 0, kHighLogMax);
        hi.nb = nbh;
        hi.det = kHighScale[nbh >> 6];
        adapt(hi, dh);

        sums[kQmfTaps + k] = static_cast<int16_t>(rl + rh);
        diffs[kQmfTaps + k] = static_cast<int16_t>(rl - rh);
    }

    // Receive QMF: for each pair, the last 12 differences and sums, newest last. Vectorised across
    // the frame's pairs, tap by tap.
    int32_t out1[G722_FRAME_BYTES];
    int32_t out2[G722_FRAME_BYTES];
    for (size_t k = 0; k < G722_FRAME_BYTES; ++k) {
        out1[k] = 0;
        out2[k] = 0;
    }
    for (int i = 0; i < kQmfTaps; ++i) {
        const int32_t c1 = kQmfEven[kQmfTaps - 1 - i];
        const int32_t c2 = kQmfEven[i];
        for (size_t k = 0; k < G722_FRAME_BYTES; ++k) {
            out1[k] += c1 * diffs[k + 1 + i];
            out2[k] += c2 * sums[k + 1 + i];
        }
    }
    for (size_t k = 0; k < G722_FRAME_BYTES; ++k) {
        samples[2 * k] = static_cast<float>(sat16(out1[k] >> 11));
        samples[2 * k + 1] = static_cast<float>(sat16(out2[k] >> 11));
    }

    store(dec.low, lo);
    store(dec.high, hi);
    for (int i = 0; i < kQmfTaps; ++i) {
        dec.qmf_sum[i] = sums[G722_FRAME_BYTES + i];
        dec.qmf_diff[i] = diffs[G722_FRAME_BYTES + i];
    }
    return G722Result::Success;
}
