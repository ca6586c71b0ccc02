// SPDX-License-Identifier: BSD-2-Clause
#include <stdint.h>

#include "kernels/filter_op.h"
#include "kernels/ref/kernels_ref.h"

// Computes an edge-preserving 5x5 mean: genWeightRef looks up a range weight for each window
// sample, and filterRef multiplies it by the spatial weight and normalises by the weight sum. The
// mirror band must be filled from ll beforehand. Means go to ll while windows are read from the
// mirror, so earlier results don't feed later windows.
void genWeightRef(const int16_t *window, uint8_t **weights, const uint8_t *table, int center)
{
    uint8_t *out = *weights;
    const int c = centreOne(center);
    for (int p = 0; p < kWindowTaps; ++p) {
        out[p] = table[rangeIndexOne(window[p] - c)];
    }
}

// Every element of ll[layer] becomes the weighted mean of its 5x5 window of
// the same channel in mirror[layer]: weight = range weight (by distance from
// the centre sample) times spatial weight (by position).
int filterRef(const CnrTuning *tuning, int layer, WltLayers *layers)
{
    const int w = layers->width[layer];
    const int h = layers->height[layer];
    const int stride = w + 8;
    const int16_t *mirror = layers->mirror[layer];
    int16_t *ll = layers->ll[layer];
    // Valid for layers 2 to 4 only; layer 2 takes entry 0 of the three.
    const uint8_t *spatial[2] = {tuning->spatial0[layer - 2], tuning->spatial1[layer - 2]};
    const uint8_t *range[2] = {tuning->range0[layer - 2], tuning->range1[layer - 2]};

    for (int y = 0; y < h; ++y) {
        for (int e = 0; e < w; e += 2) {
            for (int c = 0; c < 2; ++c) {
                int16_t window[kWindowTaps];
                for (int i = 0; i < kWindowSide; ++i) {
                    for (int j = 0; j < kWindowSide; ++j) {
                        // The mirror's border is 2 rows and 4 elements, so i = j = 2 reads the
                        // copy of ll[y * w + e + c].
                        window[kWindowSide * i + j] = mirror[(y + i) * stride + e + 2 * j + c];
                    }
                }
                uint8_t weights[kWindowTaps];
                uint8_t *out = weights;
                genWeightRef(window, &out, range[c], window[kWindowCentre]);
                uint32_t n = 0;
                uint32_t s = 0;
                for (int p = 0; p < kWindowTaps; ++p) {
                    const uint32_t g = static_cast<uint32_t>(weights[p]) * spatial[c][p];
                    // For samples 0..255, n is at most 25 * 255 * 255 * 255 = 414534375, so it
                    // doesn't wrap.
                    n += weightedSampleOne(window[p], g);
                    s += g;
                }
                ll[y * w + e + c] = weightedMeanOne(n, s, window[kWindowCentre]);
            }
        }
    }
    return 0;
}
