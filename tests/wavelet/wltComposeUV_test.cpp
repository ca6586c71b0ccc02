// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pipeline/ref/kernel_table.h"
#include "support/workspace.h"
#include "wavelet/ref/wavelet_ref.h"

using cnrtest::Workspace;

namespace {

using Synthesis = cnrref::LayerKernel;
// The kernel's reference and vector forms, from the kernel table.
using Kernel = cnrref::NamedForm<Synthesis>;
// kReference and kVector refer to elements of this object, so it has to stay declared ahead of
// them. Index 0 is the reference form and index 1 the vector form.
const auto kKernels = cnrref::bothForms<Synthesis>("wltComposeUV");
const Kernel &kReference = kKernels[0];
const Kernel &kVector = kKernels[1];

// Sets every element of channel `ch` of the four bands of `layer`.
void setBands(Workspace &ws, int layer, int ch, int ll, int hl, int lh, int hh)
{
    WltLayers *l = ws.layers();
    const int n = ws.width(layer) * ws.height(layer);
    // The two channels alternate element by element, so stepping by 2 from `ch` leaves the other
    // channel as it was. A test that needs both channels set calls this once for each.
    for (int i = ch; i < n; i += 2) {
        l->ll[layer][i] = static_cast<int16_t>(ll);
        l->hl[layer][i] = static_cast<int16_t>(hl);
        l->lh[layer][i] = static_cast<int16_t>(lh);
        l->hh[layer][i] = static_cast<int16_t>(hh);
    }
}

// One coarse pixel and the 2x2 finer block it expands to. Before magnitude and cap, tl =
// ll+hl+lh+hh, tr = ll-hl+lh-hh, bl = ll+hl-lh-hh and br = ll-hl-lh+hh. With bands 0, 128, -127, 0
// the sums are 1, -255, 255 and -1, which come out as 1, 255, 255 and 1.
struct OutputCase {
    int ll, hl, lh, hh;
    int tl, tr, bl, br;
};

// A sum's magnitude, capped at 255: -50 gives 50, 255 and 256 give 255.
const OutputCase kOutputs[] = {
    {37, 0, 0, 0, 37, 37, 37, 37},        // no detail: replication
    {10, -20, -20, -20, 50, 30, 30, 30},
    {250, 5, 5, 5, 255, 245, 245, 245},
    {255, 0, 0, 0, 255, 255, 255, 255},
    {255, 1, 0, 0, 255, 254, 255, 254},
    {0, 128, -127, 0, 1, 255, 255, 1},
};

TEST(WltComposeUV, WorkedOutputsOverVectorAndTailWidths)
{
    // W = 32 at layer 1 is two vector steps; 40 adds a 4-pixel tail; 8 is the tail only.
    for (const Kernel &kernel : kKernels) {
        // These are finer widths, twice the coarse W: 16, 64 and 80 elements give W = 8, 32 and
        // 40.
        for (int wf : {16, 64, 80}) {
            for (const OutputCase &c : kOutputs) {
                Workspace ws(wf, 4);
                setBands(ws, 1, 0, c.ll, c.hl, c.lh, c.hh);
                setBands(ws, 1, 1, c.ll, -c.hl, c.lh, -c.hh);  // swaps left and right outputs
                kernel.run(1, ws.layers());
                const int16_t *out = ws.layers()->ll[0];
                // A coarse pixel covers two finer rows and two finer pixels of two channels each,
                // hence steps of 2 rows and 4 elements.
                for (int r = 0; r < 4; r += 2) {
                    for (int e = 0; e < wf; e += 4) {
                        const std::string where =
                            std::string(kernel.name) + " Wf=" + std::to_string(wf) + " row " + std::to_string(r) +
                            " elem " + std::to_string(e) + " ll=" + std::to_string(c.ll);
                        EXPECT_EQ(out[r * wf + e], c.tl) << where;
                        EXPECT_EQ(out[r * wf + e + 2], c.tr) << where;
                        EXPECT_EQ(out[(r + 1) * wf + e], c.bl) << where;
                        EXPECT_EQ(out[(r + 1) * wf + e + 2], c.br) << where;
                        // Channel 1 expects the mirrored block, so a kernel that mixed up the
                        // channels would fail wherever the left and right outputs differ.
                        EXPECT_EQ(out[r * wf + e + 1], c.tr) << where << " ch 1";
                        EXPECT_EQ(out[r * wf + e + 3], c.tl) << where << " ch 1";
                        EXPECT_EQ(out[(r + 1) * wf + e + 1], c.br) << where << " ch 1";
                        EXPECT_EQ(out[(r + 1) * wf + e + 3], c.bl) << where << " ch 1";
                    }
                }
            }
        }
    }
}

TEST(WltComposeUV, OddFinerSizesKeepTheRightAndBottomOutputs)
{
    // Wf = 6 (three pixels) and Hf = 5 give W = 4 and H = 3; Wf = 30 and 62
    // put the single-column coarse pixel inside the last vector step.
    for (const Kernel &kernel : kKernels) {
        for (int wf : {6, 30, 62}) {
            Workspace ws(wf, 5);
            const int w = ws.width(1);
            const int h = ws.height(1);
            // The checks below index coarse row 2, which exists only if the five finer rows round
            // up to three.
            ASSERT_EQ(h, 3);
            // Seeding from the width inside the kernel loop gives both forms the same bands.
            std::mt19937 rng(static_cast<unsigned>(wf));
            ws.fillBand(ws.layers()->ll[1], 1, rng, 0, 255);
            // For an odd finer size the last coarse pixel or row has two outputs for one finer
            // position. The details must be nonzero there: with hl and hh at 0, as the analysis
            // leaves them, left and right outputs are equal and the test could not tell which one
            // was kept.
            ws.fillBand(ws.layers()->hl[1], 1, rng, -127, 128);
            ws.fillBand(ws.layers()->lh[1], 1, rng, -127, 128);
            ws.fillBand(ws.layers()->hh[1], 1, rng, -127, 128);
            kernel.run(1, ws.layers());
            const WltLayers *l = ws.layers();
            // Recomputes one output from the bands after the kernel has run, which works because
            // the synthesis writes only ll[0] at layer 1. The last three arguments are the signs
            // of hl, lh and hh.
            auto sum = [&](int i, int e, int shl, int slh, int shh) {
                const int c = i * w + e;
                int s = l->ll[1][c] + shl * l->hl[1][c] + slh * l->lh[1][c] + shh * l->hh[1][c];
                s = s < 0 ? -s : s;
                return s < 255 ? s : 255;
            };
            const int last = w - 2;  // channel 0 of the last coarse pixel
            for (int ch = 0; ch < 2; ++ch) {
                const std::string where = std::string(kernel.name) + " Wf=" + std::to_string(wf) + " ch " +
                                          std::to_string(ch);
                // The last finer pixel holds the right outputs of the last coarse pixel.
                EXPECT_EQ(l->ll[0][0 * wf + wf - 2 + ch], sum(0, last + ch, -1, 1, -1)) << where << " top-right";
                EXPECT_EQ(l->ll[0][1 * wf + wf - 2 + ch], sum(0, last + ch, -1, -1, 1)) << where << " bottom-right";
                // Finer row 4 holds the bottom outputs of coarse row 2.
                EXPECT_EQ(l->ll[0][4 * wf + ch], sum(2, ch, 1, -1, -1)) << where << " bottom-left";
                EXPECT_EQ(l->ll[0][4 * wf + 2 + ch], sum(2, ch, -1, -1, 1)) << where << " bottom-right";
                // Both edge rules meet here: the bottom output wins for the row and the right
                // output for the pixel, leaving bottom-right.
                EXPECT_EQ(l->ll[0][4 * wf + wf - 2 + ch], sum(2, last + ch, -1, -1, 1)) << where << " corner";
            }
        }
    }
}

TEST(WltComposeUV, RoundTripsThroughTheAnalysis)
{
    // a, b are the top pair of a finer block and c, d the bottom pair; ra to rd are what comes
    // back, which differs from the input when the analysis rounds. 8, 4, 4, 0 gives bands 4, 2, 2,
    // 0 and returns exactly, while 1, 0, 0, 0 gives (1 + 2) >> 2 = 0 in each band and the 1 is
    // lost.
    struct RoundTrip {
        int a, b, c, d;
        int ra, rb, rc, rd;
    } cases[] = {
        {8, 4, 4, 0, 8, 4, 4, 0},
        {1, 0, 0, 0, 0, 0, 0, 0},          // all four bands are 0
        {0, 255, 0, 255, 1, 255, 1, 255},  // bands 128, -127, 0, 0
    };
    for (const RoundTrip &t : cases) {
        for (const Kernel &kernel : kKernels) {
            std::vector<uint8_t> plane(64 * 2);
            for (int x = 0; x < 64; x += 4) {
                for (int ch = 0; ch < 2; ++ch) {
                    plane[x + ch] = static_cast<uint8_t>(t.a);
                    plane[x + 2 + ch] = static_cast<uint8_t>(t.b);
                    plane[64 + x + ch] = static_cast<uint8_t>(t.c);
                    plane[64 + x + 2 + ch] = static_cast<uint8_t>(t.d);
                }
            }
            Workspace ws(64, 2);
            // The analysis reads the byte plane and writes only the layer 1 bands, so what is read
            // from ll[0] below comes from the synthesis.
            wltDecomposeUVFirst(plane.data(), 1, ws.layers());
            kernel.run(1, ws.layers());
            const int16_t *out = ws.layers()->ll[0];
            for (int x = 0; x < 64; x += 4) {
                for (int ch = 0; ch < 2; ++ch) {
                    EXPECT_EQ(out[x + ch], t.ra) << kernel.name << " a=" << t.a;
                    EXPECT_EQ(out[x + 2 + ch], t.rb) << kernel.name << " a=" << t.a;
                    EXPECT_EQ(out[64 + x + ch], t.rc) << kernel.name << " a=" << t.a;
                    EXPECT_EQ(out[64 + x + 2 + ch], t.rd) << kernel.name << " a=" << t.a;
                }
            }
        }
    }
}

// The vector kernel against the reference at every layer of random stripes:
// widths over every remainder of the 16-element block, odd pixel and row
// counts in the finer layer, bands at and past the range extremes. Whole
// workspaces are compared, and only ll[layer - 1] may change.
TEST(WltComposeUV, MatchesReferenceOnRandomBands)
{
    std::vector<int> widths;
    // A width of 8n has 4n pixels, then 2n at layer 1 and n at layer 2, so layer 2 takes every
    // even element width from 2 to 66.
    for (int w = 8; w <= 264; w += 8) {
        widths.push_back(w);
    }
    // Multiples of 8 always leave an even pixel count in layer 0; 6, 30, 62 and 94 add the odd
    // counts 3, 15, 31 and 47.
    for (int w : {6, 30, 62, 94, 1000, 1928}) {
        widths.push_back(w);
    }
    // Row counts halve rounding up: 35 gives 18, 9, 5 and 3, and 1 stays 1 at every layer.
    const int rows[] = {1, 2, 3, 5, 8, 9, 35};
    std::mt19937 rng(4242);
    for (int width : widths) {
        for (int r : rows) {
            Workspace initial(width, r), ref(width, r), vec(width, r);
            // Noise goes in first because it covers every buffer; the bands the kernels read are
            // then overwritten with chosen ranges.
            initial.fill(rng, -32768, 32767);
            for (int layer = 1; layer <= 4; ++layer) {
                WltLayers *l = initial.layers();
                // About one layer in four gets the wide ranges. The largest sum is then 600 + 3 *
                // 300 = 1500, still well inside 16 bits.
                const bool extremes = (rng() & 3) == 0;
                initial.fillBand(l->ll[layer], layer, rng, extremes ? -300 : 0, extremes ? 600 : 255);
                for (int16_t *band : {l->hl[layer], l->lh[layer], l->hh[layer]}) {
                    initial.fillBand(band, layer, rng, extremes ? -300 : -127, extremes ? 300 : 128);
                }
            }
            for (int layer = 1; layer <= 4; ++layer) {
                // Both copies are reset for each layer; otherwise ll[0] written at layer 1 would
                // count as a stray change when layer 2 is checked.
                ref.copyFrom(initial);
                vec.copyFrom(initial);
                kReference.run(layer, ref.layers());
                kVector.run(layer, vec.layers());
                const std::string where =
                    "W=" + std::to_string(width) + " R=" + std::to_string(r) + " layer " + std::to_string(layer);
                ASSERT_EQ(vec.diff(ref), "") << where;
                // The reference form is covered too, since the assertion above has just shown the
                // two workspaces equal.
                ASSERT_EQ(cnrtest::diffOutside(initial, vec, {"ll[" + std::to_string(layer - 1) + "]"}), "") << where;
            }
        }
    }
}

// A stripe of 0 rows still has a nonzero width, so the row count alone has to stop the kernel.
TEST(WltComposeUV, NoCoarseRowsWritesNothing)
{
    std::mt19937 rng(3);
    for (const Kernel &kernel : kKernels) {
        Workspace initial(16, 0), ws(16, 0);
        initial.fill(rng, -100, 100);
        ws.copyFrom(initial);
        kernel.run(1, ws.layers());
        EXPECT_EQ(ws.diff(initial), "") << kernel.name;
    }
}

}  // namespace
