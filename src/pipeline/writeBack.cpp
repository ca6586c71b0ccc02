#include "common/neon.h"
#include "pipeline/stripe.h"
#include "pipeline/writeBack_op.h"

namespace {
constexpr int kBlockElems = 16;
}

// Saturating narrowing of the reconstruction to 8 bits: 16 elements at a
// time as two saturating narrows of 8 lanes, then one element at a time.
void writeBack(const int16_t *src, uint8_t *dst, int width, int rows)
{
    const int vecElems = width & ~(kBlockElems - 1);
    for (int r = 0; r < rows; ++r) {
        const int16_t *s = src + r * width;
        uint8_t *d = dst + r * width;
        int e = 0;
        for (; e < vecElems; e += kBlockElems) {
            const uint8x8_t lo = vqmovun_s16(vld1q_s16(s + e));  // clamps to 0..255
            const uint8x8_t hi = vqmovun_s16(vld1q_s16(s + e + 8));
            vst1q_u8(d + e, vcombine_u8(lo, hi));
        }
        for (; e < width; ++e) {
            d[e] = saturateOne(s[e]);
        }
    }
}
