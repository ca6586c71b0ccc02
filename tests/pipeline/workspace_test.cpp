// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <vector>

#include "pipeline/workspace.h"
#include "support/faults.h"

namespace {

// Checks the workspace that allocMemory builds for one stripe: layer sizes, the packing of the
// buffers, the failure results and the guard behind the block. A successful call fills a WltLayers
// whose arrays and buffers all lie in a single allocated block, and freeMemory ends the life of
// all of them together. The tests therefore read sizes and pointer distances before freeing, and
// do not free after a failed call. The failure tests open a FaultScope first, so that allocator
// calls and log lines can be inspected.
struct GeometryCase {
    int width, rows;
    std::vector<int> widths, heights;
    long elements;  // -1: not checked
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, LayerSizesAndElementCount)
{
    const GeometryCase &c = GetParam();
    WltLayers layers;
    ASSERT_EQ(allocMemory(c.width, c.rows, &layers), 0);
    for (int k = 0; k < kLayers; ++k) {
        EXPECT_EQ(layers.width[k], c.widths[k]) << "layer " << k;
        EXPECT_EQ(layers.height[k], c.heights[k]) << "layer " << k;
    }
    if (c.elements >= 0) {
        EXPECT_EQ(wltElementCount(layers.width, layers.height), c.elements);
    }
    freeMemory(&layers);
}

// Heights halve and round up: 100, 50, 25, 13, 7. Widths count elements, two to a pixel, and it is
// the pixel count that rounds up: 62 elements are 31 pixels, which become 16 pixels or 32
// elements. A width therefore never drops below 2.
INSTANTIATE_TEST_SUITE_P(
    Stripes, Geometry,
    ::testing::Values(GeometryCase{16, 4, {16, 8, 4, 2, 2}, {4, 2, 1, 1, 1}, 800},
                      GeometryCase{1920, 540, {1920, 960, 480, 240, 120}, {540, 270, 135, 68, 34}, 6929416},
                      GeometryCase{248, 100, {248, 124, 62, 32, 16}, {100, 50, 25, 13, 7}, -1},
                      GeometryCase{8, 1, {8, 4, 2, 2, 2}, {1, 1, 1, 1, 1}, 362}));

TEST(Workspace, BuffersArePackedInLayoutOrder)
{
    WltLayers layers;
    ASSERT_EQ(allocMemory(16, 4, &layers), 0);
    const int16_t *base = layers.mirror[0];
    // Offsets in elements from the first buffer, per layer: mirror, ll, hl, lh, hh.
    const long expected[5][5] = {{0, 192, 256, 320, 384},
                                 {448, 544, 560, 576, 592},
                                 {608, 668, 672, 676, 680},
                                 {684, 734, 736, 738, 740},
                                 {742, 792, 794, 796, 798}};
    // A mirror buffer is 8 elements wider and 4 rows taller than its layer, and a band has the
    // size of the layer. For layer 0 that is 24 * 8 = 192 elements, then four bands of 16 * 4 =
    // 64, so layer 1 starts at 192 + 256 = 448.
    for (int k = 0; k < kLayers; ++k) {
        EXPECT_EQ(layers.mirror[k] - base, expected[k][0]) << "mirror[" << k << "]";
        EXPECT_EQ(layers.ll[k] - base, expected[k][1]) << "ll[" << k << "]";
        EXPECT_EQ(layers.hl[k] - base, expected[k][2]) << "hl[" << k << "]";
        EXPECT_EQ(layers.lh[k] - base, expected[k][3]) << "lh[" << k << "]";
        EXPECT_EQ(layers.hh[k] - base, expected[k][4]) << "hh[" << k << "]";
    }
    // The header opens the block: the mirror array is the block's address,
    // and the buffers follow the header at once.
    const uint8_t *block = reinterpret_cast<const uint8_t *>(layers.mirror);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(base), block + kWltHeaderBytes);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(layers.width), block + offsetof(WltHeader, width));
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(layers.height), block + offsetof(WltHeader, height));
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(layers.ll), block + offsetof(WltHeader, ll));
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(layers.hh), block + offsetof(WltHeader, hh));
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(layers.lh), block + offsetof(WltHeader, lh));
    freeMemory(&layers);
}

TEST(Workspace, FailedAllocationLogsOnceAndReturnsMinusOne)
{
    cnrtest::FaultScope scope;
    cnrtest::armFault(cnrtest::Fault::Malloc, 1);
    WltLayers layers;
    EXPECT_EQ(allocMemory(1920, 540, &layers), -1);
    // The header and all buffers come from one request, so there is no partly built workspace to
    // release on failure.
    EXPECT_EQ(cnrtest::faultCalls(cnrtest::Fault::Malloc), 1);
    EXPECT_EQ(cnrtest::logLines(), std::vector<std::string>{"L #, allocMemory: decomposeLayer: malloc fail.\n"});
}

TEST(Workspace, SizesOutsideTheGeometryFieldsFailAsAnAllocation)
{
    cnrtest::FaultScope scope;
    WltLayers layers;
    EXPECT_EQ(allocMemory(-8, 16, &layers), -1);
    EXPECT_EQ(allocMemory(16, -2, &layers), -1);
    EXPECT_EQ(cnrtest::faultCalls(cnrtest::Fault::Malloc), 0);  // nothing asked of the allocator
    // Each refused call logs one line of its own.
    EXPECT_EQ(cnrtest::logLines().size(), 2u);
}

// The guard tail after every block of the test allocator: a write one byte
// past the workspace fails the test that frees it, in every build.
TEST(Workspace, AWritePastTheBlockIsCaughtWhenItIsFreed)
{
    for (int width : {8, 72, 1928}) {
        WltLayers layers;
        ASSERT_EQ(allocMemory(width, 5, &layers), 0);
        // Elements are int16_t, hence the factor 2.
        const size_t bytes = kWltHeaderBytes + 2 * static_cast<size_t>(wltElementCount(layers.width, layers.height));
        // Kept in a local because the tail is addressed from the start of the block.
        uint8_t *const block = reinterpret_cast<uint8_t *>(layers.mirror);
        // The last element of the last buffer is the block's last.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(layers.hh[4] + layers.width[4] * layers.height[4]), block + bytes);
        block[bytes - 1] = 0;  // inside: fine
        cnrtest::exposeGuard(block);
        // The remainder keeps the write inside the guard tail while the damaged byte can move from
        // one width to another.
        block[bytes + (width % cnrtest::kGuardBytes)] = 0;
        // The macro swallows the expected failure and fails the test if none is raised. The block
        // is released inside it, so no second free follows.
        EXPECT_NONFATAL_FAILURE(freeMemory(&layers), "guard tail overwritten");
    }
    // The counterpart: an untouched tail must not raise a failure.
    WltLayers intact;
    ASSERT_EQ(allocMemory(64, 3, &intact), 0);
    freeMemory(&intact);  // no failure
}

}  // namespace
