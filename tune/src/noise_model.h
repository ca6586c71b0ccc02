// SPDX-License-Identifier: BSD-2-Clause
// Made by tune/calibrate_model.py; do not edit.
// kNoiseResponse[level - 1][component]: the robust energy of a pyramid level for one
// noise component of unit std (white, 4x coarser, 8x coarser), block 32, quantile 0.10.
#pragma once

namespace cnrtune {

constexpr double kNoiseResponse[4][3] = {
    {0.701134, 0.045445, 0.009318},
    {0.159487, 0.035057, 0.002378},
    {0.031862, 0.197872, 0.024700},
    {0.003493, 0.074178, 0.094011},
};

// kTextureResponse[level - 1]: the same for image texture of power spectrum 1 / f^2,
// scaled to a finest-level energy of 1.
constexpr double kTextureResponse[4] = {1.000000, 0.531712, 0.384623, 0.179863};

}  // namespace cnrtune
