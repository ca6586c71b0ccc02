// SPDX-License-Identifier: BSD-2-Clause
#include "kernels.h"

#include "common/neon.h"
#include "haar_op.h"

namespace cnrtune {

namespace {

constexpr int kBlockElems = 64;  // 32 pixels of two rows: 16 2x2 blocks per channel

// One channel's 8 blocks: sums and differences of the pixel pairs of each row
// in 16 bits (exact: |a - b| <= 255), then the block sum and the three
// details, their squares summed in 32 bits.
inline void haarLanes(uint8x8_t a, uint8x8_t b, uint8x8_t c, uint8x8_t d, uint16x8_t *sum, uint32x4_t *energyLo,
                      uint32x4_t *energyHi)
{
    const uint16x8_t pair0 = vaddl_u8(a, b), pair1 = vaddl_u8(c, d);
    const int16x8_t diff0 = vreinterpretq_s16_u16(vsubl_u8(a, b)), diff1 = vreinterpretq_s16_u16(vsubl_u8(c, d));
    *sum = vaddq_u16(pair0, pair1);
    const int16x8_t hl = vaddq_s16(diff0, diff1);
    const int16x8_t lh = vreinterpretq_s16_u16(vsubq_u16(pair0, pair1));
    const int16x8_t hh = vsubq_s16(diff0, diff1);
    int32x4_t lo = vmull_s16(vget_low_s16(hl), vget_low_s16(hl));
    lo = vmlal_s16(lo, vget_low_s16(lh), vget_low_s16(lh));
    lo = vmlal_s16(lo, vget_low_s16(hh), vget_low_s16(hh));
    int32x4_t hi = vmull_s16(vget_high_s16(hl), vget_high_s16(hl));
    hi = vmlal_s16(hi, vget_high_s16(lh), vget_high_s16(lh));
    hi = vmlal_s16(hi, vget_high_s16(hh), vget_high_s16(hh));
    *energyLo = vreinterpretq_u32_s32(lo);
    *energyHi = vreinterpretq_u32_s32(hi);
}

}  // namespace

// Blocks of 64 bytes: vld4 splits each row into channel 0 and 1 of the left
// and the right pixel of every block; the remainder goes one block at a time.
void haarRows(const uint8_t *row0, const uint8_t *row1, int elems, uint16_t *sum, uint32_t *energy)
{
    int e = 0;
    for (; e + kBlockElems <= elems; e += kBlockElems) {
        const uint8x16x4_t up = vld4q_u8(row0 + e), down = vld4q_u8(row1 + e);  // [0] c0 left, [1] c1 left,
        uint16_t *sumOut = sum + e / 2;                                          // [2] c0 right, [3] c1 right
        uint32_t *energyOut = energy + e / 2;
        for (int half = 0; half < 2; ++half) {  // blocks 0..7, then 8..15
            uint16x8x2_t s;
            uint32x4x2_t lo, hi;
            for (int c = 0; c < 2; ++c) {
                const uint8x16_t a = up.val[c], b = up.val[c + 2], cc = down.val[c], d = down.val[c + 2];
                if (half == 0) {
                    haarLanes(vget_low_u8(a), vget_low_u8(b), vget_low_u8(cc), vget_low_u8(d), &s.val[c], &lo.val[c],
                              &hi.val[c]);
                } else {
                    haarLanes(vget_high_u8(a), vget_high_u8(b), vget_high_u8(cc), vget_high_u8(d), &s.val[c],
                              &lo.val[c], &hi.val[c]);
                }
            }
            vst2q_u16(sumOut + 16 * half, s);  // re-interleave the channels
            vst2q_u32(energyOut + 16 * half, lo);
            vst2q_u32(energyOut + 16 * half + 8, hi);
        }
    }
    for (; e < elems; e += 4) {
        for (int c = 0; c < 2; ++c) {
            haarOne(row0[e + c], row0[e + c + 2], row1[e + c], row1[e + c + 2], &sum[e / 2 + c], &energy[e / 2 + c]);
        }
    }
}

}  // namespace cnrtune
