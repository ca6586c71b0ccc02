// SPDX-License-Identifier: BSD-2-Clause
#include <stdint.h>

#include "cnr_kernels.h"
#include "common/neon.h"
#include "wavelet/haar_row.h"

namespace {

// Rows of the 8-bit plane, read through the word copy and widened as they
// are added (on ARM) or as they are split (elsewhere; wavelet/haar_lanes.h).
struct PlaneRow {
    using Sample = uint8_t;
#if CNR_HAAR_CHANNEL_LANES
    // Byte 4m + j of the 32 goes to lane m of val[j].
    static RowSplit<uint8x8_t> load(const uint8_t *src)
    {
        alignas(8) uint8_t group[kHaarBlockElems];
        ldmstm(src, group);
        const uint8x8x4_t px = vld4_u8(group);
        return {px.val[0], px.val[1], px.val[2], px.val[3]};
    }
    static int16x8_t sum(uint8x8_t x, uint8x8_t y) { return vreinterpretq_s16_u16(vaddl_u8(x, y)); }
    // wraps to the signed difference
    static int16x8_t diff(uint8x8_t x, uint8x8_t y) { return vreinterpretq_s16_u16(vsubl_u8(x, y)); }
#else
    // The 32 bytes widened to 16 bits in memory order (each byte zipped with
    // a zero byte above it), then split by pixel.
    static RowSplit<int16x8_t> load(const uint8_t *src)
    {
        alignas(16) uint8_t group[kHaarBlockElems];
        ldmstm(src, group);
        const uint8x16_t zero = vdupq_n_u8(0);
        const uint8x16x2_t lo = vzipq_u8(vld1q_u8(group), zero);
        const uint8x16x2_t hi = vzipq_u8(vld1q_u8(group + 16), zero);
        return haarSplitRow(vreinterpretq_s16_u8(lo.val[0]), vreinterpretq_s16_u8(lo.val[1]),
                            vreinterpretq_s16_u8(hi.val[0]), vreinterpretq_s16_u8(hi.val[1]));
    }
    static int16x8_t sum(int16x8_t x, int16x8_t y) { return vaddq_s16(x, y); }
    static int16x8_t diff(int16x8_t x, int16x8_t y) { return vsubq_s16(x, y); }
#endif
};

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
    haarAnalyzeRows<PlaneRow>(plane, layers->width[layer - 1], layers->height[layer - 1], layers->width[layer],
                              layers->ll[layer], layers->hl[layer], layers->lh[layer], layers->hh[layer]);
}
