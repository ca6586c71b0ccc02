// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "pipeline/ref/kernel_table.h"
#include "support/bands.h"
#include "support/workspace.h"
#include "wavelet/ref/wavelet_ref.h"

using cnrtest::Bands;
using cnrtest::bandsAt;
using cnrtest::expectBands;
using cnrtest::Workspace;

namespace {

using Analysis = cnrref::LayerKernel;
// The kernel's reference and vector forms, from the kernel table.
using Kernel = cnrref::NamedForm<Analysis>;
const auto kKernels = cnrref::bothForms<Analysis>("wltDecomposeUV");
const Kernel &kReference = kKernels[0];
const Kernel &kVector = kKernels[1];

struct BlockCase {
    std::array<int, 4> abcd;
    Bands bands;
};

// Worked blocks as 16-bit elements: the shift rounds towards minus infinity.
const BlockCase kBlocks[] = {
    {{0, 3, 0, 0}, {1, -1, 1, -1}},
    {{255, 0, 0, 255}, {128, 0, 0, 128}},
    {{0, 255, 0, 255}, {128, -127, 0, 0}},
    {{10, 30, 11, 31}, {21, -10, 0, 0}},
};

TEST(WltDecomposeUV, WorkedBlocksOverVectorAndTailWidths)
{
    // Wp = 64 is two vector steps, 96 three, 100 three and one 4-element step;
    // 8 is 4-element steps only.
    const int n = sizeof kBlocks / sizeof kBlocks[0];
    for (const Kernel &kernel : kKernels) {
        for (int wp : {8, 64, 96, 100}) {
            for (int i = 0; i < n; ++i) {
                // Channel 0 holds one worked block, channel 1 the next one.
                const BlockCase &c0 = kBlocks[i];
                const BlockCase &c1 = kBlocks[(i + 1) % n];
                Workspace ws(2 * wp, 4);
                ASSERT_EQ(ws.width(1), wp);
                ASSERT_EQ(ws.height(1), 2);
                int16_t *in = ws.layers()->ll[1];
                for (int x = 0; x < wp; x += 4) {
                    for (int ch = 0; ch < 2; ++ch) {
                        const std::array<int, 4> &v = ch == 0 ? c0.abcd : c1.abcd;
                        in[x + ch] = static_cast<int16_t>(v[0]);
                        in[x + 2 + ch] = static_cast<int16_t>(v[1]);
                        in[wp + x + ch] = static_cast<int16_t>(v[2]);
                        in[wp + x + 2 + ch] = static_cast<int16_t>(v[3]);
                    }
                }
                kernel.run(2, ws.layers());
                for (int e = 0; e < wp / 2; e += 2) {
                    const std::string where = std::string(kernel.name) + " Wp=" + std::to_string(wp) + " block " +
                                              std::to_string(i) + " elem " + std::to_string(e);
                    expectBands(bandsAt(ws.layers(), 2, e), c0.bands, where);
                    expectBands(bandsAt(ws.layers(), 2, e + 1), c1.bands, where);
                }
            }
        }
    }
}

// Checks the edge rules of `layer` against its input, written out here:
// the last pixel of an odd pixel count, the last row of an odd row count and
// the corner.
void expectEdgeRules(Workspace &ws, int layer, const std::string &where)
{
    WltLayers *l = ws.layers();
    const int wp = ws.width(layer - 1);
    const int hp = ws.height(layer - 1);
    const int wo = ws.width(layer);
    const int pixels = wp / 2;
    const int16_t *in = l->ll[layer - 1];
    auto at = [&](int row, int pixel, int ch) { return static_cast<int>(in[row * wp + 2 * pixel + ch]); };
    for (int ch = 0; ch < 2; ++ch) {
        const std::string w = where + " ch " + std::to_string(ch);
        if (pixels % 2 == 1) {
            const int p = pixels / 2;  // the last output pixel, from input pixel 2p alone
            for (int r = 0; r < hp / 2; ++r) {
                const int a = at(2 * r, 2 * p, ch), c = at(2 * r + 1, 2 * p, ch);
                expectBands(bandsAt(l, layer, r * wo + 2 * p + ch), {(a + c + 1) >> 1, 0, (a - c + 1) >> 1, 0},
                            w + " odd pixel, row " + std::to_string(r));
            }
        }
        if (hp % 2 == 1) {
            const int r = hp / 2;  // the last output row, from input row 2r alone
            for (int p = 0; p < pixels / 2; ++p) {
                const int a = at(2 * r, 2 * p, ch), b = at(2 * r, 2 * p + 1, ch);
                expectBands(bandsAt(l, layer, r * wo + 2 * p + ch), {(a + b + 1) >> 1, (a - b + 1) >> 1, 0, 0},
                            w + " odd row, pixel " + std::to_string(p));
            }
            if (pixels % 2 == 1) {
                const int p = pixels / 2;
                expectBands(bandsAt(l, layer, r * wo + 2 * p + ch), {at(2 * r, 2 * p, ch), 0, 0, 0}, w + " corner");
            }
        }
    }
}

TEST(WltDecomposeUV, OddPixelAndRowRules)
{
    struct Case {
        const char *name;
        int width, rows, layer;
        int wp, hp, wo, ho;  // expected input and output sizes of the layer
    } cases[] = {
        // 125 input pixels give 63 output pixels, 63 give 32.
        {"1000-byte stripe, layer 3", 1000, 20, 3, 250, 5, 126, 3},
        {"1000-byte stripe, layer 4", 1000, 20, 4, 126, 3, 64, 2},
        // Output row 67 comes from input row 134 alone.
        {"135 input rows, layer 2", 72, 270, 2, 36, 135, 18, 68},
        // Wp = 2, Hp = 1: ll receives both samples unchanged, the details zeros.
        {"one pixel in one row", 8, 1, 3, 2, 1, 2, 1},
        {"three pixels in three rows", 24, 12, 3, 6, 3, 4, 2},
    };
    std::mt19937 rng(1000);
    for (const Case &c : cases) {
        for (const Kernel &kernel : kKernels) {
            Workspace ws(c.width, c.rows);
            ASSERT_EQ(ws.width(c.layer - 1), c.wp) << c.name;
            ASSERT_EQ(ws.height(c.layer - 1), c.hp) << c.name;
            ASSERT_EQ(ws.width(c.layer), c.wo) << c.name;
            ASSERT_EQ(ws.height(c.layer), c.ho) << c.name;
            ws.fill(rng, -32768, 32767);
            ws.fillBand(ws.layers()->ll[c.layer - 1], c.layer - 1, rng, 0, 255);
            kernel.run(c.layer, ws.layers());
            expectEdgeRules(ws, c.layer, std::string(kernel.name) + " " + c.name);
        }
    }
}

TEST(WltDecomposeUV, ConstantPlaneStaysConstantThroughEveryLayer)
{
    // 1000 x 135: odd row counts in layers 0 and 3, odd pixel counts in layers 2 and 3.
    const int width = 1000, rows = 135;
    for (const Kernel &kernel : kKernels) {
        for (int v : {0, 1, 128, 255}) {
            std::vector<uint8_t> plane(width * rows);
            for (int i = 0; i < width * rows; i += 2) {
                plane[i] = static_cast<uint8_t>(v);
                plane[i + 1] = static_cast<uint8_t>(255 - v);
            }
            Workspace ws(width, rows);
            std::mt19937 rng(static_cast<unsigned>(v));
            ws.fill(rng, -32768, 32767);
            wltDecomposeUVFirst(plane.data(), 1, ws.layers());
            for (int layer = 2; layer <= 4; ++layer) {
                kernel.run(layer, ws.layers());
            }
            WltLayers *l = ws.layers();
            for (int layer = 1; layer <= 4; ++layer) {
                const int n = ws.width(layer) * ws.height(layer);
                int wrong = 0;
                for (int i = 0; i < n; ++i) {
                    const int want = i % 2 == 0 ? v : 255 - v;
                    wrong += l->ll[layer][i] != want;
                    wrong += l->hl[layer][i] != 0;
                    wrong += l->lh[layer][i] != 0;
                    wrong += l->hh[layer][i] != 0;
                }
                EXPECT_EQ(wrong, 0) << kernel.name << " v=" << v << " layer " << layer;
            }
        }
    }
}

// The vector kernel against the reference at layers 2 to 4 of random stripes:
// layer-2 inputs of every even width from 2 to 136 elements (every remainder
// of the 32-element block), odd pixel and row counts below them. Inputs are
// low bands (0..255), sometimes wider values that 16-bit lanes still hold
// exactly. Whole workspaces are compared, and only the four bands of the layer
// may change.
TEST(WltDecomposeUV, MatchesReferenceOnRandomBands)
{
    std::vector<int> widths;
    for (int w = 4; w <= 272; w += 4) {
        widths.push_back(w);
    }
    for (int w : {1000, 1928}) {
        widths.push_back(w);
    }
    const int rows[] = {0, 1, 2, 3, 5, 6, 9, 13, 34};
    std::mt19937 rng(20260101);
    for (int width : widths) {
        for (int r : rows) {
            Workspace initial(width, r), ref(width, r), vec(width, r);
            for (int layer = 2; layer <= 4; ++layer) {
                initial.fill(rng, -32768, 32767);
                const bool wide = (rng() & 3) == 0;
                initial.fillBand(initial.layers()->ll[layer - 1], layer - 1, rng, wide ? -8000 : 0,
                                 wide ? 8000 : 255);
                ref.copyFrom(initial);
                vec.copyFrom(initial);
                kReference.run(layer, ref.layers());
                kVector.run(layer, vec.layers());
                const std::string k = std::to_string(layer);
                const std::string where = "W=" + std::to_string(width) + " R=" + std::to_string(r) + " layer " + k;
                ASSERT_EQ(vec.diff(ref), "") << where;
                ASSERT_EQ(cnrtest::diffOutside(initial, vec, {"ll[" + k + "]", "hl[" + k + "]", "lh[" + k + "]",
                                                              "hh[" + k + "]"}),
                          "")
                    << where;
            }
        }
    }
}

TEST(WltDecomposeUV, EmptyBandWritesNothing)
{
    std::mt19937 rng(11);
    for (const Kernel &kernel : kKernels) {
        for (auto [width, rows] : {std::pair{0, 8}, std::pair{64, 0}}) {
            Workspace initial(width, rows), ws(width, rows);
            initial.fill(rng, -100, 100);
            ws.copyFrom(initial);
            kernel.run(2, ws.layers());
            EXPECT_EQ(ws.diff(initial), "") << kernel.name << " W=" << width << " R=" << rows;
        }
    }
}

}  // namespace
