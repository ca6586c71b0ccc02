// SPDX-License-Identifier: BSD-2-Clause
#include "kernels.h"

#include "common/neon.h"
#include "haar_op.h"

namespace cnrtune {

namespace {

constexpr int kBlockElems = 8;  // 4 samples of each channel

}  // namespace

// Blocks of 8 elements in 16-bit lanes (exact for sums up to 16320: see
// secondDiffOne), the squares widened and summed in 32 bits; the remainder
// one element at a time. The neighbours across are the elements two away
// (the same channel), so unaligned loads at e - 2 and e + 2 supply them.
void secondDiffRows(const uint16_t *up, const uint16_t *mid, const uint16_t *down, int elems, uint32_t *energy)
{
    int e = 0;
    for (; e + kBlockElems <= elems; e += kBlockElems) {
        const int16x8_t centre2 = vreinterpretq_s16_u16(vshlq_n_u16(vld1q_u16(mid + e), 1));  // 2m
        const int16x8_t across = vreinterpretq_s16_u16(vaddq_u16(vld1q_u16(mid + e - 2), vld1q_u16(mid + e + 2)));
        const int16x8_t vertical = vreinterpretq_s16_u16(vaddq_u16(vld1q_u16(up + e), vld1q_u16(down + e)));
        const int16x8_t dh = vsubq_s16(across, centre2), dv = vsubq_s16(vertical, centre2);
        int32x4_t lo = vmull_s16(vget_low_s16(dh), vget_low_s16(dh));
        lo = vmlal_s16(lo, vget_low_s16(dv), vget_low_s16(dv));
        int32x4_t hi = vmull_s16(vget_high_s16(dh), vget_high_s16(dh));
        hi = vmlal_s16(hi, vget_high_s16(dv), vget_high_s16(dv));
        vst1q_u32(energy + e, vreinterpretq_u32_s32(lo));
        vst1q_u32(energy + e + 4, vreinterpretq_u32_s32(hi));
    }
    for (; e < elems; ++e) {
        energy[e] = secondDiffOne(mid[e - 2], mid[e], mid[e + 2], up[e], down[e]);
    }
}

}  // namespace cnrtune
