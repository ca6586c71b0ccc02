// SPDX-License-Identifier: BSD-2-Clause
// The scalar analysis of one layer, shared by both analysis references: the
// first layer reads the chroma bytes, the others the 16-bit low band above.
#pragma once

#include "cnr_kernels.h"
#include "wavelet/haar_op.h"

// Every output pixel from its 2x2 block of `in`, a band of width[layer - 1]
// elements by height[layer - 1] rows, extended by a copy of its last pixel
// column and its last row.
template <typename T>
void haarAnalyzeRef(const T *in, int layer, WltLayers *layers)
{
    const int wp = layers->width[layer - 1];
    const int hp = layers->height[layer - 1];
    const int wo = layers->width[layer];
    const int pixels = wp / 2;
    if (hp <= 0 || pixels <= 0) {
        return;
    }
    for (int r = 0; r < (hp + 1) / 2; ++r) {
        const int top = 2 * r;
        const int bottom = 2 * r + 1 < hp ? 2 * r + 1 : top;
        for (int p = 0; p < (pixels + 1) / 2; ++p) {
            const int left = 2 * p;
            const int right = 2 * p + 1 < pixels ? 2 * p + 1 : left;
            for (int ch = 0; ch < 2; ++ch) {
                const int a = in[top * wp + 2 * left + ch];
                const int b = in[top * wp + 2 * right + ch];
                const int c = in[bottom * wp + 2 * left + ch];
                const int d = in[bottom * wp + 2 * right + ch];
                const int o = r * wo + 2 * p + ch;
                haarAnalyzeOne(a, b, c, d, &layers->ll[layer][o], &layers->hl[layer][o], &layers->lh[layer][o],
                               &layers->hh[layer][o]);
            }
        }
    }
}
