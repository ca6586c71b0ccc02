// SPDX-License-Identifier: BSD-2-Clause
#include "support/tuning.h"

#include <math.h>

namespace cnrtest {

OwnedTuning::OwnedTuning(int thr4, int thr3, int thr2, int thr1, double spatialSigma, double rangeSigma)
{
    const int thr[4] = {thr4, thr3, thr2, thr1};
    for (int i = 0; i < 4; ++i) {
        record.thr0[i] = static_cast<uint8_t>(thr[i]);
        record.thr1[i] = static_cast<uint8_t>(thr[i]);
    }
    for (int ch = 0; ch < 2; ++ch) {
        for (int k = 0; k < 3; ++k) {
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    // With spatialSigma 1 the centre gets 255 and a direct neighbour 255 *
                    // exp(-0.5), rounded to 155. The index runs row by row, from 0 at (-2, -2)
                    // through 12 at the centre to 24.
                    const double g = exp(-(dx * dx + dy * dy) / (2 * spatialSigma * spatialSigma));
                    spatial[ch][k][5 * (dy + 2) + dx + 2] = static_cast<uint8_t>(lround(255 * g));
                }
            }
            for (int i = 0; i < 64; ++i) {
                const double d = 4 * i + 1.5;
                // The value 4 * i + 1.5 is the mean of the four levels 4i to 4i + 3. Entry 0 is
                // pinned to full weight, 255.
                const double g = i == 0 ? 1.0 : exp(-d * d / (2 * rangeSigma * rangeSigma));
                range[ch][k][i] = static_cast<uint8_t>(lround(255 * g));
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        // The record points into this object's own arrays, so a copied record would still refer to
        // the original's tables.
        record.spatial0[k] = spatial[0][k];
        record.spatial1[k] = spatial[1][k];
        record.range0[k] = range[0][k];
        record.range1[k] = range[1][k];
    }
}

}  // namespace cnrtest
