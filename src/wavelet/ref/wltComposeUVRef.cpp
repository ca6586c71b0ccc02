// SPDX-License-Identifier: BSD-2-Clause
#include "wavelet/haar_op.h"
#include "wavelet/ref/wavelet_ref.h"

// Every coarse element gives its four finer outputs, written top-left,
// top-right, bottom-left, bottom-right; at an odd edge the positions coincide
// and the later output remains.
void wltComposeUVRef(int layer, WltLayers *layers)
{
    const int w = layers->width[layer];
    const int h = layers->height[layer];
    const int wf = layers->width[layer - 1];
    const int hf = layers->height[layer - 1];
    int16_t *out = layers->ll[layer - 1];
    for (int i = 0; i < h; ++i) {
        const int rt = 2 * i;
        const int rb = 2 * i + 1 < hf - 1 ? 2 * i + 1 : hf - 1;
        for (int p = 0; p < w / 2; ++p) {
            for (int ch = 0; ch < 2; ++ch) {
                const int c = i * w + 2 * p + ch;
                const int el = 4 * p + ch;
                const int er = (4 * p + 2 < wf - 2 ? 4 * p + 2 : wf - 2) + ch;
                int16_t tl, tr, bl, br;
                haarComposeOne(layers->ll[layer][c], layers->hl[layer][c], layers->lh[layer][c], layers->hh[layer][c],
                               &tl, &tr, &bl, &br);
                out[rt * wf + el] = tl;
                out[rt * wf + er] = tr;
                out[rb * wf + el] = bl;
                out[rb * wf + er] = br;
            }
        }
    }
}
