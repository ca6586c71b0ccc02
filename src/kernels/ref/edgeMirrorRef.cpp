// SPDX-License-Identifier: BSD-2-Clause
#include "kernels/ref/kernels_ref.h"

// The fill order, element by element: interior, top rows, bottom rows, border
// columns of every row (left, then right). A band of one row repeats it into
// row 0, and rows of one pixel repeat it into elements 0 and 1, where the
// mirror source would be a border not yet filled.
void edgeMirrorRef(int layer, WltLayers *layers)
{
    const int w = layers->width[layer];
    const int h = layers->height[layer];
    const int stride = w + 8;
    const int16_t *ll = layers->ll[layer];
    int16_t *m = layers->mirror[layer];

    for (int r = 0; r < h; ++r) {
        for (int e = 0; e < w; ++e) {
            m[(r + 2) * stride + e + 4] = ll[r * w + e];
        }
    }
    const int outerTop = h == 1 ? 2 : 3;
    for (int e = 0; e < stride; ++e) {
        m[0 * stride + e] = m[outerTop * stride + e];
    }
    for (int e = 0; e < stride; ++e) {
        m[1 * stride + e] = m[2 * stride + e];
    }
    for (int e = 0; e < stride; ++e) {
        m[(h + 2) * stride + e] = m[(h + 1) * stride + e];
    }
    for (int e = 0; e < stride; ++e) {
        m[(h + 3) * stride + e] = m[h * stride + e];
    }
    const int outerLeft = w == 2 ? 4 : 6;
    for (int r = 0; r < h + 4; ++r) {
        int16_t *row = m + r * stride;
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
