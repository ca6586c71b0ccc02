#include <stdint.h>

#include "cnr.h"
#include "common/neon.h"
#include "wavelet/haar_op.h"

namespace {

constexpr int kBlockElems = 32;  // 16 pixels of one row: 8 output pixels

// Both channels of the 16 input pixels of one row, split into the even
// (left) and odd (right) pixels of each 2x2 block.
struct RowSplit {
    int16x8_t left0, left1, right0, right1;
};

// Two four-way de-interleaving loads straight from the band: elements 4m + j
// of the first 16 go to lane m of val[j], those of the next 16 to lane m + 4.
inline RowSplit loadRow(const int16_t *src)
{
    const int16x4x4_t lo = vld4_s16(src);
    const int16x4x4_t hi = vld4_s16(src + 16);
    return {vcombine_s16(lo.val[0], hi.val[0]), vcombine_s16(lo.val[1], hi.val[1]),
            vcombine_s16(lo.val[2], hi.val[2]), vcombine_s16(lo.val[3], hi.val[3])};
}

inline void store(int16_t *band, int16x8_t ch0, int16x8_t ch1)
{
    int16x8x2_t out;
    out.val[0] = ch0;
    out.val[1] = ch1;
    vst2q_s16(band, out);  // channel 0, channel 1 of each output pixel
}

}  // namespace

// One level of 2x2 Haar analysis of ll[layer - 1] into the four bands of
// `layer`. Inputs are 0..255, so sums stay within -510..1022, exact in 16-bit
// lanes. Each row pair goes 32 elements (8 output pixels) at a time, then 4
// elements at a time, then the odd last pixel; an odd last row takes the
// single-row formulas (c = a, d = b).
void wltDecomposeUV(int layer, WltLayers *layers)
{
    const int wp = layers->width[layer - 1];
    const int hp = layers->height[layer - 1];
    const int wo = layers->width[layer];
    const int16_t *const in = layers->ll[layer - 1];
    int16_t *const ll = layers->ll[layer];
    int16_t *const hl = layers->hl[layer];
    int16_t *const lh = layers->lh[layer];
    int16_t *const hh = layers->hh[layer];
    if (hp <= 0 || wp < 2) {
        return;
    }
    const int vecElems = wp & ~(kBlockElems - 1);

    int r = 0;
    for (; 2 * r + 1 < hp; ++r) {
        const int16_t *top = in + 2 * r * wp;
        const int16_t *bottom = top + wp;
        const int o = r * wo;
        int x = 0;
        for (; x < vecElems; x += kBlockElems) {
            const RowSplit t = loadRow(top + x);
            const RowSplit b = loadRow(bottom + x);
            // a + b and a - b of the top row, c + d and c - d of the bottom
            const int16x8_t ts0 = vaddq_s16(t.left0, t.right0), ts1 = vaddq_s16(t.left1, t.right1);
            const int16x8_t td0 = vsubq_s16(t.left0, t.right0), td1 = vsubq_s16(t.left1, t.right1);
            const int16x8_t bs0 = vaddq_s16(b.left0, b.right0), bs1 = vaddq_s16(b.left1, b.right1);
            const int16x8_t bd0 = vsubq_s16(b.left0, b.right0), bd1 = vsubq_s16(b.left1, b.right1);
            // (x + 2) >> 2 as one rounding shift
            store(ll + o + x / 2, vrshrq_n_s16(vaddq_s16(ts0, bs0), 2), vrshrq_n_s16(vaddq_s16(ts1, bs1), 2));
            store(hl + o + x / 2, vrshrq_n_s16(vaddq_s16(td0, bd0), 2), vrshrq_n_s16(vaddq_s16(td1, bd1), 2));
            store(lh + o + x / 2, vrshrq_n_s16(vsubq_s16(ts0, bs0), 2), vrshrq_n_s16(vsubq_s16(ts1, bs1), 2));
            store(hh + o + x / 2, vrshrq_n_s16(vsubq_s16(td0, bd0), 2), vrshrq_n_s16(vsubq_s16(td1, bd1), 2));
        }
        haarAnalyzeTail(top, bottom, x, wp, ll + o, hl + o, lh + o, hh + o);
    }

    if (2 * r < hp) {  // odd row count: the last row alone
        const int16_t *top = in + 2 * r * wp;
        const int o = r * wo;
        const int16x8_t zero = vdupq_n_s16(0);
        int x = 0;
        for (; x < vecElems; x += kBlockElems) {
            const RowSplit t = loadRow(top + x);
            // (a + b + 1) >> 1 and (a - b + 1) >> 1
            store(ll + o + x / 2, vrshrq_n_s16(vaddq_s16(t.left0, t.right0), 1),
                  vrshrq_n_s16(vaddq_s16(t.left1, t.right1), 1));
            store(hl + o + x / 2, vrshrq_n_s16(vsubq_s16(t.left0, t.right0), 1),
                  vrshrq_n_s16(vsubq_s16(t.left1, t.right1), 1));
            store(lh + o + x / 2, zero, zero);
            store(hh + o + x / 2, zero, zero);
        }
        haarAnalyzeTail(top, top, x, wp, ll + o, hl + o, lh + o, hh + o);
    }
}
