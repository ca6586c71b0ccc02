// SPDX-License-Identifier: BSD-2-Clause
// One-element rules of the bilateral low-band filter, shared by the
// references and the scalar parts of the vector kernels.
#pragma once

#include <stdint.h>

// The window of one channel: 5 rows of 5 samples in raster order, position 12
// the centre. Each row is stored with an 8-sample store, so a window buffer
// holds 3 more slots that receive the last row's spill.
constexpr int kWindowSide = 5;
constexpr int kWindowTaps = kWindowSide * kWindowSide;
constexpr int kWindowCentre = kWindowTaps / 2;
constexpr int kWindowSlots = kWindowTaps + 3;

// Highest range table entry: samples of 0..255 differ by at most 255, which
// is index 63. A larger difference takes this last entry, so no lookup leaves
// the 64 entries every range table holds.
constexpr int kRangeLast = 63;

// The centre of a range lookup is a sample value, taken at 16 bits with
// saturation (the vector step computes its differences in 16-bit lanes).
static inline int centreOne(int center)
{
    return center < INT16_MIN ? INT16_MIN : (center > INT16_MAX ? INT16_MAX : center);
}

// Range table index of a difference d between a sample and the centre: |d|
// divided by 4, rounded down, capped at the last entry.
static inline int rangeIndexOne(int d)
{
    const int index = (d < 0 ? -d : d) >> 2;
    return index < kRangeLast ? index : kRangeLast;
}

// How one sample enters the weighted sum: its 16 bits read as unsigned (0..255
// stays itself) times its combined weight, wrapping at 32 bits like the sum.
static inline uint32_t weightedSampleOne(int16_t v, uint32_t weight)
{
    return static_cast<uint32_t>(static_cast<uint16_t>(v)) * weight;
}

// The weighted mean of a window from its weighted sum n and weight sum s,
// rounded to nearest with halves upward. A window whose weights are all 0
// (a zero centre product in the caller's tables) keeps its centre sample.
static inline int16_t weightedMeanOne(uint32_t n, uint32_t s, int16_t centre)
{
    if (s == 0) {
        return centre;
    }
    return static_cast<int16_t>((n + s / 2) / s);
}
