// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/ref/pipeline_ref.h"
#include "pipeline/writeBack_op.h"

// Saturates width * rows elements in one flat loop, as both buffers are packed.
void writeBackRef(const int16_t *src, uint8_t *dst, int width, int rows)
{
    for (int i = 0; i < width * rows; ++i) {
        dst[i] = saturateOne(src[i]);
    }
}
