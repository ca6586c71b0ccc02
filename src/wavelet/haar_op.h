// SPDX-License-Identifier: BSD-2-Clause
// One-element rules of the 2x2 Haar transform, shared by the references and
// the remainder loops of the vector kernels.
#pragma once

#include <stdint.h>

// Analysis of one channel of a 2x2 block: top-left a, top-right b,
// bottom-left c, bottom-right d. >> is arithmetic, so -0.25 rounds to -1.
// A missing column is analysed as b = a, d = c; a missing row as c = a, d = b.
static inline void haarAnalyzeOne(int a, int b, int c, int d, int16_t *ll, int16_t *hl, int16_t *lh, int16_t *hh)
{
    *ll = static_cast<int16_t>((a + b + c + d + 2) >> 2);
    *hl = static_cast<int16_t>((a - b + c - d + 2) >> 2);
    *lh = static_cast<int16_t>((a + b - c - d + 2) >> 2);
    *hh = static_cast<int16_t>((a - b - c + d + 2) >> 2);
}

// The scalar tail of one output row of the analysis, from input element x of
// a row pair on (bottom == top for an odd last row, which is analysed as
// c = a, d = b): 4 elements (one output pixel, both channels) at a time, then
// an odd last pixel with no right neighbour. The four bands point at the
// output row. Always inlined: clang for AArch64 would call it, which the
// cycle models rank slower than the inlined tail, on every core.
template <typename Sample>
__attribute__((always_inline)) static inline void haarAnalyzeTail(const Sample *top, const Sample *bottom, int x, int wp, int16_t *ll, int16_t *hl,
                                   int16_t *lh, int16_t *hh)
{
    for (; x + 4 <= wp; x += 4) {
        for (int ch = 0; ch < 2; ++ch) {
            const int e = x / 2 + ch;
            haarAnalyzeOne(top[x + ch], top[x + 2 + ch], bottom[x + ch], bottom[x + 2 + ch], &ll[e], &hl[e], &lh[e],
                           &hh[e]);
        }
    }
    if (x < wp) {
        for (int ch = 0; ch < 2; ++ch) {
            const int e = x / 2 + ch;
            haarAnalyzeOne(top[x + ch], top[x + ch], bottom[x + ch], bottom[x + ch], &ll[e], &hl[e], &lh[e], &hh[e]);
        }
    }
}

// A synthesis output: the magnitude of its sum, capped at 255.
static inline int16_t haarCapOne(int s)
{
    const int m = s < 0 ? -s : s;
    return static_cast<int16_t>(m < 255 ? m : 255);
}

// Synthesis of one channel of one coarse element into its four finer outputs.
static inline void haarComposeOne(int ll, int hl, int lh, int hh, int16_t *tl, int16_t *tr, int16_t *bl, int16_t *br)
{
    *tl = haarCapOne(ll + hl + lh + hh);
    *tr = haarCapOne(ll - hl + lh - hh);
    *bl = haarCapOne(ll + hl - lh - hh);
    *br = haarCapOne(ll - hl - lh + hh);
}
