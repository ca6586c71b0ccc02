// SPDX-License-Identifier: BSD-2-Clause
#include "kernels.h"

#include "haar_op.h"

namespace cnrtune {

// Each step turns a 2x2 block of interleaved two-channel pixels into one sum and one energy per
// channel; elems = 8 gives four of each.
void haarRowsRef(const uint8_t *row0, const uint8_t *row1, int elems, uint16_t *sum, uint32_t *energy)
{
    for (int p = 0; 4 * p < elems; ++p) {
        for (int c = 0; c < 2; ++c) {
            const int e = 4 * p + c;
            haarOne(row0[e], row0[e + 2], row1[e], row1[e + 2], &sum[2 * p + c], &energy[2 * p + c]);
        }
    }
}

}  // namespace cnrtune
