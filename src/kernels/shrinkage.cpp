// SPDX-License-Identifier: BSD-2-Clause
#include <stdint.h>

#include "cnr_kernels.h"
#include "common/neon.h"
#include "kernels/shrinkage_op.h"

namespace {

constexpr int kBlockElems = 16;  // 8 pixels of one band row
constexpr int kPassBlocks = 4;   // vector steps per pass of the unrolled loop
constexpr int kPassElems = kPassBlocks * kBlockElems;

// All ones where |v| < t. The saturating magnitude maps -32768 to 32767, so
// it stays above every threshold as its true magnitude does. Elsewhere than
// on ARM, -t < v < t as two compares: SIMDe forms the saturating magnitude
// from several SSE2 operations.
inline int16x8_t below(int16x8_t v, int16x8_t t)
{
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
    return vreinterpretq_s16_u16(vcltq_s16(vqabsq_s16(v), t));
#else
    return vreinterpretq_s16_u16(vandq_u16(vcltq_s16(v, t), vcgtq_s16(v, vnegq_s16(t))));
#endif
}

// One vector step: 16 elements of a band row in place. On ARM they are split
// by channel, and t0, t1 hold each channel's threshold. SIMDe compiles the
// 16-bit de-interleave and re-interleave into a dozen x86-64 shuffles, so
// elsewhere the elements stay in memory order, 8 to a register, and t0 and t1
// both hold thr0, thr1 in alternate lanes.
#if defined(__ARM_NEON) || defined(__ARM_NEON__)
inline void shrinkBlock(int16_t *p, int16x8_t t0, int16x8_t t1)
{
    int16x8x2_t px = vld2q_s16(p);                           // val[0] channel 0, val[1] channel 1
    px.val[0] = vbicq_s16(px.val[0], below(px.val[0], t0));  // clear where |v| < thr0
    px.val[1] = vbicq_s16(px.val[1], below(px.val[1], t1));  // clear where |v| < thr1
    vst2q_s16(p, px);                                        // re-interleave in place
}

inline int16x8x2_t thresholds(int thr0, int thr1)
{
    int16x8x2_t t;
    t.val[0] = vdupq_n_s16(static_cast<int16_t>(thr0));
    t.val[1] = vdupq_n_s16(static_cast<int16_t>(thr1));
    return t;
}
#else
inline void shrinkBlock(int16_t *p, int16x8_t t0, int16x8_t t1)
{
    const int16x8_t lo = vld1q_s16(p);  // pixels 0..3, channels alternating
    const int16x8_t hi = vld1q_s16(p + 8);
    vst1q_s16(p, vbicq_s16(lo, below(lo, t0)));  // clear where |v| < its channel's threshold
    vst1q_s16(p + 8, vbicq_s16(hi, below(hi, t1)));
}

inline int16x8x2_t thresholds(int thr0, int thr1)
{
    const int16_t t0 = static_cast<int16_t>(thr0), t1 = static_cast<int16_t>(thr1);
    const int16_t lanes[8] = {t0, t1, t0, t1, t0, t1, t0, t1};
    int16x8x2_t t;
    t.val[0] = vld1q_s16(lanes);
    t.val[1] = t.val[0];
    return t;
}
#endif

// One band row of w elements: 16 at a time (four such steps
// per loop pass while the row has room for them), then one pixel at a time.
inline void shrinkRow(int16_t *row, int w, int passElems, int vecElems, int thr0, int thr1, int16x8_t t0,
                      int16x8_t t1)
{
    int16_t *p = row;
    for (int16_t *const passEnd = row + passElems; p != passEnd; p += kPassElems) {
        shrinkBlock(p, t0, t1);
        shrinkBlock(p + kBlockElems, t0, t1);
        shrinkBlock(p + 2 * kBlockElems, t0, t1);
        shrinkBlock(p + 3 * kBlockElems, t0, t1);
    }
    int e = passElems;
    for (; e < vecElems; e += kBlockElems) {
        shrinkBlock(row + e, t0, t1);
    }
    for (; e < w; e += 2) {  // remainder, one pixel at a time
        row[e] = shrinkOne(row[e], thr0);
        row[e + 1] = shrinkOne(row[e + 1], thr1);
    }
}

}  // namespace

// Hard thresholding of the three detail bands of `layer` in place: a
// coefficient whose magnitude is below its channel's threshold (0..255)
// becomes 0. Magnitudes are compared in 16-bit lanes, 16 elements (8 pixels)
// at a time, then one pixel at a time.
void shrinkage(int layer, int thr0, int thr1, WltLayers *layers)
{
    const int w = layers->width[layer];
    const int h = layers->height[layer];
    if (h <= 0) {
        return;
    }
    int16_t *const bands[] = {layers->hl[layer], layers->lh[layer], layers->hh[layer]};
    const int16x8x2_t t = thresholds(thr0, thr1);
    const int vecElems = w & ~(kBlockElems - 1);
    const int passElems = w & ~(kPassElems - 1);
    for (int16_t *band : bands) {
        for (int i = 0; i < h; ++i) {
            shrinkRow(band + i * w, w, passElems, vecElems, thr0, thr1, t.val[0], t.val[1]);
        }
    }
}
