// SPDX-License-Identifier: BSD-2-Clause
// A tuning record with its own tables, for tests: Gaussian spatial weights
// and Gaussian range weights of the given widths, the same for every layer
// and channel unless changed.
#pragma once

#include <stdint.h>

#include "cnr.h"

namespace cnrtest {

struct OwnedTuning {
    CnrTuning record;
    uint8_t spatial[2][3][25];  // [channel][layer - 2]
    uint8_t range[2][3][64];

    // thresholds for layers 4..1 (both channels); sigmas in pixels and levels
    OwnedTuning(int thr4, int thr3, int thr2, int thr1, double spatialSigma, double rangeSigma);
    OwnedTuning(const OwnedTuning &) = delete;
    OwnedTuning &operator=(const OwnedTuning &) = delete;
    const CnrTuning *get() const { return &record; }
};

}  // namespace cnrtest
