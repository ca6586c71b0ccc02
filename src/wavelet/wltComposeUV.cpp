// SPDX-License-Identifier: BSD-2-Clause
#include <stdint.h>

#include "cnr_kernels.h"
#include "common/neon.h"
#include "wavelet/haar_lanes.h"
#include "wavelet/haar_op.h"

namespace {

constexpr int kBlockElems = 16;  // 8 coarse pixels of one band row

inline int16x8_t capMagnitude(int16x8_t s, int16x8_t cap)
{
    return vminq_s16(vabsq_s16(s), cap);
}

// The four capped outputs of one part of a block (a channel on ARM; see
// wavelet/haar_lanes.h), from p = ll + hl, m = ll - hl, q = lh + hh and
// r = lh - hh: top-left |p + q|, top-right |m + r|, bottom-left |p - q| and
// bottom-right |m - r|, the last two as absolute differences.
inline void composePart(int16x8_t l, int16x8_t vhl, int16x8_t vlh, int16x8_t vhh, int16x8_t cap, int16x8_t *tl,
                        int16x8_t *tr, int16x8_t *bl, int16x8_t *br)
{
    const int16x8_t p = vaddq_s16(l, vhl);
    const int16x8_t m = vsubq_s16(l, vhl);
    const int16x8_t q = vaddq_s16(vlh, vhh);
    const int16x8_t r = vsubq_s16(vlh, vhh);
    *tl = capMagnitude(vaddq_s16(p, q), cap);
    *tr = capMagnitude(vaddq_s16(m, r), cap);
    *bl = vminq_s16(vabdq_s16(p, q), cap);
    *br = vminq_s16(vabdq_s16(m, r), cap);
}

// Finer row of one block: TL/TR (or BL/BR) of both channels per coarse pixel,
// as the two parts of the left outputs, then of the right ones.
inline int16x8x4_t finerRow(int16x8_t left0, int16x8_t left1, int16x8_t right0, int16x8_t right1)
{
    int16x8x4_t row;
    row.val[0] = left0;
    row.val[1] = left1;
    row.val[2] = right0;
    row.val[3] = right1;
    return row;
}

// A block whose last coarse pixel has a single finer pixel under it: the 30
// elements that exist are written, the right outputs of that pixel replacing
// its left ones.
inline void storeClipped(int16_t *dst, const int16x8x4_t &row)
{
    alignas(16) int16_t scratch[4 * 8];
    haarStoreFinerRow(scratch, row);
    for (int j = 0; j < 28; ++j) {
        dst[j] = scratch[j];
    }
    dst[28] = scratch[30];
    dst[29] = scratch[31];
}

// One vector step: 8 coarse pixels of the four bands, each band pointer
// advanced past them, recomposed into 32 elements of the finer top and
// bottom rows.
inline void composeBlock(const int16_t **ll, const int16_t **hl, const int16_t **lh, const int16_t **hh,
                         int16x8_t cap, int16x8x4_t *topRow, int16x8x4_t *bottomRow)
{
    const int16x8x2_t vl = haarLoadBlock(*ll);  // on ARM val[0] channel 0, val[1] channel 1
    const int16x8x2_t vhl = haarLoadBlock(*hl);
    const int16x8x2_t vlh = haarLoadBlock(*lh);
    const int16x8x2_t vhh = haarLoadBlock(*hh);
    *ll += kBlockElems;
    *hl += kBlockElems;
    *lh += kBlockElems;
    *hh += kBlockElems;
    int16x8_t tl0, tr0, bl0, br0, tl1, tr1, bl1, br1;
    composePart(vl.val[0], vhl.val[0], vlh.val[0], vhh.val[0], cap, &tl0, &tr0, &bl0, &br0);
    composePart(vl.val[1], vhl.val[1], vlh.val[1], vhh.val[1], cap, &tl1, &tr1, &bl1, &br1);
    *topRow = finerRow(tl0, tl1, tr0, tr1);
    *bottomRow = finerRow(bl0, bl1, br0, br1);
}

// Stores the finer rows of one step and advances both row pointers past them.
// The top row goes first: an odd last row (bottom == top) keeps the bottom
// outputs.
inline void storeRows(int16_t **top, int16_t **bottom, const int16x8x4_t &topRow, const int16x8x4_t &bottomRow)
{
    haarStoreFinerRow(*top, topRow);
    haarStoreFinerRow(*bottom, bottomRow);
    *top += 2 * kBlockElems;
    *bottom += 2 * kBlockElems;
}

// GCC keeps both finer rows of a step in registers for the interleaving
// stores only when a branch separates the arithmetic from the stores (else
// it assembles one of them on the stack); the test for the last full step,
// placed between the two, is that branch. Clang needs no such help and gets
// the plain loop.
#if defined(__GNUC__) && !defined(__clang__)
constexpr bool kSplitLastStep = true;
#else
constexpr bool kSplitLastStep = false;
#endif

}  // namespace

// One level of 2x2 Haar synthesis of the bands of `layer` into ll[layer - 1].
// Sums lie within -383..639, exact in 16-bit lanes; each output is |sum|
// capped at 255. Each coarse row goes 16 elements (8 pixels) at a time, then
// one pixel at a time; a finer layer with an odd pixel or row count receives
// the right or bottom outputs in its last pixel or row. The steps whose 32
// finer elements fit in the finer row run first, in a loop of their own; a
// last step that would reach past it (odd finer pixel count) writes only the
// elements that exist.
void wltComposeUV(int layer, WltLayers *layers)
{
    const int w = layers->width[layer];
    const int h = layers->height[layer];
    const int wf = layers->width[layer - 1];
    const int hf = layers->height[layer - 1];
    const int16_t *const ll = layers->ll[layer];
    const int16_t *const hl = layers->hl[layer];
    const int16_t *const lh = layers->lh[layer];
    const int16_t *const hh = layers->hh[layer];
    int16_t *const out = layers->ll[layer - 1];
    if (h <= 0) {
        return;
    }
    const int16x8_t cap = vdupq_n_s16(255);
    const int vecSteps = w / kBlockElems;
    // Step k writes finer elements 32k .. 32k + 31.
    const int fullSteps = vecSteps < wf / (2 * kBlockElems) ? vecSteps : wf / (2 * kBlockElems);
    const int vecElems = vecSteps * kBlockElems;

    for (int i = 0; i < h; ++i) {
        int16_t *const top = out + 2 * i * wf;
        int16_t *const bottom = out + (2 * i + 1 < hf - 1 ? 2 * i + 1 : hf - 1) * wf;
        const int c = i * w;
        const int16_t *pll = ll + c;
        const int16_t *phl = hl + c;
        const int16_t *plh = lh + c;
        const int16_t *phh = hh + c;
        int16_t *pt = top;
        int16_t *pb = bottom;
        // The steps whose 32 finer elements all exist.
        for (int k = 0; k < fullSteps;) {
            int16x8x4_t topRow, bottomRow;
            composeBlock(&pll, &phl, &plh, &phh, cap, &topRow, &bottomRow);
            ++k;
            if (kSplitLastStep && k == fullSteps) {
                storeRows(&pt, &pb, topRow, bottomRow);
                break;
            }
            storeRows(&pt, &pb, topRow, bottomRow);
        }
        // A last step holding the last pixel of an odd finer row. Its addresses
        // are formed afresh: with no use of the pointers above after their
        // loop, clang advances them with the loads and stores themselves.
        for (int k = fullSteps; k < vecSteps; ++k) {
            const int e = k * kBlockElems;
            const int16_t *cll = ll + c + e, *chl = hl + c + e, *clh = lh + c + e, *chh = hh + c + e;
            int16x8x4_t topRow, bottomRow;
            composeBlock(&cll, &chl, &clh, &chh, cap, &topRow, &bottomRow);
            storeClipped(top + 2 * e, topRow);  // top row first: an odd last row keeps the bottom outputs
            storeClipped(bottom + 2 * e, bottomRow);
        }
        for (int e = vecElems; e < w; e += 2) {  // one coarse pixel, both channels
            const int p = e / 2;
            for (int ch = 0; ch < 2; ++ch) {
                const int el = 4 * p + ch;
                const int er = (4 * p + 2 < wf - 2 ? 4 * p + 2 : wf - 2) + ch;
                int16_t vtl, vtr, vbl, vbr;
                haarComposeOne(ll[c + e + ch], hl[c + e + ch], lh[c + e + ch], hh[c + e + ch], &vtl, &vtr, &vbl, &vbr);
                top[el] = vtl;
                top[er] = vtr;
                bottom[el] = vbl;
                bottom[er] = vbr;
            }
        }
    }
}
