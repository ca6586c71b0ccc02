// SPDX-License-Identifier: BSD-2-Clause
#include "kernels.h"

#include "moments_op.h"

namespace cnrtune {

// Each run is 16 bytes and yields six values: run 2 starts at byte 32 and writes from out[12].
void chromaRowMomentsRef(const uint8_t *row, int runs, int32_t *out)
{
    for (int b = 0; b < runs; ++b) {
        chromaRunMoments(row + 16 * b, out + 6 * b);
    }
}

// Each run yields three values.
void lumaRowMomentsRef(const uint8_t *row0, const uint8_t *row1, int runs, int32_t *out)
{
    for (int b = 0; b < runs; ++b) {
        lumaRunMoments(row0 + 16 * b, row1 + 16 * b, out + 3 * b);
    }
}

}  // namespace cnrtune
