// SPDX-License-Identifier: BSD-2-Clause
#include "kernels.h"

#include "common/neon.h"
#include "moments_op.h"

namespace cnrtune {

namespace {

// The weights 2x - 7 of the first moment, x = 0..7.
const int16_t kMomentWeights[8] = {-7, -5, -3, -1, 1, 3, 5, 7};

inline int32_t sumLanes(int32x4_t v)
{
    const int32x2_t pair = vadd_s32(vget_low_s32(v), vget_high_s32(v));
    return vget_lane_s32(vpadd_s32(pair, pair), 0);
}

// Sum, squares and moment of eight 16-bit samples (at most 1020 each).
inline void laneMoments(uint16x8_t v, int16x8_t weights, int32_t *out)
{
    const int16x8_t s = vreinterpretq_s16_u16(v);
    const int32x4_t sums = vpaddlq_s16(s);
    int32x4_t squares = vmull_s16(vget_low_s16(s), vget_low_s16(s));
    squares = vmlal_s16(squares, vget_high_s16(s), vget_high_s16(s));
    int32x4_t moment = vmull_s16(vget_low_s16(s), vget_low_s16(weights));
    moment = vmlal_s16(moment, vget_high_s16(s), vget_high_s16(weights));
    out[0] = sumLanes(sums);
    out[1] = sumLanes(squares);
    out[2] = sumLanes(moment);
}

}  // namespace

// Two runs (32 bytes) per vector step: vld2q splits the channels, the low
// half of each lane set is the first run. A last odd run goes through the
// scalar form.
void chromaRowMoments(const uint8_t *row, int runs, int32_t *out)
{
    const int16x8_t weights = vld1q_s16(kMomentWeights);
    int b = 0;
    for (; b + 2 <= runs; b += 2) {
        const uint8x16x2_t v = vld2q_u8(row + 16 * b);
        laneMoments(vmovl_u8(vget_low_u8(v.val[0])), weights, out + 6 * b);
        laneMoments(vmovl_u8(vget_low_u8(v.val[1])), weights, out + 6 * b + 3);
        laneMoments(vmovl_u8(vget_high_u8(v.val[0])), weights, out + 6 * b + 6);
        laneMoments(vmovl_u8(vget_high_u8(v.val[1])), weights, out + 6 * b + 9);
    }
    if (b < runs) {
        chromaRunMoments(row + 16 * b, out + 6 * b);
    }
}

// Two runs per vector step: the pixel pairs of each row summed across
// (vpaddl), then the two rows added. A last odd run goes through the scalar
// form.
void lumaRowMoments(const uint8_t *row0, const uint8_t *row1, int runs, int32_t *out)
{
    const int16x8_t weights = vld1q_s16(kMomentWeights);
    int b = 0;
    for (; b + 2 <= runs; b += 2) {
        for (int k = 0; k < 2; ++k) {
            const int e = 16 * (b + k);
            const uint16x8_t v = vaddq_u16(vpaddlq_u8(vld1q_u8(row0 + e)), vpaddlq_u8(vld1q_u8(row1 + e)));
            laneMoments(v, weights, out + 3 * (b + k));
        }
    }
    if (b < runs) {
        lumaRunMoments(row0 + 16 * b, row1 + 16 * b, out + 3 * b);
    }
}

}  // namespace cnrtune
