// SPDX-License-Identifier: BSD-2-Clause
// Random chroma planes for the frame-level tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <vector>

namespace cnrtest {

// width x rows bytes of 0..255, the same for the same seed.
inline std::vector<uint8_t> randomPlane(int width, int rows, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<uint8_t> plane(static_cast<size_t>(width) * rows);
    for (auto &b : plane) {
        b = static_cast<uint8_t>(d(rng));
    }
    return plane;
}

}  // namespace cnrtest
