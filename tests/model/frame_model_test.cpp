// SPDX-License-Identifier: BSD-2-Clause
// Whole frames through cnr(), byte for byte against the independent model of
// model/denoiser_model.h, with random planes and random tunings in which every
// layer and channel has thresholds and tables of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cnr_kernels.h"
#include "model/denoiser_model.h"
#include "support/faults.h"
#include "support/plane.h"

namespace {

using cnrmodel::Band;

// A tuning whose eight thresholds all differ and whose twelve tables are
// drawn independently, so that serving one layer or channel with another's
// entry changes the result. Centre products are non-zero.
struct RandomTuning {
    CnrTuning record{};
    uint8_t spatial[2][3][25];  // [channel][layer - 2]
    uint8_t range[2][3][64];

    explicit RandomTuning(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<int> thresholds(60);
        std::iota(thresholds.begin(), thresholds.end(), 1);
        std::shuffle(thresholds.begin(), thresholds.end(), rng);
        for (int i = 0; i < 4; ++i) {
            record.thr0[i] = static_cast<uint8_t>(thresholds[i]);
            record.thr1[i] = static_cast<uint8_t>(thresholds[4 + i]);
        }
        std::uniform_int_distribution<int> byte(0, 255), positive(1, 255);
        for (int ch = 0; ch < 2; ++ch) {
            for (int k = 0; k < 3; ++k) {
                for (uint8_t &s : spatial[ch][k]) {
                    s = static_cast<uint8_t>(byte(rng));
                }
                spatial[ch][k][12] = static_cast<uint8_t>(positive(rng));
                // Falling on the whole, as a range table does, with noise.
                for (int i = 0; i < 64; ++i) {
                    const int falling = 255 - 4 * i;
                    range[ch][k][i] = static_cast<uint8_t>(std::clamp(falling + byte(rng) / 2 - 64, 0, 255));
                }
                range[ch][k][0] = static_cast<uint8_t>(positive(rng));
            }
        }
        for (int k = 0; k < 3; ++k) {
            record.spatial0[k] = spatial[0][k];
            record.spatial1[k] = spatial[1][k];
            record.range0[k] = range[0][k];
            record.range1[k] = range[1][k];
        }
    }
    RandomTuning(const RandomTuning &) = delete;
    RandomTuning &operator=(const RandomTuning &) = delete;
};

// "" when equal; else how many bytes differ and where the first one is.
std::string difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int width)
{
    size_t count = 0, first = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i] != want[i]) {
            first = count == 0 ? i : first;
            ++count;
        }
    }
    if (count == 0) {
        return "";
    }
    std::ostringstream text;
    text << count << " bytes differ, the first at row " << first / width << " byte " << first % width << ": "
         << int{got[first]} << " instead of " << int{want[first]};
    return text.str();
}

struct Geometry {
    int w, h;  // frame pixels; the chroma plane is h / 2 rows of w bytes
    const char *why;
};

void PrintTo(const Geometry &g, std::ostream *os)
{
    *os << g.w << "x" << g.h << " (" << g.why << ")";
}

class FrameModel : public ::testing::TestWithParam<Geometry> {
protected:
    static void SetUpTestSuite()
    {
        unsetenv("cnr");
        ASSERT_EQ(cnr_init(), 0);
    }
    static void TearDownTestSuite() { cnr_destroy(); }
};

TEST_P(FrameModel, CnrGivesTheModelsPlane)
{
    const Geometry &g = GetParam();
    ASSERT_NE(pool, nullptr);
    cnrtest::FaultScope quiet;  // the library's success lines go to the capture
    const unsigned seed = static_cast<unsigned>(g.w) * 131071u + static_cast<unsigned>(g.h);
    const RandomTuning tuning(seed);
    const std::vector<uint8_t> original = cnrtest::randomPlane(g.w, g.h / 2, seed);
    const std::vector<uint8_t> want = cnrmodel::denoiseFrame(original, g.w, g.h, tuning.record);
    std::vector<uint8_t> plane = original;
    ASSERT_EQ(cnr(plane.data(), g.w, g.h, &tuning.record), 0);
    EXPECT_EQ(difference(plane, want, g.w), "") << "seed " << seed;
    EXPECT_NE(want, original);  // the tuning does denoise
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, FrameModel,
    ::testing::Values(
        // One stripe.
        Geometry{8, 2, "one row, one pixel from layer 2 on"}, Geometry{8, 6, "three rows"},
        Geometry{16, 4, "two rows, one pixel from layer 3 on"}, Geometry{24, 10, "a vector block plus a tail"},
        Geometry{32, 34, "one pixel at layer 4, odd row counts"}, Geometry{40, 18, "not a multiple of 16 or 32"},
        Geometry{56, 30, "odd pixel count from layer 2 on"}, Geometry{72, 66, "two analysis blocks and a tail"},
        Geometry{248, 100, "31 pixels at layer 3"}, Geometry{1000, 14, "125 and 63 pixels at layers 2 and 3"},
        Geometry{1032, 42, "129 pixels at layer 2"}, Geometry{64, 510, "255 rows"},
        Geometry{88, 512, "256 rows: still one stripe"},
        // Two stripes at and around the split boundary and across the cut's steps.
        Geometry{64, 514, "257 rows, cut at 128"}, Geometry{40, 516, "258 rows, cut at 128"},
        Geometry{24, 766, "383 rows, cut at 128"}, Geometry{24, 768, "384 rows, cut at 192"},
        Geometry{48, 1022, "511 rows, cut at 192"}, Geometry{48, 1024, "512 rows, cut at 256"},
        Geometry{136, 1080, "540 rows, cut at 256"}, Geometry{8, 3002, "1501 rows, cut at 704"},
        Geometry{1000, 600, "two stripes of odd pixel counts"},
        // The largest legal width.
        Geometry{32760, 2, "largest width, one row"}, Geometry{32760, 4, "largest width, two rows"}));

// The model itself, pinned to worked values of the definitions.
TEST(Model, FollowsTheWorkedValues)
{
    Band block(2, 2);
    block.v = {0, 3, 0, 0};
    const cnrmodel::Layer one = cnrmodel::analyse(block);
    EXPECT_EQ((std::vector<int>{one.ll.v[0], one.hl.v[0], one.lh.v[0], one.hh.v[0]}), (std::vector<int>{1, -1, 1, -1}));

    // Three pixels by three rows: the odd-pixel rule, the odd-row rule, the corner.
    Band odd(3, 3);
    odd.v = {1, 1, 5, 1, 1, 0, 7, 2, 9};
    const cnrmodel::Layer edge = cnrmodel::analyse(odd);
    EXPECT_EQ((std::vector<int>{edge.ll.at(0, 1), edge.hl.at(0, 1), edge.lh.at(0, 1), edge.hh.at(0, 1)}),
              (std::vector<int>{3, 0, 3, 0}));
    EXPECT_EQ((std::vector<int>{edge.ll.at(1, 0), edge.hl.at(1, 0), edge.lh.at(1, 0), edge.hh.at(1, 0)}),
              (std::vector<int>{5, 3, 0, 0}));
    EXPECT_EQ((std::vector<int>{edge.ll.at(1, 1), edge.hl.at(1, 1), edge.lh.at(1, 1), edge.hh.at(1, 1)}),
              (std::vector<int>{9, 0, 0, 0}));

    cnrmodel::Layer coarse{Band(1, 1), Band(1, 1), Band(1, 1), Band(1, 1)};
    coarse.ll.v = {10};
    coarse.hl.v = coarse.lh.v = coarse.hh.v = {-20};
    EXPECT_EQ(cnrmodel::compose(coarse, 2, 2).v, (std::vector<int>{50, 30, 30, 30}));
    coarse.ll.v = {250};
    coarse.hl.v = coarse.lh.v = coarse.hh.v = {5};
    EXPECT_EQ(cnrmodel::compose(coarse, 2, 2).v, (std::vector<int>{255, 245, 245, 245}));

    // 10, 20, 30 padded: 20, 10 | 10, 20, 30 | 30, 20.
    std::vector<int> padded;
    for (int i = -2; i < 5; ++i) {
        padded.push_back(10 * (1 + cnrmodel::mirrorIndex(i, 3)));
    }
    EXPECT_EQ(padded, (std::vector<int>{20, 10, 10, 20, 30, 30, 20}));

    // Centre 100 among twelve 102s, six 106s and six 200s; spatial weights
    // all 1, range weights 4, 2, then 0: S = 64, N = 6568, the mean 103.
    Band window(5, 5);
    for (int p = 0; p < 25; ++p) {
        window.v[p] = p < 12 ? 102 : (p < 18 ? 106 : 200);
    }
    std::swap(window.v[12], window.v[24]);
    window.v[12] = 100;
    uint8_t spatial[25], range[64] = {4, 2};
    std::fill(spatial, spatial + 25, uint8_t{1});
    EXPECT_EQ(cnrmodel::bilateral(window, spatial, range).at(2, 2), 103);
}

}  // namespace
