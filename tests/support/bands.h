// SPDX-License-Identifier: BSD-2-Clause
// The four analysis bands of one element, read and compared together.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cnr_kernels.h"

namespace cnrtest {

struct Bands {
    int ll, hl, lh, hh;
};

inline Bands bandsAt(const WltLayers *l, int layer, int index)
{
    return {l->ll[layer][index], l->hl[layer][index], l->lh[layer][index], l->hh[layer][index]};
}

inline void expectBands(const Bands &got, const Bands &want, const std::string &where)
{
    EXPECT_EQ(got.ll, want.ll) << where << " ll";
    EXPECT_EQ(got.hl, want.hl) << where << " hl";
    EXPECT_EQ(got.lh, want.lh) << where << " lh";
    EXPECT_EQ(got.hh, want.hh) << where << " hh";
}

}  // namespace cnrtest
