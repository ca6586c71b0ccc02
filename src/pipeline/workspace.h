// SPDX-License-Identifier: BSD-2-Clause
// The workspace of one stripe: one heap block holding the header that the
// WltLayers descriptor points into, then the 25 band buffers of layers 0 to 4.
// Of layer 0 the stages use only ll[0], the reconstruction; the stripe driver
// stages the row pairs of a padded plane in mirror[0].
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cnr_kernels.h"

constexpr int kLayers = 5;

// The block's header. The buffers follow it at once, with no padding: the
// header's size is the offset just past `height`.
struct WltHeader {
    int16_t *mirror[kLayers];
    int16_t *ll[kLayers];
    int16_t *hl[kLayers];
    int16_t *lh[kLayers];
    int16_t *hh[kLayers];
    int16_t width[kLayers];
    int16_t height[kLayers];
};

constexpr size_t kWltHeaderBytes = offsetof(WltHeader, height) + sizeof(int16_t) * kLayers;

// Layer geometry of a stripe of `width` bytes and `rows` rows: element
// counts per row and rows of layers 0 to 4.
void wltGeometry(int width, int rows, int16_t widths[kLayers], int16_t heights[kLayers]);

// Elements of all 25 buffers for the given geometry (-1 when any size is
// negative: the 16-bit geometry fields then hold a width or row count that
// did not fit them).
int64_t wltElementCount(const int16_t widths[kLayers], const int16_t heights[kLayers]);

// Allocates the block of a stripe, lays out its buffers and fills `layers`.
// 0, or -1 (logged) when the block could not be allocated; the buffers are not
// cleared. The block is released with freeMemory.
int allocMemory(int width, int rows, WltLayers *layers);

// Frees the block that allocMemory set up for `layers`.
void freeMemory(WltLayers *layers);
