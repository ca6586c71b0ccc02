// The noise estimate: its first-level kernel against the scalar reference,
// and the estimate on synthetic frames of known noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "cnr_tune.h"
#include "haar_op.h"
#include "kernels.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(HaarRows, ReferencePinnedToTheRule)
{
    // One block per channel: channel 0 is a=10 b=4 / c=7 d=1, channel 1 all 255.
    const uint8_t row0[4] = {10, 255, 4, 255}, row1[4] = {7, 255, 1, 255};
    uint16_t sum[2];
    uint32_t energy[2];
    cnrtune::haarRowsRef(row0, row1, 4, sum, energy);
    EXPECT_EQ(sum[0], 22);
    EXPECT_EQ(energy[0], 12u * 12 + 6 * 6 + 0u);  // hl = 10-4+7-1, lh = 10+4-7-1, hh = 10-4-7+1
    EXPECT_EQ(sum[1], 1020);
    EXPECT_EQ(energy[1], 0u);
    // The extremes: 255 0 / 0 255 gives hh = 510, the largest detail.
    const uint8_t top[4] = {255, 0, 0, 0}, bottom[4] = {0, 0, 255, 0};
    cnrtune::haarRowsRef(top, bottom, 4, sum, energy);
    EXPECT_EQ(sum[0], 510);
    EXPECT_EQ(energy[0], 510u * 510);
}

// haarRows against haarRowsRef: every remainder of the 64-byte block, the
// exact block, several blocks plus a remainder, unaligned starts; random data,
// range extremes and alternating extremes. Guard values after each output.
TEST(HaarRows, MatchesReference)
{
    constexpr uint16_t kGuard16 = 0x5A5A;
    constexpr uint32_t kGuard32 = 0x5A5A5A5Au;
    std::mt19937 rng(1234);
    std::vector<int> widths;
    for (int e = 4; e <= 200; e += 4) {
        widths.push_back(e);
    }
    for (int e : {252, 256, 260, 640, 1284}) {
        widths.push_back(e);
    }
    for (int pattern = 0; pattern < 3; ++pattern) {
        for (int elems : widths) {
            for (int offset : {0, 1, 3}) {
                Bytes plane(2 * (elems + offset));
                for (size_t i = 0; i < plane.size(); ++i) {
                    plane[i] = pattern == 0   ? static_cast<uint8_t>(rng())
                               : pattern == 1 ? ((rng() & 1) ? 255 : 0)
                                              : static_cast<uint8_t>(((i / 2) + (i / (elems + offset))) & 1 ? 255 : 0);
                }
                const uint8_t *row0 = plane.data() + offset, *row1 = row0 + elems + offset;
                const size_t n = elems / 2;
                std::vector<uint16_t> sumRef(n + 4, kGuard16), sum(n + 4, kGuard16);
                std::vector<uint32_t> energyRef(n + 4, kGuard32), energy(n + 4, kGuard32);
                cnrtune::haarRowsRef(row0, row1, elems, sumRef.data(), energyRef.data());
                cnrtune::haarRows(row0, row1, elems, sum.data(), energy.data());
                ASSERT_EQ(sum, sumRef) << "pattern " << pattern << " elems " << elems << " offset " << offset;
                ASSERT_EQ(energy, energyRef) << "pattern " << pattern << " elems " << elems << " offset " << offset;
                for (size_t i = n; i < n + 4; ++i) {
                    ASSERT_EQ(sum[i], kGuard16) << "elems " << elems;
                    ASSERT_EQ(energy[i], kGuard32) << "elems " << elems;
                }
            }
        }
    }
}

TEST(SecondDiffRows, ReferencePinnedToTheRule)
{
    // Channel 0 of the middle element: across 10 - 2*7 + 1 = -3, down 4 - 14 + 20 = 10.
    const uint16_t up[5] = {0, 0, 4, 0, 0}, mid[5] = {10, 0, 7, 0, 1}, down[5] = {0, 0, 20, 0, 0};
    uint32_t energy[1];
    cnrtune::secondDiffRowsRef(up + 2, mid + 2, down + 2, 1, energy);
    EXPECT_EQ(energy[0], 9u + 100u);
    // The extremes of level 4 sums: 16320 on both sides of a 0 centre, both ways.
    const uint16_t top[5] = {0, 0, 16320, 0, 0}, row[5] = {16320, 0, 0, 0, 16320};
    cnrtune::secondDiffRowsRef(top + 2, row + 2, top + 2, 1, energy);
    EXPECT_EQ(energy[0], 2u * 32640u * 32640u);
}

// secondDiffRows against secondDiffRowsRef over every remainder of the
// 8-element block and several blocks, unaligned starts, random sums of each
// level's range and alternating extremes; guard values around the output.
TEST(SecondDiffRows, MatchesReference)
{
    constexpr uint32_t kGuard = 0x5A5A5A5Au;
    std::mt19937 rng(4321);
    for (int maximum : {1020, 4080, 16320}) {
        for (int pattern = 0; pattern < 2; ++pattern) {
            for (int elems = 1; elems <= 70; ++elems) {
                for (int offset : {0, 1, 3}) {
                    const int stride = elems + 4 + offset;
                    std::vector<uint16_t> band(3 * stride + 8);
                    for (size_t i = 0; i < band.size(); ++i) {
                        band[i] = pattern == 0 ? static_cast<uint16_t>(rng() % (maximum + 1))
                                               : static_cast<uint16_t>(((i / 2) % 2) ? maximum : 0);
                    }
                    const uint16_t *mid = band.data() + stride + 2 + offset;
                    std::vector<uint32_t> ref(elems + 2, kGuard), out(elems + 2, kGuard);
                    cnrtune::secondDiffRowsRef(mid - stride, mid, mid + stride, elems, ref.data() + 1);
                    cnrtune::secondDiffRows(mid - stride, mid, mid + stride, elems, out.data() + 1);
                    ASSERT_EQ(out, ref) << "max " << maximum << " pattern " << pattern << " elems " << elems
                                        << " offset " << offset;
                    ASSERT_EQ(out[0], kGuard);
                    ASSERT_EQ(out[elems + 1], kGuard);
                }
            }
        }
    }
}

// Unit-std Gaussian noise on a grid `factor` times coarser than the plane,
// upsampled bilinearly and smoothed with a Gaussian of 0.35 grid steps, as the
// blotchy components of camera chroma noise; factor 1 is white noise.
std::vector<double> noiseField(std::mt19937 &rng, int cw, int ch, int factor)
{
    std::normal_distribution<double> normal;
    std::vector<double> f(static_cast<size_t>(cw) * ch);
    if (factor == 1) {
        for (double &v : f) {
            v = normal(rng);
        }
        return f;
    }
    const int gw = cw / factor + 2, gh = ch / factor + 2;
    std::vector<double> grid(static_cast<size_t>(gw) * gh);
    for (double &v : grid) {
        v = normal(rng);
    }
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            const double gx = (x + 0.5) / factor, gy = (y + 0.5) / factor;
            const int x0 = static_cast<int>(gx), y0 = static_cast<int>(gy);
            const double fx = gx - x0, fy = gy - y0;
            const auto g = [&](int i, int j) { return grid[static_cast<size_t>(j) * gw + i]; };
            f[static_cast<size_t>(y) * cw + x] = (1 - fy) * ((1 - fx) * g(x0, y0) + fx * g(x0 + 1, y0)) +
                                                 fy * ((1 - fx) * g(x0, y0 + 1) + fx * g(x0 + 1, y0 + 1));
        }
    }
    // Separable Gaussian blur, borders clamped.
    const double sigma = 0.35 * factor;
    const int radius = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> kernel(2 * radius + 1);
    double total = 0;
    for (int i = -radius; i <= radius; ++i) {
        total += kernel[i + radius] = std::exp(-i * i / (2 * sigma * sigma));
    }
    for (double &k : kernel) {
        k /= total;
    }
    std::vector<double> tmp(f.size());
    for (int pass = 0; pass < 2; ++pass) {
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                double s = 0;
                for (int i = -radius; i <= radius; ++i) {
                    const int xx = pass == 0 ? std::clamp(x + i, 0, cw - 1) : x;
                    const int yy = pass == 1 ? std::clamp(y + i, 0, ch - 1) : y;
                    s += kernel[i + radius] * f[static_cast<size_t>(yy) * cw + xx];
                }
                tmp[static_cast<size_t>(y) * cw + x] = s;
            }
        }
        f.swap(tmp);
    }
    double mean = 0, square = 0;
    for (double v : f) {
        mean += v;
    }
    mean /= f.size();
    for (double v : f) {
        square += (v - mean) * (v - mean);
    }
    const double sd = std::sqrt(square / f.size());
    for (double &v : f) {
        v = (v - mean) / sd;
    }
    return f;
}

enum class Scene { Flat, Ramp, Texture };

// The clean chroma plane of a w x h frame: flat grey, a smooth diagonal ramp,
// or a ramp with sharp-edged patches of colour.
Bytes scene(Scene kind, int w, int h)
{
    const int cw = w / 2, ch = h / 2;
    Bytes plane(static_cast<size_t>(w) * ch);
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            for (int c = 0; c < 2; ++c) {
                double v = 128;
                if (kind != Scene::Flat) {
                    v = 80 + 90.0 * (x + (c ? ch - y : y)) / (cw + ch);
                }
                if (kind == Scene::Texture && ((x / 80) + (y / 56)) % 3 == 0) {
                    v += c ? -30 : 25;
                }
                plane[static_cast<size_t>(y) * w + 2 * x + c] = static_cast<uint8_t>(v);
            }
        }
    }
    return plane;
}

// Adds noise of overall std `sd` per channel, split as the camera model does
// (white : 4x : 8x = 2.5 : 4 : 3 in std), rounded and clipped; returns the
// std actually added per channel.
std::array<double, 2> addNoise(Bytes &plane, int w, int h, double sd, uint32_t seed)
{
    const int cw = w / 2, ch = h / 2;
    std::mt19937 rng(seed);
    const double parts[3] = {2.5, 4.0, 3.0};
    const double norm = std::sqrt(parts[0] * parts[0] + parts[1] * parts[1] + parts[2] * parts[2]);
    std::array<double, 2> added{};
    for (int c = 0; c < 2; ++c) {
        std::vector<double> n(static_cast<size_t>(cw) * ch, 0.0);
        const int factors[3] = {1, 4, 8};
        for (int k = 0; k < 3; ++k) {
            const std::vector<double> f = noiseField(rng, cw, ch, factors[k]);
            for (size_t i = 0; i < n.size(); ++i) {
                n[i] += sd * parts[k] / norm * f[i];
            }
        }
        double square = 0;
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                uint8_t &p = plane[static_cast<size_t>(y) * w + 2 * x + c];
                const int v = std::clamp(static_cast<int>(std::lround(p + n[static_cast<size_t>(y) * cw + x])), 0, 255);
                square += (v - p) * static_cast<double>(v - p);
                p = static_cast<uint8_t>(v);
            }
        }
        added[c] = std::sqrt(square / n.size());
    }
    return added;
}

struct EstimateCase {
    Scene scene;
    int width, height;
    double tolerance;  // relative error allowed against the added std
};

// Noise of known std on three scenes: the estimate rises with the noise
// (strictly, at every step) and, where the scene leaves enough flat blocks,
// lands near the std that was added.
TEST(Estimate, RanksSyntheticNoiseOfKnownStd)
{
    const EstimateCase cases[] = {
        {Scene::Flat, 640, 360, 0.15},
        {Scene::Ramp, 640, 360, 0.15},
        {Scene::Texture, 640, 360, 0.25},
        {Scene::Flat, 200, 132, 0.40},  // few blocks (3 x 2): rough
    };
    const double levels[] = {0.0, 1.0, 2.0, 3.0, 4.5, 6.0, 9.0};
    for (const EstimateCase &k : cases) {
        double previous = -1;
        for (size_t i = 0; i < std::size(levels); ++i) {
            Bytes plane = scene(k.scene, k.width, k.height);
            const std::array<double, 2> added = addNoise(plane, k.width, k.height, levels[i], 99 + i);
            CnrNoiseEstimate e;
            ASSERT_EQ(cnr_tune_estimate(plane.data(), k.width, k.height, &e), 0);
            const double overall = std::sqrt((added[0] * added[0] + added[1] * added[1]) / 2);
            SCOPED_TRACE(::testing::Message() << "scene " << static_cast<int>(k.scene) << " " << k.width << "x"
                                              << k.height << " std " << levels[i] << " (added " << overall << ")");
            EXPECT_GT(e.overall, previous);
            previous = e.overall;
            EXPECT_EQ(e.blocks, (k.width / 64) * (k.height / 64));
            if (levels[i] >= 2) {
                for (int c = 0; c < 2; ++c) {
                    EXPECT_NEAR(e.channel[c], added[c], k.tolerance * added[c]) << "channel " << c;
                }
                EXPECT_NEAR(e.overall, overall, k.tolerance * overall);
            } else if (k.scene != Scene::Texture) {
                EXPECT_NEAR(e.overall, overall, 0.4);
            }
        }
    }
}

// The estimate reads only whole 32x32 blocks, so what lies past them (the
// last columns and rows of a frame that is not a multiple of 64) and the
// start address of the plane change nothing.
TEST(Estimate, IgnoresPartialBlocksAndAlignment)
{
    const int w = 136, h = 100;
    Bytes plane = scene(Scene::Ramp, w, h);
    addNoise(plane, w, h, 4.0, 7);
    CnrNoiseEstimate a, b;
    ASSERT_EQ(cnr_tune_estimate(plane.data(), w, h, &a), 0);
    Bytes shifted(plane.size() + 1);
    std::copy(plane.begin(), plane.end(), shifted.begin() + 1);
    for (int y = 32; y < h / 2; ++y) {  // rows past the blocks
        for (int x = 0; x < w; ++x) {
            shifted[1 + static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x * 37 + y);
        }
    }
    for (int y = 0; y < h / 2; ++y) {  // columns past the blocks
        for (int x = 128; x < w; ++x) {
            shifted[1 + static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x * 91);
        }
    }
    ASSERT_EQ(cnr_tune_estimate(shifted.data() + 1, w, h, &b), 0);
    EXPECT_EQ(a.overall, b.overall);
    EXPECT_EQ(a.channel[0], b.channel[0]);
    EXPECT_EQ(a.channel[1], b.channel[1]);
    EXPECT_EQ(a.blocks, 2 * 1);
}

TEST(Estimate, RefusesBadArguments)
{
    Bytes plane(640 * 240, 128);
    CnrNoiseEstimate e;
    EXPECT_EQ(cnr_tune_estimate(nullptr, 640, 480, &e), -1);
    EXPECT_EQ(cnr_tune_estimate(plane.data(), 640, 480, nullptr), -1);
    EXPECT_EQ(cnr_tune_estimate(plane.data(), 62, 480, &e), -1);   // not a multiple of 4
    EXPECT_EQ(cnr_tune_estimate(plane.data(), 640, 479, &e), -1);  // odd height
    EXPECT_EQ(cnr_tune_estimate(plane.data(), 60, 480, &e), -1);   // narrower than one block
    EXPECT_EQ(cnr_tune_estimate(plane.data(), 640, 62, &e), -1);   // lower than one block
    EXPECT_EQ(cnr_tune_estimate(plane.data(), 1 << 30, 1 << 30, &e), -1);  // more blocks than any sensor: not read
    EXPECT_EQ(cnr_tune_estimate(plane.data(), 64, 64, &e), 0);
    EXPECT_EQ(e.overall, 0.0f);  // a flat plane has no noise
}

}  // namespace
