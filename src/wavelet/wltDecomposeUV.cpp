// SPDX-License-Identifier: BSD-2-Clause
#include <stdint.h>

#include "cnr_kernels.h"
#include "common/neon.h"
#include "wavelet/haar_row.h"

namespace {

// Rows of a 16-bit low band, loaded straight from the band.
struct BandRow {
    using Sample = int16_t;

    static RowSplit<int16x8_t> load(const int16_t *src) { return haarLoadRow(src); }
    static int16x8_t sum(int16x8_t x, int16x8_t y) { return vaddq_s16(x, y); }
    static int16x8_t diff(int16x8_t x, int16x8_t y) { return vsubq_s16(x, y); }
};

}  // namespace

// One level of 2x2 Haar analysis of ll[layer - 1] into the four bands of
// `layer`. Inputs are 0..255, so sums stay within -510..1022, exact in 16-bit
// lanes. Each row pair goes 32 elements (8 output pixels) at a time, then 4
// elements at a time, then the odd last pixel; an odd last row takes the
// single-row formulas (c = a, d = b).
void wltDecomposeUV(int layer, WltLayers *layers)
{
    haarAnalyzeRows<BandRow>(layers->ll[layer - 1], layers->width[layer - 1], layers->height[layer - 1],
                             layers->width[layer], layers->ll[layer], layers->hl[layer], layers->lh[layer],
                             layers->hh[layer]);
}
