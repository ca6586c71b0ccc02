// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <stdint.h>

// A reconstructed element as an 8-bit sample, saturated to 0..255.
static inline uint8_t saturateOne(int16_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}
