#include <stdint.h>

#include "cnr.h"
#include "common/neon.h"
#include "wavelet/haar_op.h"

namespace {

constexpr int kBlockBytes = 32;  // 16 pixels of one row: 8 output pixels

// Both channels of the 16 input pixels of one row, split into the even
// (left) and odd (right) pixels of each 2x2 block.
struct RowSplit {
    uint8x8_t left0, left1, right0, right1;
};

inline RowSplit loadRow(const uint8_t *src)
{
    alignas(8) uint8_t group[kBlockBytes];
    ldmstm(src, group);
    const uint8x8x4_t px = vld4_u8(group);  // byte 4m + j goes to val[j]
    return {px.val[0], px.val[1], px.val[2], px.val[3]};
}

inline void store(int16_t *band, int16x8_t ch0, int16x8_t ch1)
{
    int16x8x2_t out;
    out.val[0] = ch0;
    out.val[1] = ch1;
    vst2q_s16(band, out);  // channel 0, channel 1 of each output pixel
}

inline int16x8_t sumWide(uint8x8_t x, uint8x8_t y)
{
    return vreinterpretq_s16_u16(vaddl_u8(x, y));
}

inline int16x8_t diffWide(uint8x8_t x, uint8x8_t y)
{
    return vreinterpretq_s16_u16(vsubl_u8(x, y));  // wraps to the signed difference
}

}  // namespace

// The eight words go through two 16-byte vector registers, both loaded before
// either is stored, so overlapping ranges copy as if through a temporary.
// Byte-element accesses: rows of widths that are not multiples of 8 start at
// addresses that are only 2-byte aligned, and these loads accept any address.
void ldmstm(const void *source, void *target)
{
    const uint8_t *const src = static_cast<const uint8_t *>(source);
    uint8_t *const dst = static_cast<uint8_t *>(target);
    const uint8x16_t low = vld1q_u8(src);
    const uint8x16_t high = vld1q_u8(src + 16);
    vst1q_u8(dst, low);
    vst1q_u8(dst + 16, high);
}

// One level of 2x2 Haar analysis of the 8-bit plane into the four bands of
// `layer`. Sums stay within -510..1022, exact in 16-bit lanes. Each row pair
// goes 32 bytes (8 output pixels) at a time through a word copy and a four-way
// de-interleave, then 4 bytes at a time, then the odd last pixel; an odd last
// row takes the single-row formulas (c = a, d = b).
void wltDecomposeUVFirst(const uint8_t *plane, int layer, WltLayers *layers)
{
    const int wp = layers->width[layer - 1];
    const int hp = layers->height[layer - 1];
    const int wo = layers->width[layer];
    int16_t *const ll = layers->ll[layer];
    int16_t *const hl = layers->hl[layer];
    int16_t *const lh = layers->lh[layer];
    int16_t *const hh = layers->hh[layer];
    if (hp <= 0 || wp < 2) {
        return;
    }
    const int vecBytes = wp & ~(kBlockBytes - 1);

    int r = 0;
    for (; 2 * r + 1 < hp; ++r) {
        const uint8_t *top = plane + 2 * r * wp;
        const uint8_t *bottom = top + wp;
        const int o = r * wo;
        int x = 0;
        for (; x < vecBytes; x += kBlockBytes) {
            const RowSplit t = loadRow(top + x);
            const RowSplit b = loadRow(bottom + x);
            // a + b and a - b of the top row, c + d and c - d of the bottom
            const int16x8_t ts0 = sumWide(t.left0, t.right0), ts1 = sumWide(t.left1, t.right1);
            const int16x8_t td0 = diffWide(t.left0, t.right0), td1 = diffWide(t.left1, t.right1);
            const int16x8_t bs0 = sumWide(b.left0, b.right0), bs1 = sumWide(b.left1, b.right1);
            const int16x8_t bd0 = diffWide(b.left0, b.right0), bd1 = diffWide(b.left1, b.right1);
            // (x + 2) >> 2 as one rounding shift
            store(ll + o + x / 2, vrshrq_n_s16(vaddq_s16(ts0, bs0), 2), vrshrq_n_s16(vaddq_s16(ts1, bs1), 2));
            store(hl + o + x / 2, vrshrq_n_s16(vaddq_s16(td0, bd0), 2), vrshrq_n_s16(vaddq_s16(td1, bd1), 2));
            store(lh + o + x / 2, vrshrq_n_s16(vsubq_s16(ts0, bs0), 2), vrshrq_n_s16(vsubq_s16(ts1, bs1), 2));
            store(hh + o + x / 2, vrshrq_n_s16(vsubq_s16(td0, bd0), 2), vrshrq_n_s16(vsubq_s16(td1, bd1), 2));
        }
        haarAnalyzeTail(top, bottom, x, wp, ll + o, hl + o, lh + o, hh + o);
    }

    if (2 * r < hp) {  // odd row count: the last row alone
        const uint8_t *top = plane + 2 * r * wp;
        const int o = r * wo;
        const int16x8_t zero = vdupq_n_s16(0);
        int x = 0;
        for (; x < vecBytes; x += kBlockBytes) {
            const RowSplit t = loadRow(top + x);
            // (a + b + 1) >> 1 and (a - b + 1) >> 1
            store(ll + o + x / 2, vrshrq_n_s16(sumWide(t.left0, t.right0), 1),
                  vrshrq_n_s16(sumWide(t.left1, t.right1), 1));
            store(hl + o + x / 2, vrshrq_n_s16(diffWide(t.left0, t.right0), 1),
                  vrshrq_n_s16(diffWide(t.left1, t.right1), 1));
            store(lh + o + x / 2, zero, zero);
            store(hh + o + x / 2, zero, zero);
        }
        haarAnalyzeTail(top, top, x, wp, ll + o, hl + o, lh + o, hh + o);
    }
}
