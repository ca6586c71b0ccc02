// SPDX-License-Identifier: BSD-2-Clause
// One 8-sample run of the brightness-binned measure: its sum, sum of squares
// and first moment sum of (2x - 7) * v_x, in integers.
#pragma once

#include <stdint.h>

namespace cnrtune {

static inline void runMoments(const int v[8], int32_t *out)
{
    int32_t s = 0, q = 0, m = 0;
    for (int x = 0; x < 8; ++x) {
        s += v[x];
        q += v[x] * v[x];
        m += (2 * x - 7) * v[x];
    }
    out[0] = s;
    out[1] = q;
    out[2] = m;
}

// Both channels of 16 interleaved chroma bytes: channel 0 to out[0..2],
// channel 1 to out[3..5].
static inline void chromaRunMoments(const uint8_t *run, int32_t *out)
{
    for (int c = 0; c < 2; ++c) {
        int v[8];
        for (int x = 0; x < 8; ++x) {
            v[x] = run[2 * x + c];
        }
        runMoments(v, out + 3 * c);
    }
}

// The 2x2 sums of 16 luma bytes of two rows.
static inline void lumaRunMoments(const uint8_t *run0, const uint8_t *run1, int32_t *out)
{
    int v[8];
    for (int x = 0; x < 8; ++x) {
        v[x] = run0[2 * x] + run0[2 * x + 1] + run1[2 * x] + run1[2 * x + 1];
    }
    runMoments(v, out);
}

}  // namespace cnrtune
