// SPDX-License-Identifier: BSD-2-Clause
// One-element rule of the detail-band thresholding, shared by the reference
// and the remainder loop of the vector kernel.
#pragma once

#include <stdint.h>

// A coefficient below its channel's threshold becomes 0; |v| == t is kept.
// The comparison is made in int, so -32768 has its true magnitude and stays.
static inline int16_t shrinkOne(int16_t v, int t)
{
    return (v < t && v > -t) ? 0 : v;
}
