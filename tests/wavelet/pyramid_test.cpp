// SPDX-License-Identifier: BSD-2-Clause
// The whole four-layer pyramid of a stripe: analysis of layers 1 to 4,
// thresholding with all thresholds 0, synthesis of layers 4 to 1. On planes
// whose every level survives the Haar rounding, the analysis finds the bands
// the plane was built from and the synthesis gives the plane back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/workspace.h"

using cnrtest::Workspace;

namespace {

struct Stripe {
    int width, rows;
};

// Odd pixel counts (125 in layer 2, 63 in layer 3, 13, 7, ...) and odd row
// counts (135, 17, 25, 13, 7, ...) at different layers.
const Stripe kStripes[] = {{8, 1}, {24, 7}, {40, 13}, {104, 33}, {248, 100}, {1000, 135}};

// Analysis, thresholds 0, synthesis, in place in `ws`, whose ll[0] is ignored.
void roundTrip(const uint8_t *plane, Workspace &ws)
{
    WltLayers *l = ws.layers();
    wltDecomposeUVFirst(plane, 1, l);
    for (int layer = 2; layer <= 4; ++layer) {
        wltDecomposeUV(layer, l);
    }
    for (int layer = 4; layer >= 1; --layer) {
        shrinkage(layer, 0, 0, l);
        wltComposeUV(layer, l);
    }
}

// Where the reconstruction differs from the plane, or empty.
std::string diffPlane(const Workspace &ws, const std::vector<uint8_t> &plane)
{
    const int16_t *out = const_cast<Workspace &>(ws).layers()->ll[0];
    const int w = ws.width(0);
    for (size_t i = 0; i < plane.size(); ++i) {
        if (out[i] != plane[i]) {
            return "row " + std::to_string(i / w) + " elem " + std::to_string(i % w) + ": " +
                   std::to_string(out[i]) + " vs " + std::to_string(plane[i]);
        }
    }
    return {};
}

TEST(Pyramid, ConstantPlaneComesBack)
{
    std::mt19937 rng(17);
    for (const Stripe &s : kStripes) {
        for (int v : {0, 1, 77, 254, 255}) {
            std::vector<uint8_t> plane(s.width * s.rows);
            for (size_t i = 0; i < plane.size(); i += 2) {
                plane[i] = static_cast<uint8_t>(v);
                plane[i + 1] = static_cast<uint8_t>(255 - v);
            }
            Workspace ws(s.width, s.rows);
            ws.fill(rng, -32768, 32767);
            roundTrip(plane.data(), ws);
            EXPECT_EQ(diffPlane(ws, plane), "") << "W=" << s.width << " R=" << s.rows << " v=" << v;
        }
    }
}

// Chosen bands for every layer: ll[4] and the details of layers 4 to 1, with
// the zeros that the analysis leaves where a block lacks its second column
// (hl, hh) or row (lh, hh). Values keep every synthesis sum within 0..255, so
// no magnitude or cap applies and each level is exact.
void chooseBands(Workspace &ws, std::mt19937 &rng)
{
    WltLayers *l = ws.layers();
    ws.fillBand(l->ll[4], 4, rng, 64, 191);
    for (int k = 1; k <= 4; ++k) {
        for (int16_t *band : {l->hl[k], l->lh[k], l->hh[k]}) {
            ws.fillBand(band, k, rng, -5, 5);
        }
        const int w = ws.width(k), h = ws.height(k);
        const bool oddPixels = (ws.width(k - 1) / 2) % 2 == 1;
        const bool oddRows = ws.height(k - 1) % 2 == 1;
        for (int i = 0; i < h; ++i) {
            for (int e = 0; e < w; ++e) {
                const int o = i * w + e;
                if (oddPixels && e >= w - 2) {
                    l->hl[k][o] = l->hh[k][o] = 0;
                }
                if (oddRows && i == h - 1) {
                    l->lh[k][o] = l->hh[k][o] = 0;
                }
            }
        }
    }
}

// Bands of layers 1 to 4, where two workspaces of one geometry differ, or empty.
std::string diffBands(Workspace &a, Workspace &b)
{
    for (int k = 1; k <= 4; ++k) {
        const int n = a.width(k) * a.height(k);
        struct Named {
            const char *name;
            const int16_t *x, *y;
        } bands[] = {{"ll", a.layers()->ll[k], b.layers()->ll[k]},
                     {"hl", a.layers()->hl[k], b.layers()->hl[k]},
                     {"lh", a.layers()->lh[k], b.layers()->lh[k]},
                     {"hh", a.layers()->hh[k], b.layers()->hh[k]}};
        for (const Named &band : bands) {
            for (int i = 0; i < n; ++i) {
                if (band.x[i] != band.y[i]) {
                    return std::string(band.name) + "[" + std::to_string(k) + "] elem " + std::to_string(i) + ": " +
                           std::to_string(band.x[i]) + " vs " + std::to_string(band.y[i]);
                }
            }
        }
    }
    return {};
}

TEST(Pyramid, ExactPlanesComeBackThroughEveryLayer)
{
    std::mt19937 rng(4321);
    for (const Stripe &s : kStripes) {
        for (int trial = 0; trial < 3; ++trial) {
            const std::string where = "W=" + std::to_string(s.width) + " R=" + std::to_string(s.rows) + " trial " +
                                      std::to_string(trial);
            // Build the plane from chosen bands, layer 4 down to layer 0; the
            // synthesis leaves in ll[1..3] the low bands the analysis must find.
            Workspace built(s.width, s.rows);
            built.fill(rng, -32768, 32767);
            chooseBands(built, rng);
            for (int layer = 4; layer >= 1; --layer) {
                wltComposeUV(layer, built.layers());
            }
            std::vector<uint8_t> plane(s.width * s.rows);
            for (size_t i = 0; i < plane.size(); ++i) {
                const int v = built.layers()->ll[0][i];
                ASSERT_TRUE(v >= 0 && v <= 255) << where;
                plane[i] = static_cast<uint8_t>(v);
            }

            // The analysis finds the chosen bands and low bands of every layer.
            Workspace ws(s.width, s.rows);
            ws.fill(rng, -32768, 32767);
            wltDecomposeUVFirst(plane.data(), 1, ws.layers());
            for (int layer = 2; layer <= 4; ++layer) {
                wltDecomposeUV(layer, ws.layers());
            }
            ASSERT_EQ(diffBands(ws, built), "") << where << " after the analysis";

            // Thresholds 0 and the synthesis of layers 4 to 1 give the plane back.
            for (int layer = 4; layer >= 1; --layer) {
                shrinkage(layer, 0, 0, ws.layers());
                wltComposeUV(layer, ws.layers());
            }
            EXPECT_EQ(diffPlane(ws, plane), "") << where;
        }
    }
}

}  // namespace
