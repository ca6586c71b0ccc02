// SPDX-License-Identifier: BSD-2-Clause
#include "common/neon.h"
#include "pipeline/stripe.h"
#include "pipeline/writeBack_op.h"

namespace {

constexpr int kBlockElems = 16;
constexpr int kPassBlocks = 4;  // vector steps per pass of the unrolled loop
constexpr int kPassElems = kPassBlocks * kBlockElems;

// One vector step: 16 elements as two saturating narrows of 8 lanes.
inline uint8x16_t narrowBlock(const int16_t *s)
{
    const int16x8_t a = vld1q_s16(s);
    const int16x8_t b = vld1q_s16(s + 8);
    return vcombine_u8(vqmovun_s16(a), vqmovun_s16(b));  // clamps to 0..255
}

}  // namespace

// Saturating narrowing of the reconstruction to 8 bits: 16 elements at a
// time, four such steps per loop pass while the row has room for them, then
// one step at a time, then one element at a time. The four results of a pass
// are stored after all four are narrowed, so that they go out as store pairs.
void writeBack(const int16_t *src, uint8_t *dst, int width, int rows)
{
    const int vecElems = width & ~(kBlockElems - 1);
    const int passElems = width & ~(kPassElems - 1);
    for (int r = 0; r < rows; ++r) {
        const int16_t *s = src + r * width;
        uint8_t *d = dst + r * width;
        for (const int16_t *const passEnd = s + passElems; s != passEnd;) {
            const uint8x16_t b0 = narrowBlock(s);
            const uint8x16_t b1 = narrowBlock(s + kBlockElems);
            const uint8x16_t b2 = narrowBlock(s + 2 * kBlockElems);
            const uint8x16_t b3 = narrowBlock(s + 3 * kBlockElems);
            vst1q_u8(d, b0);
            vst1q_u8(d + kBlockElems, b1);
            vst1q_u8(d + 2 * kBlockElems, b2);
            vst1q_u8(d + 3 * kBlockElems, b3);
            s += kPassElems;
            d += kPassElems;
        }
        int e = passElems;
        for (; e < vecElems; e += kBlockElems, s += kBlockElems, d += kBlockElems) {
            vst1q_u8(d, narrowBlock(s));
        }
        for (; e < width; ++e, ++s, ++d) {
            *d = saturateOne(*s);
        }
    }
}
