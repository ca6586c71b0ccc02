// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pipeline/ref/kernel_table.h"
#include "support/tuning.h"
#include "support/workspace.h"

using cnrtest::Workspace;

namespace {

// Every per-layer kernel of the kernel table against its reference, at each
// layer where the stripe driver calls it, on seeded workspaces of widths over
// every remainder of the vector blocks: a kernel is checked here as soon as it
// has its entry. Buffers hold 0..255, the range that every stage accepts. The
// whole workspace is compared, and so is the 8-bit output of the write-back.
TEST(KernelTable, EveryKernelMatchesItsReference)
{
    std::vector<int> widths;
    for (int w = 8; w <= 136; w += 8) {
        widths.push_back(w);
    }
    widths.push_back(1000);
    const int rows[] = {1, 2, 5, 9};
    const cnrtest::OwnedTuning tuning(20, 15, 10, 6, 1.2, 12.0);
    std::mt19937 rng(2031);
    std::uniform_int_distribution<int> byte(0, 255);
    int checked = 0;
    for (const cnrref::KernelEntry &k : cnrref::kKernelTable) {
        if (!cnrref::runsPerLayer(k)) {
            continue;  // genWeight runs per window: tests/kernels/filter_test.cpp
        }
        for (int width : widths) {
            for (int r : rows) {
                Workspace initial(width, r), ref(width, r), vec(width, r);
                initial.fill(rng, 0, 255);
                std::vector<uint8_t> plane(static_cast<size_t>(width) * r), start(plane.size());
                for (size_t i = 0; i < plane.size(); ++i) {
                    plane[i] = static_cast<uint8_t>(byte(rng));
                    start[i] = static_cast<uint8_t>(byte(rng));
                }
                for (int j = 0; j < k.layerCount; ++j) {
                    const int layer = k.layers[j];
                    ref.copyFrom(initial);
                    vec.copyFrom(initial);
                    std::vector<uint8_t> refOut = start, vecOut = start;
                    const cnrref::KernelCall refCall{plane.data(), tuning.get(), refOut.data(), width, 0, r};
                    const cnrref::KernelCall vecCall{plane.data(), tuning.get(), vecOut.data(), width, 0, r};
                    const std::string where = std::string(k.name) + " W=" + std::to_string(width) +
                                              " R=" + std::to_string(r) + " layer " + std::to_string(layer);
                    ASSERT_EQ(cnrref::runKernelForm(k, false, layer, vec.layers(), vecCall),
                              cnrref::runKernelForm(k, true, layer, ref.layers(), refCall))
                        << where;
                    ASSERT_EQ(vec.diff(ref), "") << where;
                    ASSERT_TRUE(vecOut == refOut) << where;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
