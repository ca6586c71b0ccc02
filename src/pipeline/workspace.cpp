// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/workspace.h"

#include <stdint.h>
#include <stdlib.h>

#include "platform/platform.h"

void wltGeometry(int width, int rows, int16_t widths[kLayers], int16_t heights[kLayers])
{
    widths[0] = static_cast<int16_t>(width);
    heights[0] = static_cast<int16_t>(rows);
    for (int k = 1; k < kLayers; ++k) {
        // Half the pixels, rounded up; a width counts two elements per pixel.
        widths[k] = static_cast<int16_t>(((widths[k - 1] >> 1) + 1) & ~1);
        heights[k] = static_cast<int16_t>((heights[k - 1] + 1) >> 1);
    }
}

int64_t wltElementCount(const int16_t widths[kLayers], const int16_t heights[kLayers])
{
    int64_t total = 0;
    for (int k = 0; k < kLayers; ++k) {
        const int64_t w = widths[k];
        const int64_t h = heights[k];
        if (w < 0 || h < 0) {
            return -1;
        }
        total += (w + 8) * (h + 4) + 4 * w * h;
    }
    return total;
}

int allocMemory(int width, int rows, WltLayers *layers)
{
    int16_t widths[kLayers];
    int16_t heights[kLayers];
    wltGeometry(width, rows, widths, heights);

    // Negative sizes (a width or row count that does not fit the 16-bit
    // geometry fields), or a block larger than the allocator can address,
    // are reported as a failed allocation.
    const int64_t elements = wltElementCount(widths, heights);
    const uint64_t bytes = kWltHeaderBytes + 2 * static_cast<uint64_t>(elements < 0 ? 0 : elements);
    const bool addressable = elements >= 0 && bytes <= SIZE_MAX;
    void *block = addressable ? cnrMalloc(static_cast<size_t>(bytes)) : nullptr;
    if (block == nullptr) {
        CNR_LOG("decomposeLayer: malloc fail.\n");
        return -1;
    }

    WltHeader *header = static_cast<WltHeader *>(block);
    int16_t *next = reinterpret_cast<int16_t *>(static_cast<uint8_t *>(block) + kWltHeaderBytes);
    for (int k = 0; k < kLayers; ++k) {
        const int w = widths[k];
        const int h = heights[k];
        header->mirror[k] = next;
        next += (w + 8) * (h + 4);
        header->ll[k] = next;
        next += w * h;
        header->hl[k] = next;
        next += w * h;
        header->lh[k] = next;
        next += w * h;
        header->hh[k] = next;
        next += w * h;
        header->width[k] = widths[k];
        header->height[k] = heights[k];
    }

    layers->ll = header->ll;
    layers->mirror = header->mirror;
    layers->hl = header->hl;
    layers->hh = header->hh;
    layers->lh = header->lh;
    layers->width = header->width;
    layers->height = header->height;
    return 0;
}

void freeMemory(WltLayers *layers)
{
    // The mirror array opens the header, so it is the block's address.
    cnrFree(layers->mirror);
}
