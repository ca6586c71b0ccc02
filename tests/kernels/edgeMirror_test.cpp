// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernels/ref/kernels_ref.h"
#include "pipeline/ref/kernel_table.h"
#include "support/workspace.h"

using cnrtest::Workspace;

namespace {

using Mirror = cnrref::LayerKernel;
// The kernel's reference and vector forms, from the kernel table.
using Kernel = cnrref::NamedForm<Mirror>;
const auto kKernels = cnrref::bothForms<Mirror>("edgeMirror");
const Kernel &kReference = kKernels[0];
const Kernel &kVector = kKernels[1];

// Source index of padded index i (-2 .. n + 1) under the mirror rule: the edge
// is repeated and the next one inward follows it (-1 -> 0, -2 -> 1, n -> n - 1,
// n + 1 -> n - 2). With n = 1 there is no next one inward: the single row or
// pixel is repeated.
int mirrorSource(int i, int n)
{
    if (i < 0) {
        i = -1 - i;
    }
    if (i >= n) {
        i = 2 * n - 1 - i;
    }
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// What padded element (row, elem) of a w x h band must hold.
int16_t expected(const int16_t *ll, int w, int h, int row, int elem)
{
    const int r = mirrorSource(row - 2, h);
    const int p = mirrorSource(elem / 2 - 2, w / 2);
    return ll[r * w + 2 * p + elem % 2];
}

// Empty when every element of mirror[layer] follows the rule.
std::string checkRule(Workspace &ws, int layer)
{
    const WltLayers *l = ws.layers();
    const int w = ws.width(layer);
    const int h = ws.height(layer);
    for (int row = 0; row < h + 4; ++row) {
        for (int elem = 0; elem < w + 8; ++elem) {
            const int16_t want = expected(l->ll[layer], w, h, row, elem);
            const int16_t got = l->mirror[layer][row * (w + 8) + elem];
            if (got != want) {
                return "row " + std::to_string(row) + " elem " + std::to_string(elem) + ": " + std::to_string(got) +
                       " vs " + std::to_string(want);
            }
        }
    }
    return {};
}

TEST(EdgeMirror, TwoByTwoPixelBand)
{
    // Rows 0, 3, 4 read d c c d d c and rows 1, 2, 5 read b a a b b a.
    const char *kRows[] = {"dccddc", "baabba", "baabba", "dccddc", "dccddc", "baabba"};
    auto value = [](char pixel, int ch) { return static_cast<int16_t>(10 * (pixel - 'a' + 1) + ch); };
    for (const Kernel &kernel : kKernels) {
        Workspace ws(16, 8);
        ASSERT_EQ(ws.width(2), 4);
        ASSERT_EQ(ws.height(2), 2);
        std::mt19937 rng(1);
        ws.fill(rng, -32768, 32767);
        int16_t *ll = ws.layers()->ll[2];
        const char *band = "abcd";
        for (int i = 0; i < 8; ++i) {
            ll[i] = value(band[i / 2], i % 2);
        }
        kernel.run(2, ws.layers());
        const int16_t *m = ws.layers()->mirror[2];
        for (int row = 0; row < 6; ++row) {
            for (int elem = 0; elem < 12; ++elem) {
                EXPECT_EQ(m[row * 12 + elem], value(kRows[row][elem / 2], elem % 2))
                    << kernel.name << " row " << row << " elem " << elem;
            }
        }
    }
}

TEST(EdgeMirror, ChannelsArePaddedIndependently)
{
    // Channel 0 10, 20, 30 pads to 20, 10, 10, 20, 30, 30, 20; channel 1 7, 8, 9 to 8, 7, 7, 8, 9, 9, 8.
    const int16_t kPadded0[] = {20, 10, 10, 20, 30, 30, 20};
    const int16_t kPadded1[] = {8, 7, 7, 8, 9, 9, 8};
    for (const Kernel &kernel : kKernels) {
        Workspace ws(24, 8);
        ASSERT_EQ(ws.width(2), 6);
        std::mt19937 rng(2);
        ws.fill(rng, -32768, 32767);
        int16_t *ll = ws.layers()->ll[2];
        for (int r = 0; r < ws.height(2); ++r) {
            const int16_t row[] = {10, 7, 20, 8, 30, 9};
            for (int e = 0; e < 6; ++e) {
                ll[r * 6 + e] = row[e];
            }
        }
        kernel.run(2, ws.layers());
        const int16_t *m = ws.layers()->mirror[2];
        for (int row = 0; row < ws.height(2) + 4; ++row) {
            for (int p = 0; p < 7; ++p) {
                EXPECT_EQ(m[row * 14 + 2 * p], kPadded0[p]) << kernel.name << " row " << row << " pixel " << p;
                EXPECT_EQ(m[row * 14 + 2 * p + 1], kPadded1[p]) << kernel.name << " row " << row << " pixel " << p;
            }
        }
    }
}

// Every padded element against the mirror rule, over widths that leave every
// remainder of the 8-element copy (w = 10 among them), bands of one row and
// rows of one pixel included. The destination holds garbage first.
TEST(EdgeMirror, FollowsTheMirrorRuleEverywhere)
{
    struct Size {
        int width, rows;
    } sizes[] = {{8, 1}, {8, 16}, {16, 8}, {40, 4}, {40, 8}, {40, 9}, {56, 12}, {64, 4}, {100, 30}, {264, 21}};
    std::mt19937 rng(3);
    for (const Size &s : sizes) {
        for (int layer = 1; layer <= 4; ++layer) {
            for (const Kernel &kernel : kKernels) {
                Workspace ws(s.width, s.rows);
                ws.fill(rng, -32768, 32767);
                kernel.run(layer, ws.layers());
                const std::string where = std::string(kernel.name) + " W=" + std::to_string(s.width) + " R=" +
                                          std::to_string(s.rows) + " layer " + std::to_string(layer);
                ASSERT_EQ(checkRule(ws, layer), "") << where;
                const int w = ws.width(layer);
                const int h = ws.height(layer);
                if (h >= 2 && w >= 4) {
                    // The outer corners: ll row 1 pixel 1, and ll row h - 2 pixel P - 2.
                    const int16_t *ll = ws.layers()->ll[layer];
                    const int16_t *m = ws.layers()->mirror[layer];
                    EXPECT_EQ(m[0], ll[w + 2]) << where;
                    EXPECT_EQ(m[1], ll[w + 3]) << where;
                    EXPECT_EQ(m[(h + 3) * (w + 8) + w + 6], ll[(h - 2) * w + w - 4]) << where;
                    EXPECT_EQ(m[(h + 3) * (w + 8) + w + 7], ll[(h - 2) * w + w - 3]) << where;
                }
            }
        }
    }
}

// A band of one row and rows of one pixel: the single row or pixel fills the
// whole padded area, and nothing of the buffer's earlier contents remains.
TEST(EdgeMirror, SingleRowOrPixelIsRepeatedWithoutStaleElements)
{
    struct Case {
        int width, rows, layer, w, h;
    } cases[] = {
        {64, 4, 2, 16, 1},  // one row
        {40, 2, 1, 20, 1},
        {8, 16, 2, 2, 4},   // one pixel per row
        {32, 40, 4, 2, 3},
        {8, 1, 2, 2, 1},    // both
        {8, 1, 4, 2, 1},
    };
    for (const Case &c : cases) {
        for (const Kernel &kernel : kKernels) {
            Workspace first(c.width, c.rows), second(c.width, c.rows);
            ASSERT_EQ(first.width(c.layer), c.w);
            ASSERT_EQ(first.height(c.layer), c.h);
            std::mt19937 rng(static_cast<unsigned>(c.width * 100 + c.rows));
            first.fill(rng, -32768, 32767);
            second.fill(rng, -32768, 32767);
            for (int i = 0; i < c.w * c.h; ++i) {
                second.layers()->ll[c.layer][i] = first.layers()->ll[c.layer][i];
            }
            kernel.run(c.layer, first.layers());
            kernel.run(c.layer, second.layers());
            const std::string where = std::string(kernel.name) + " w=" + std::to_string(c.w) + " h=" +
                                      std::to_string(c.h);
            const int stride = c.w + 8;
            const int16_t *m = first.layers()->mirror[c.layer];
            const int16_t *ll = first.layers()->ll[c.layer];
            for (int row = 0; row < c.h + 4; ++row) {
                const int r = c.h == 1 ? 0 : mirrorSource(row - 2, c.h);
                for (int elem = 0; elem < stride; ++elem) {
                    const int p = c.w == 2 ? 0 : mirrorSource(elem / 2 - 2, c.w / 2);
                    ASSERT_EQ(m[row * stride + elem], ll[r * c.w + 2 * p + elem % 2])
                        << where << " row " << row << " elem " << elem;
                    // Different garbage before, the same padded copy after.
                    ASSERT_EQ(second.layers()->mirror[c.layer][row * stride + elem], m[row * stride + elem])
                        << where << " row " << row << " elem " << elem;
                }
            }
        }
    }
}

TEST(EdgeMirror, EmptyBandWritesOnlyItsFourRows)
{
    std::mt19937 rng(5);
    for (const Kernel &kernel : kKernels) {
        for (int layer = 1; layer <= 4; ++layer) {
            Workspace initial(16, 0), ws(16, 0);
            initial.fill(rng, -32768, 32767);
            ws.copyFrom(initial);
            kernel.run(layer, ws.layers());
            EXPECT_EQ(cnrtest::diffOutside(initial, ws, {"mirror[" + std::to_string(layer) + "]"}), "")
                << kernel.name << " layer " << layer;
        }
    }
}

// The vector kernel against the reference on random bands, whole workspaces
// compared; only mirror[layer] may change.
TEST(EdgeMirror, MatchesReferenceOnRandomBands)
{
    std::vector<int> widths = {2, 6, 30, 62, 94, 1000};
    for (int w = 8; w <= 272; w += 8) {
        widths.push_back(w);
    }
    const int rows[] = {0, 1, 2, 3, 4, 5, 8, 9, 17, 33};
    std::mt19937 rng(6060);
    for (int width : widths) {
        for (int r : rows) {
            Workspace initial(width, r), ref(width, r), vec(width, r);
            initial.fill(rng, -32768, 32767);
            for (int layer = 1; layer <= 4; ++layer) {
                ref.copyFrom(initial);
                vec.copyFrom(initial);
                kReference.run(layer, ref.layers());
                kVector.run(layer, vec.layers());
                const std::string where =
                    "W=" + std::to_string(width) + " R=" + std::to_string(r) + " layer " + std::to_string(layer);
                ASSERT_EQ(vec.diff(ref), "") << where;
                ASSERT_EQ(cnrtest::diffOutside(initial, vec, {"mirror[" + std::to_string(layer) + "]"}), "") << where;
            }
        }
    }
}

}  // namespace
