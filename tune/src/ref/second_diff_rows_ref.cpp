// SPDX-License-Identifier: BSD-2-Clause
#include "kernels.h"

#include "haar_op.h"

namespace cnrtune {

// Reads mid[-2] to mid[elems + 1], so the middle row needs two valid elements beyond both ends.
void secondDiffRowsRef(const uint16_t *up, const uint16_t *mid, const uint16_t *down, int elems, uint32_t *energy)
{
    for (int e = 0; e < elems; ++e) {
        energy[e] = secondDiffOne(mid[e - 2], mid[e], mid[e + 2], up[e], down[e]);
    }
}

}  // namespace cnrtune
