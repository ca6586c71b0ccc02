#include <stdint.h>

#include "cnr.h"
#include "common/neon.h"
#include "wavelet/haar_row.h"

namespace {

// Rows of a 16-bit low band, loaded straight from the band.
struct BandRow {
    using Sample = int16_t;

    // Two four-way de-interleaving loads: elements 4m + j of the first 16 go
    // to lane m of val[j], those of the next 16 to lane m + 4.
    static RowSplit<int16x8_t> load(const int16_t *src)
    {
        const int16x4x4_t lo = vld4_s16(src);
        const int16x4x4_t hi = vld4_s16(src + 16);
        return {vcombine_s16(lo.val[0], hi.val[0]), vcombine_s16(lo.val[1], hi.val[1]),
                vcombine_s16(lo.val[2], hi.val[2]), vcombine_s16(lo.val[3], hi.val[3])};
    }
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
