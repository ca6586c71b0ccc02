// SPDX-License-Identifier: BSD-2-Clause
// The vector loop of one level of 2x2 Haar analysis, shared by the analysis
// of the 8-bit plane (wltDecomposeUVFirst) and of a 16-bit low band
// (wltDecomposeUV). The two differ only in how a row's 32 elements are loaded
// and widened to 16-bit sums and differences; a Row type supplies that:
//
//   using Sample = ...;                 element type of the input rows
//   static RowSplit<V> load(const Sample *src);   32 elements, split into the
//                                       left and right pixels of 8 blocks
//                                       (wavelet/haar_lanes.h)
//   static int16x8_t sum(V x, V y);     x + y in 16-bit lanes
//   static int16x8_t diff(V x, V y);    x - y in 16-bit lanes
#pragma once

#include <stdint.h>

#include "common/neon.h"
#include "wavelet/haar_lanes.h"
#include "wavelet/haar_op.h"

// 32 input elements of a row (16 pixels) make 8 output pixels.
constexpr int kHaarBlockElems = 32;

// Haar analysis of the hp rows of wp elements at `in` (row stride wp) into
// the four bands (row stride wo). Inputs are 0..255, so sums stay within
// -510..1022, exact in 16-bit lanes. Each row pair goes 32 elements (8 output
// pixels) at a time, then through the scalar tail; an odd last row takes the
// single-row formulas (c = a, d = b).
template <typename Row>
static inline void haarAnalyzeRows(const typename Row::Sample *in, int wp, int hp, int wo, int16_t *ll, int16_t *hl,
                                   int16_t *lh, int16_t *hh)
{
    if (hp <= 0 || wp < 2) {
        return;
    }
    const int vecElems = wp & ~(kHaarBlockElems - 1);

    const int vecSteps = wp / kHaarBlockElems;

    int r = 0;
    for (; 2 * r + 1 < hp; ++r) {
        const typename Row::Sample *top = in + 2 * r * wp;
        const typename Row::Sample *bottom = top + wp;
        const int o = r * wo;
        const typename Row::Sample *t = top;
        const typename Row::Sample *b = bottom;
        int16_t *pll = ll + o, *phl = hl + o, *plh = lh + o, *phh = hh + o;
        for (int k = 0; k < vecSteps; ++k) {
            const auto ts = Row::load(t);
            const auto bs = Row::load(b);
            t += kHaarBlockElems;
            b += kHaarBlockElems;
            // a + b and a - b of the top row, c + d and c - d of the bottom
            const int16x8_t ts0 = Row::sum(ts.left0, ts.right0), ts1 = Row::sum(ts.left1, ts.right1);
            const int16x8_t td0 = Row::diff(ts.left0, ts.right0), td1 = Row::diff(ts.left1, ts.right1);
            const int16x8_t bs0 = Row::sum(bs.left0, bs.right0), bs1 = Row::sum(bs.left1, bs.right1);
            const int16x8_t bd0 = Row::diff(bs.left0, bs.right0), bd1 = Row::diff(bs.left1, bs.right1);
            // (x + 2) >> 2 as one rounding shift
            haarStoreBlock(pll, vrshrq_n_s16(vaddq_s16(ts0, bs0), 2), vrshrq_n_s16(vaddq_s16(ts1, bs1), 2));
            haarStoreBlock(phl, vrshrq_n_s16(vaddq_s16(td0, bd0), 2), vrshrq_n_s16(vaddq_s16(td1, bd1), 2));
            haarStoreBlock(plh, vrshrq_n_s16(vsubq_s16(ts0, bs0), 2), vrshrq_n_s16(vsubq_s16(ts1, bs1), 2));
            haarStoreBlock(phh, vrshrq_n_s16(vsubq_s16(td0, bd0), 2), vrshrq_n_s16(vsubq_s16(td1, bd1), 2));
            pll += kHaarBlockElems / 2;
            phl += kHaarBlockElems / 2;
            plh += kHaarBlockElems / 2;
            phh += kHaarBlockElems / 2;
        }
        haarAnalyzeTail(top, bottom, vecElems, wp, ll + o, hl + o, lh + o, hh + o);
    }

    if (2 * r < hp) {  // odd row count: the last row alone
        const typename Row::Sample *top = in + 2 * r * wp;
        const int o = r * wo;
        const int16x8_t zero = vdupq_n_s16(0);
        const typename Row::Sample *t = top;
        int16_t *pll = ll + o, *phl = hl + o, *plh = lh + o, *phh = hh + o;
        for (int k = 0; k < vecSteps; ++k) {
            const auto ts = Row::load(t);
            t += kHaarBlockElems;
            // (a + b + 1) >> 1 and (a - b + 1) >> 1
            haarStoreBlock(pll, vrshrq_n_s16(Row::sum(ts.left0, ts.right0), 1),
                           vrshrq_n_s16(Row::sum(ts.left1, ts.right1), 1));
            haarStoreBlock(phl, vrshrq_n_s16(Row::diff(ts.left0, ts.right0), 1),
                           vrshrq_n_s16(Row::diff(ts.left1, ts.right1), 1));
            haarStoreBlock(plh, zero, zero);
            haarStoreBlock(phh, zero, zero);
            pll += kHaarBlockElems / 2;
            phl += kHaarBlockElems / 2;
            plh += kHaarBlockElems / 2;
            phh += kHaarBlockElems / 2;
        }
        haarAnalyzeTail(top, top, vecElems, wp, ll + o, hl + o, lh + o, hh + o);
    }
}
