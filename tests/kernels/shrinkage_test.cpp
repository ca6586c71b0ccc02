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

using Threshold = cnrref::ShrinkageKernel;
// The kernel's reference and vector forms, from the kernel table.
using Kernel = cnrref::NamedForm<Threshold>;
const auto kKernels = cnrref::bothForms<Threshold>("shrinkage");
const Kernel &kReference = kKernels[0];
const Kernel &kVector = kKernels[1];

int16_t **detailBands(WltLayers *l, int i)
{
    int16_t **const bands[] = {l->hl, l->lh, l->hh};
    return bands[i];
}

// Sets every element of channel `ch` of the three detail bands of `layer`.
void setDetails(Workspace &ws, int layer, int ch, int v)
{
    const int n = ws.width(layer) * ws.height(layer);
    for (int b = 0; b < 3; ++b) {
        int16_t *band = detailBands(ws.layers(), b)[layer];
        for (int i = ch; i < n; i += 2) {
            band[i] = static_cast<int16_t>(v);
        }
    }
}

// One channel's threshold t and a coefficient v of that channel; the other
// channel holds v too, with threshold 0.
struct RuleCase {
    int ch, t, v, want;
};
const RuleCase kRules[] = {
    {0, 10, 9, 0},        {0, 10, -9, 0},          {0, 10, 10, 10},       {0, 10, -10, -10},
    {0, 10, 11, 11},      {1, 12, -11, 0},         {1, 12, 11, 0},        {1, 12, -12, -12},
    {1, 12, 12, 12},      {0, 0, 0, 0},            {1, 1, 0, 0},          {1, 1, -1, -1},
    {0, 255, 254, 0},     {1, 255, -254, 0},       {0, 255, 255, 255},    {1, 255, -255, -255},
    {0, 255, 128, 0},     {1, 255, -127, 0},       {0, 255, -32768, -32768}, {1, 255, 32767, 32767},
};

TEST(Shrinkage, PinsTheRuleOverVectorAndRemainder)
{
    // W = 36 at layer 1 is two vector steps and a remainder of 4 elements (2 pixels).
    for (const Kernel &kernel : kKernels) {
        for (const RuleCase &c : kRules) {
            Workspace ws(72, 6);
            ASSERT_EQ(ws.width(1), 36);
            setDetails(ws, 1, 0, c.v);
            setDetails(ws, 1, 1, c.v);
            kernel.run(1, c.ch == 0 ? c.t : 0, c.ch == 1 ? c.t : 0, ws.layers());
            const int n = ws.width(1) * ws.height(1);
            for (int b = 0; b < 3; ++b) {
                const int16_t *band = detailBands(ws.layers(), b)[1];
                for (int i = 0; i < n; ++i) {
                    const int want = i % 2 == c.ch ? c.want : c.v;
                    ASSERT_EQ(band[i], want) << kernel.name << " ch " << c.ch << " t=" << c.t << " v=" << c.v
                                             << " band " << b << " elem " << i % 36;
                }
            }
        }
    }
}

TEST(Shrinkage, ZeroAndFullThresholds)
{
    // thr0 = thr1 = 0 changes nothing; thr0 = 255 clears every channel-0
    // coefficient (magnitudes at most 128) and leaves channel 1 and ll alone.
    std::mt19937 rng(255);
    for (const Kernel &kernel : kKernels) {
        for (int width : {32, 72, 500}) {
            for (int layer = 1; layer <= 4; ++layer) {
                Workspace initial(width, 9), ws(width, 9), want(width, 9);
                initial.fill(rng, -127, 128);
                ws.copyFrom(initial);
                kernel.run(layer, 0, 0, ws.layers());
                const std::string where = std::string(kernel.name) + " W=" + std::to_string(width) + " layer " +
                                          std::to_string(layer);
                EXPECT_EQ(ws.diff(initial), "") << where << " 0/0";

                kernel.run(layer, 255, 0, ws.layers());
                want.copyFrom(initial);
                setDetails(want, layer, 0, 0);
                EXPECT_EQ(ws.diff(want), "") << where << " 255/0";
            }
        }
    }
}

TEST(Shrinkage, NoRowsChangesNothing)
{
    std::mt19937 rng(5);
    for (const Kernel &kernel : kKernels) {
        Workspace initial(64, 0), ws(64, 0);
        initial.fill(rng, -100, 100);
        ws.copyFrom(initial);
        kernel.run(1, 255, 255, ws.layers());
        EXPECT_EQ(ws.diff(initial), "") << kernel.name;
    }
}

// Fills a detail band: uniform over the whole 16-bit range, uniform around
// the thresholds, range extremes and threshold neighbours, or alternating signs.
void fillDetail(Workspace &ws, int16_t *band, int layer, std::mt19937 &rng, int thr0, int thr1)
{
    const int n = ws.width(layer) * ws.height(layer);
    const int mode = static_cast<int>(rng() % 4);
    std::uniform_int_distribution<int> full(-32768, 32767), near(-300, 300), pick(0, 9), mag(0, 260);
    for (int i = 0; i < n; ++i) {
        const int t = i % 2 == 0 ? thr0 : thr1;
        int v = 0;
        switch (mode) {
        case 0:
            v = full(rng);
            break;
        case 1:
            v = near(rng);
            break;
        case 2: {
            const int choices[] = {-32768, 32767, -32767, 0, t, -t, t - 1, 1 - t, t + 1, -t - 1};
            v = choices[pick(rng)];
            break;
        }
        default:
            v = (i / 2) % 2 == 0 ? mag(rng) : -mag(rng);
            break;
        }
        band[i] = static_cast<int16_t>(v);
    }
}

// The vector kernel against the reference at every layer of random stripes:
// widths over every remainder of the 16-element block, the exact block and a
// few blocks plus a remainder; thresholds including 0, 1 and 255. Whole
// workspaces are compared, and only the three detail bands may change.
TEST(Shrinkage, MatchesReferenceOnRandomBands)
{
    std::vector<int> widths;
    for (int w = 4; w <= 140; w += 4) {
        widths.push_back(w);
    }
    for (int w : {1000, 1928}) {
        widths.push_back(w);
    }
    const int rows[] = {1, 2, 3, 5, 9, 17};
    std::mt19937 rng(5353);
    std::uniform_int_distribution<int> anyThr(0, 255);
    for (int width : widths) {
        for (int r : rows) {
            Workspace initial(width, r), ref(width, r), vec(width, r);
            initial.fill(rng, -32768, 32767);
            for (int layer = 1; layer <= 4; ++layer) {
                const int specials[] = {0, 1, 255, anyThr(rng)};
                const int thr0 = specials[rng() % 4];
                const int thr1 = specials[rng() % 4];
                WltLayers *l = initial.layers();
                for (int16_t *band : {l->hl[layer], l->lh[layer], l->hh[layer]}) {
                    fillDetail(initial, band, layer, rng, thr0, thr1);
                }
                ref.copyFrom(initial);
                vec.copyFrom(initial);
                kReference.run(layer, thr0, thr1, ref.layers());
                kVector.run(layer, thr0, thr1, vec.layers());
                const std::string k = std::to_string(layer);
                const std::string where = "W=" + std::to_string(width) + " R=" + std::to_string(r) + " layer " + k +
                                          " thr " + std::to_string(thr0) + "/" + std::to_string(thr1);
                ASSERT_EQ(vec.diff(ref), "") << where;
                ASSERT_EQ(cnrtest::diffOutside(initial, vec, {"hl[" + k + "]", "lh[" + k + "]", "hh[" + k + "]"}), "")
                    << where;
            }
        }
    }
}

}  // namespace
