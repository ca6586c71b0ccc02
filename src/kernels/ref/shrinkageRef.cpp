// SPDX-License-Identifier: BSD-2-Clause
#include "kernels/ref/kernels_ref.h"
#include "kernels/shrinkage_op.h"

// Every element of the three detail bands against its channel's threshold:
// even elements thr0, odd elements thr1.
void shrinkageRef(int layer, int thr0, int thr1, WltLayers *layers)
{
    const int w = layers->width[layer];
    const int h = layers->height[layer];
    if (h <= 0) {
        return;
    }
    int16_t *const bands[] = {layers->hl[layer], layers->lh[layer], layers->hh[layer]};
    for (int16_t *band : bands) {
        for (int i = 0; i < h; ++i) {
            for (int e = 0; e < w; ++e) {
                band[i * w + e] = shrinkOne(band[i * w + e], e % 2 == 0 ? thr0 : thr1);
            }
        }
    }
}
