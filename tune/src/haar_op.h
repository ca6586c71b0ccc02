// SPDX-License-Identifier: BSD-2-Clause
// The first Haar level of one channel's 2x2 block, as the noise estimate
// measures it: the block sum and the detail energy, both in integers.
#pragma once

#include <stdint.h>

namespace cnrtune {

// a b on the upper row, c d on the lower. The sum is at most 1020; each
// detail (a - b + c - d, a + b - c - d, a - b - c + d) lies in -510..510, so
// the energy (their squares summed) is at most 780300.
static inline void haarOne(int a, int b, int c, int d, uint16_t *sum, uint32_t *energy)
{
    const int hl = a - b + c - d, lh = a + b - c - d, hh = a - b - c + d;
    *sum = static_cast<uint16_t>(a + b + c + d);
    *energy = static_cast<uint32_t>(hl * hl + lh * lh + hh * hh);
}

}  // namespace cnrtune

namespace cnrtune {

// The second differences across (dh = l - 2m + r) and down (dv = u - 2m + d)
// at one low-band sample m, and their energy dh^2 + dv^2. For block sums of
// at most 16320 (4^3 * 255, level 4) every partial sum and difference stays
// within int16 (|dh| <= 32640) and the energy within 2^31.
static inline uint32_t secondDiffOne(int l, int m, int r, int u, int d)
{
    const int32_t dh = l - 2 * m + r, dv = u - 2 * m + d;
    return static_cast<uint32_t>(dh * dh + dv * dv);
}

}  // namespace cnrtune
