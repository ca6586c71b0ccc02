// SPDX-License-Identifier: BSD-2-Clause
// Dividend and divisor pairs for the division tests.
#pragma once

#include <stdint.h>

#include <random>
#include <utility>
#include <vector>

namespace cnrtest {

// The filter's own range (rounded weighted sums up to 414,534,375 + 812,812
// over weight sums up to 1,625,625) and the ends of the 32-bit range.
inline std::vector<std::pair<uint32_t, uint32_t>> divideCases()
{
    std::vector<std::pair<uint32_t, uint32_t>> c = {
        {0, 1}, {1, 1}, {255, 1}, {6600, 64}, {414534375u + 812812u, 1625625u}, {1625624u, 1625625u},
        {UINT32_MAX, 1}, {UINT32_MAX, 2}, {UINT32_MAX, UINT32_MAX}, {UINT32_MAX - 1, UINT32_MAX},
        {0x80000000u, 0x80000000u}, {0x80000000u, 3}, {7, 0x80000001u},
    };
    std::mt19937 rng(13);
    for (int i = 0; i < 4000; ++i) {
        const uint32_t s = rng() % 1625625u + 1;
        c.emplace_back(static_cast<uint32_t>(rng() % 414534376u) + s / 2, s);
        c.emplace_back(static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng() >> (rng() % 32)) | 1u);
    }
    return c;
}

}  // namespace cnrtest
