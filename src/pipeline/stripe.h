// SPDX-License-Identifier: BSD-2-Clause
// The stripe driver's internals: the source of a stripe's input rows and the
// 8-bit write-back of its reconstruction.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cnr.h"

// Input rows of a frame that another stripe may overwrite before this one
// has read them: frame rows [first, first + count) of the plane, copied to
// `rows` (packed: row stride equal to the frame's width) before any stripe ran.
struct StripeSource {
    const uint8_t *first;  // address of the first copied row in the plane
    const uint8_t *rows;   // the copy
    int count;             // rows copied, even
};

// cnr_function for stripe `part` of a frame of `stripes` stripes whose rows
// of `width` bytes lie `stride` (>= width) bytes apart in the plane, with the
// first-layer analysis reading the rows that `source` names (may be null)
// from their copy.
int denoiseStripe(uint8_t *plane, int width, int rows, size_t stride, const CnrTuning *tuning, int16_t part,
                  int stripes, const StripeSource *source);

// Saturates `rows` rows of `width` 16-bit elements to 0..255 into dst
// (the same row stride for both).
void writeBack(const int16_t *src, uint8_t *dst, int width, int rows);
