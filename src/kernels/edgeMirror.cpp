// SPDX-License-Identifier: BSD-2-Clause
#include <stdint.h>

#include "cnr_kernels.h"
#include "common/neon.h"

namespace {

constexpr int kBlockElems = 8;  // one 128-bit vector of 16-bit elements
// Vector steps per pass of the copy loop. ARMv7 has no immediate offsets on
// vector loads and stores: GCC gives each step of an unrolled pass an address
// of its own to compute, where one step per pass moves both pointers with
// post-increments, so ARMv7 keeps one step per pass.
#if defined(__arm__)
constexpr int kPassBlocks = 1;
#else
constexpr int kPassBlocks = 4;
#endif
constexpr int kPassElems = kPassBlocks * kBlockElems;

// Copies n elements, 8 at a time (kPassBlocks such steps per loop pass while
// there is room for them), then one at a time. The vectors of a pass are all
// loaded before the first is stored, so that they move as load and store
// pairs. Source and destination never overlap: they are different rows.
inline void copyElems(int16_t *dst, const int16_t *src, int n)
{
    int e = 0;
    if (kPassBlocks > 1) {
        for (; e + kPassElems <= n; e += kPassElems) {
            const int16x8_t v0 = vld1q_s16(src + e);
            const int16x8_t v1 = vld1q_s16(src + e + kBlockElems);
            const int16x8_t v2 = vld1q_s16(src + e + 2 * kBlockElems);
            const int16x8_t v3 = vld1q_s16(src + e + 3 * kBlockElems);
            vst1q_s16(dst + e, v0);
            vst1q_s16(dst + e + kBlockElems, v1);
            vst1q_s16(dst + e + 2 * kBlockElems, v2);
            vst1q_s16(dst + e + 3 * kBlockElems, v3);
        }
    }
    for (; e + kBlockElems <= n; e += kBlockElems) {
        vst1q_s16(dst + e, vld1q_s16(src + e));
    }
    for (; e < n; ++e) {
        dst[e] = src[e];
    }
}

}  // namespace

// Copies ll[layer] (h rows of w elements) into mirror[layer] with a mirrored
// border of 2 rows and 2 pixels on every side. Values are moved, never
// computed. Interior rows go 8 elements at a time, then one element at a
// time; border rows are whole-row copies, border columns 8 single moves.
//
// The fills run in order: interior, top rows, bottom rows, then the border
// columns of every row, left before right, each reading what the earlier ones
// wrote. Where the band is too small for its mirror source, the single row or
// pixel is repeated instead: with h = 1, row 0 copies the interior row (its
// mirror source, row 3, is the bottom border); with w = 2, elements 0 and 1
// copy the interior pixel (their source, elements 6 and 7, is the right
// border). Every element of the padded area then holds a copy of the band.
void edgeMirror(int layer, WltLayers *layers)
{
    const int w = layers->width[layer];
    const int h = layers->height[layer];
    const int stride = w + 8;
    const int16_t *const ll = layers->ll[layer];
    int16_t *const mirror = layers->mirror[layer];

    for (int r = 0; r < h; ++r) {
        copyElems(mirror + (r + 2) * stride + 4, ll + r * w, w);
    }

    // Rows -2 and -1 take rows 1 and 0; rows h and h + 1 take rows h - 1 and h - 2.
    const int outerTop = h == 1 ? 2 : 3;
    copyElems(mirror, mirror + outerTop * stride, stride);
    copyElems(mirror + stride, mirror + 2 * stride, stride);
    copyElems(mirror + (h + 2) * stride, mirror + (h + 1) * stride, stride);
    copyElems(mirror + (h + 3) * stride, mirror + h * stride, stride);

    // Pixels -2 and -1 take pixels 1 and 0; pixels P and P + 1 take P - 1 and P - 2.
    const int outerLeft = w == 2 ? 4 : 6;
    for (int r = 0; r < h + 4; ++r) {
        int16_t *const row = mirror + r * stride;
        row[0] = row[outerLeft];
        row[1] = row[outerLeft + 1];
        row[2] = row[4];
        row[3] = row[5];
        row[w + 4] = row[w + 2];
        row[w + 5] = row[w + 3];
        row[w + 6] = row[w];
        row[w + 7] = row[w + 1];
    }
}
