// SPDX-License-Identifier: BSD-2-Clause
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

// The row moments of the binned measure against their references: every run
// count up to 40 (odd counts leave the scalar remainder), unaligned starts,
// random bytes and the extremes; guard values after the outputs.
TEST(RowMoments, MatchesReference)
{
    constexpr int32_t kGuard = 0x5A5A5A5A;
    std::mt19937 rng(777);
    for (int pattern = 0; pattern < 3; ++pattern) {
        for (int runs = 0; runs <= 40; ++runs) {
            for (int offset : {0, 1, 3}) {
                Bytes rows(2 * (16 * runs + offset) + 1);
                for (size_t i = 0; i < rows.size(); ++i) {
                    rows[i] = pattern == 0 ? static_cast<uint8_t>(rng()) : pattern == 1 ? 255 : ((i & 1) ? 255 : 0);
                }
                const uint8_t *row0 = rows.data() + offset, *row1 = row0 + 16 * runs + offset;
                std::vector<int32_t> ref(6 * runs + 2, kGuard), out(6 * runs + 2, kGuard);
                cnrtune::chromaRowMomentsRef(row0, runs, ref.data());
                cnrtune::chromaRowMoments(row0, runs, out.data());
                ASSERT_EQ(out, ref) << "chroma: pattern " << pattern << " runs " << runs << " offset " << offset;
                std::fill(ref.begin(), ref.end(), kGuard);
                std::fill(out.begin(), out.end(), kGuard);
                cnrtune::lumaRowMomentsRef(row0, row1, runs, ref.data());
                cnrtune::lumaRowMoments(row0, row1, runs, out.data());
                ASSERT_EQ(out, ref) << "luma: pattern " << pattern << " runs " << runs << " offset " << offset;
                EXPECT_EQ(out[3 * runs], kGuard);
            }
        }
    }
    // Pinned: channel 0 rising 0..7 (sum 28, squares 140, moment 2 * 140 - 7 * 28 = 84)
    // and channel 1 at 255.
    uint8_t run[16];
    for (int x = 0; x < 8; ++x) {
        run[2 * x] = static_cast<uint8_t>(x);
        run[2 * x + 1] = 255;
    }
    int32_t m[6];
    cnrtune::chromaRowMomentsRef(run, 1, m);
    EXPECT_EQ(m[0], 28);
    EXPECT_EQ(m[1], 140);
    EXPECT_EQ(m[2], 84);
    EXPECT_EQ(m[3], 8 * 255);
    EXPECT_EQ(m[4], 8 * 255 * 255);
    EXPECT_EQ(m[5], 0);
}

// Cubic convolution weight (Keys, a = -0.75) of a sample at distance t.
double cubicWeight(double t)
{
    constexpr double a = -0.75;
    t = std::fabs(t);
    if (t < 1) {
        return ((a + 2) * t - (a + 3)) * t * t + 1;
    }
    if (t < 2) {
        return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a;
    }
    return 0;
}

// Scales a field to zero mean and unit std.
void normalise(std::vector<double> &f)
{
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
}

// Unit-std Gaussian noise on a grid `factor` times coarser than the plane,
// upsampled bicubically and smoothed with a Gaussian of 0.35 grid steps, as the
// blotchy components of camera chroma noise in the noise model the estimate is
// calibrated on; factor 1 is white noise.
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
    const int gw = cw / factor + 6, gh = ch / factor + 6;  // two grid steps of margin on every side
    std::vector<double> grid(static_cast<size_t>(gw) * gh);
    for (double &v : grid) {
        v = normal(rng);
    }
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            const double gx = (x + 0.5) / factor - 0.5 + 2, gy = (y + 0.5) / factor - 0.5 + 2;
            const int x0 = static_cast<int>(gx), y0 = static_cast<int>(gy);
            double s = 0;
            for (int j = -1; j <= 2; ++j) {
                const double wy = cubicWeight(gy - (y0 + j));
                for (int i = -1; i <= 2; ++i) {
                    s += wy * cubicWeight(gx - (x0 + i)) * grid[static_cast<size_t>(y0 + j) * gw + x0 + i];
                }
            }
            f[static_cast<size_t>(y) * cw + x] = s;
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
    normalise(f);
    return f;
}

// Fine colour texture of std `sd` with equal energy in every octave from 1 to
// 32 pixels (a power spectrum falling as 1 / f^2), as in a photograph of
// foliage: no block of it is flat.
std::vector<double> octaveTexture(std::mt19937 &rng, int cw, int ch, double sd)
{
    std::vector<double> texture(static_cast<size_t>(cw) * ch, 0.0);
    for (int factor : {1, 2, 4, 8, 16, 32}) {
        const std::vector<double> f = noiseField(rng, cw, ch, factor);
        for (size_t i = 0; i < f.size(); ++i) {
            texture[i] += sd / std::sqrt(6.0) * f[i];
        }
    }
    return texture;
}

enum class Scene { Flat, Ramp, Texture, Busy };

// The clean chroma plane of a w x h frame: flat grey, a smooth diagonal ramp,
// a ramp with sharp-edged patches of colour, or grey with fine colour texture
// everywhere (octaveTexture of std 4 per channel).
Bytes scene(Scene kind, int w, int h)
{
    const int cw = w / 2, ch = h / 2;
    Bytes plane(static_cast<size_t>(w) * ch);
    if (kind == Scene::Busy) {
        std::mt19937 rng(2024);
        for (int c = 0; c < 2; ++c) {
            const std::vector<double> texture = octaveTexture(rng, cw, ch, 4.0);
            for (int y = 0; y < ch; ++y) {
                for (int x = 0; x < cw; ++x) {
                    plane[static_cast<size_t>(y) * w + 2 * x + c] =
                        static_cast<uint8_t>(std::lround(128 + texture[static_cast<size_t>(y) * cw + x]));
                }
            }
        }
        return plane;
    }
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

// Noise of known std on four scenes: the estimate rises with the noise
// (strictly, at every step) and lands near the std that was added, where the
// scene leaves enough flat blocks and also where it leaves none (most of the
// busy scene's texture, std 4, is not counted as noise: without the texture
// term noise of std 2 on it read 3.7, std 3 read 4.6).
TEST(Estimate, RanksSyntheticNoiseOfKnownStd)
{
    const EstimateCase cases[] = {
        {Scene::Flat, 640, 360, 0.15},
        {Scene::Ramp, 640, 360, 0.15},
        {Scene::Texture, 640, 360, 0.25},
        {Scene::Busy, 640, 360, 0.30},  // without the texture term: +85% at std 2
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
            } else if (k.scene != Scene::Texture && k.scene != Scene::Busy) {
                EXPECT_NEAR(e.overall, overall, 0.4);
            }
        }
    }
}

// ---- Noise of the shapes cameras make ------------------------------------

enum class Shape { White, Blotchy, Bilinear, Sharpened, Compressed };

// 3x3 convolution of a w x h field (borders clamped).
std::vector<double> convolve3(const std::vector<double> &f, int w, int h, const double k[9])
{
    std::vector<double> out(f.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int j = -1; j <= 1; ++j) {
                for (int i = -1; i <= 1; ++i) {
                    s += k[(j + 1) * 3 + i + 1] *
                         f[static_cast<size_t>(std::clamp(y + j, 0, h - 1)) * w + std::clamp(x + i, 0, w - 1)];
                }
            }
            out[static_cast<size_t>(y) * w + x] = s;
        }
    }
    return out;
}


// Unit-std chroma noise (channel 0 = V, 1 = U) of a cw x ch chroma plane:
// white; the blotchy mix of the noise model; sensor noise on an RGGB mosaic
// of twice the size, demosaiced bilinearly and subsampled 2x2 to chroma as an
// ISP does; that, sharpened by an unsharp mask; or that, with its finest
// detail lost as compression loses it (a 2x2 box filter).
std::array<std::vector<double>, 2> shapedNoise(Shape shape, int cw, int ch, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::array<std::vector<double>, 2> out;
    if (shape == Shape::White || shape == Shape::Blotchy) {
        for (int c = 0; c < 2; ++c) {
            if (shape == Shape::White) {
                out[c] = noiseField(rng, cw, ch, 1);
            } else {
                out[c].assign(static_cast<size_t>(cw) * ch, 0.0);
                const int factors[3] = {1, 4, 8};
                const double parts[3] = {2.5, 4.0, 3.0};
                for (int k = 0; k < 3; ++k) {
                    const std::vector<double> f = noiseField(rng, cw, ch, factors[k]);
                    for (size_t i = 0; i < f.size(); ++i) {
                        out[c][i] += parts[k] * f[i];
                    }
                }
                normalise(out[c]);
            }
        }
        return out;
    }
    const int w = 2 * cw, h = 2 * ch;
    std::normal_distribution<double> normal;
    std::vector<double> rgb[3];
    for (auto &p : rgb) {
        p.assign(static_cast<size_t>(w) * h, 0.0);
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int site = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);  // R G / G B
            rgb[site][static_cast<size_t>(y) * w + x] = normal(rng);
        }
    }
    const double rb[9] = {0.25, 0.5, 0.25, 0.5, 1, 0.5, 0.25, 0.5, 0.25};
    const double g[9] = {0, 0.25, 0, 0.25, 1, 0.25, 0, 0.25, 0};
    for (int k = 0; k < 3; ++k) {
        rgb[k] = convolve3(rgb[k], w, h, k == 1 ? g : rb);
    }
    const double matrix[2][3] = {{0.5, -0.418688, -0.081312}, {-0.168736, -0.331264, 0.5}};
    for (int c = 0; c < 2; ++c) {
        out[c].assign(static_cast<size_t>(cw) * ch, 0.0);
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                double s = 0;
                for (int k = 0; k < 3; ++k) {
                    for (int j = 0; j < 2; ++j) {
                        for (int i = 0; i < 2; ++i) {
                            s += matrix[c][k] * rgb[k][static_cast<size_t>(2 * y + j) * w + 2 * x + i];
                        }
                    }
                }
                out[c][static_cast<size_t>(y) * cw + x] = s / 4;
            }
        }
        if (shape == Shape::Sharpened) {
            const double unsharp[9] = {-1.0 / 9, -1.0 / 9, -1.0 / 9, -1.0 / 9, 2 - 1.0 / 9,
                                       -1.0 / 9, -1.0 / 9, -1.0 / 9, -1.0 / 9};
            out[c] = convolve3(out[c], cw, ch, unsharp);
        } else if (shape == Shape::Compressed) {
            const double box[9] = {0, 0, 0, 0, 0.25, 0.25, 0, 0.25, 0.25};
            out[c] = convolve3(out[c], cw, ch, box);
        }
        normalise(out[c]);
    }
    return out;
}

struct ShapeCase {
    Shape shape;
    bool brightnessDependent;  // std from 0.4x at the dark left to 1.6x at the bright right
};

// A tuning engineer's frames: noise of each shape at faint to heavy levels on
// a smooth scene, with its luma. The estimate of each channel lands within
// 20% of the std that was added, also where the noise depends on brightness
// (the flattest blocks are then no noisier than the rest). The noise model
// alone read demosaiced noise 30-40% low, and brightness-dependent noise
// lower still.
TEST(Estimate, HoldsAcrossNoiseShapes)
{
    const int w = 512, h = 288, cw = w / 2, ch = h / 2;
    const ShapeCase cases[] = {
        {Shape::White, false},     {Shape::Blotchy, false},    {Shape::Bilinear, false},
        {Shape::Sharpened, false}, {Shape::Compressed, false}, {Shape::Bilinear, true},
    };
    for (const ShapeCase &k : cases) {
        const std::array<std::vector<double>, 2> noise = shapedNoise(k.shape, cw, ch, 31 + static_cast<int>(k.shape));
        for (double sd : {3.0, 6.0, 12.0}) {
            Bytes luma(static_cast<size_t>(w) * h);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    luma[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(k.brightnessDependent ? 20 + 215 * x / w : 128);
                }
            }
            Bytes plane = scene(Scene::Ramp, w, h);
            std::array<double, 2> added{};
            for (int c = 0; c < 2; ++c) {
                double square = 0;
                for (int y = 0; y < ch; ++y) {
                    for (int x = 0; x < cw; ++x) {
                        const double scale = k.brightnessDependent ? 0.4 + 1.2 * x / cw : 1.0;
                        uint8_t &p = plane[static_cast<size_t>(y) * w + 2 * x + c];
                        const int v = std::clamp(
                            static_cast<int>(std::lround(p + sd * scale * noise[c][static_cast<size_t>(y) * cw + x])),
                            0, 255);
                        square += (v - p) * static_cast<double>(v - p);
                        p = static_cast<uint8_t>(v);
                    }
                }
                added[c] = std::sqrt(square / (cw * ch));
            }
            CnrNoiseEstimate e;
            CnrNoiseProfile profile;
            ASSERT_EQ(cnr_tune_estimate_frame(luma.data(), plane.data(), w, h, &e, &profile), 0);
            SCOPED_TRACE(::testing::Message() << "shape " << static_cast<int>(k.shape) << " brightness-dependent "
                                              << k.brightnessDependent << " std " << sd);
            for (int c = 0; c < 2; ++c) {
                EXPECT_NEAR(e.channel[c], added[c], 0.2 * added[c]) << "channel " << c << " model "
                                                                    << profile.model[c] << " binned "
                                                                    << profile.binned[c];
            }
            EXPECT_EQ(profile.bins, CNR_TUNE_PROFILE_BINS);
        }
    }
}

// A clean photograph of a busy scene (fine colour texture everywhere, with
// the luma detail such a scene has) is left as it is by the shipped ladder:
// its texture reads as some noise (2.4), below both off points, and the busy
// scene's factor takes the levels it is tuned by down to a quarter of that. The same scene with heavy
// noise is denoised.
TEST(Estimate, ShippedLadderLeavesACleanBusyFrameAlone)
{
    const int w = 512, h = 288;
    CnrLadderSet set;
    char error[512];
    ASSERT_EQ(cnr_ladder_set_load(CNR_SOURCE_DIR "/tunings/ladder.json", &set, error, sizeof error), 0) << error;
    Bytes luma(static_cast<size_t>(w) * h);
    std::mt19937 rng(5);
    const std::vector<double> texture = noiseField(rng, w, h, 2);
    for (size_t i = 0; i < luma.size(); ++i) {
        luma[i] = static_cast<uint8_t>(std::clamp(std::lround(120 + 30 * texture[i]), 0L, 255L));
    }
    for (double sd : {0.0, 12.0}) {
        Bytes plane = scene(Scene::Busy, w, h);
        addNoise(plane, w, h, sd, 17);
        CnrNoiseEstimate e;
        CnrNoiseProfile profile;
        ASSERT_EQ(cnr_tune_estimate_frame(luma.data(), plane.data(), w, h, &e, &profile), 0);
        const float fine = cnr_tune_level(&e, &profile);
        const float coarse = e.overall * cnr_tune_busy_factor(e.overall, CNR_TUNE_BUSY_COARSE, &profile);
        CnrTuning t;
        CnrTuneTables tables;
        const int rc = cnr_ladder_set_tuning(&set, fine, coarse, cnr_tune_coarseness(&profile), &t, &tables, nullptr);
        EXPECT_EQ(rc, sd == 0 ? CNR_LADDER_OFF : CNR_LADDER_TUNED)
            << "std " << sd << ": estimate " << e.overall << ", levels " << fine << " / " << coarse
            << ", coarseness " << cnr_tune_coarseness(&profile) << ", luma detail " << profile.luma_detail;
    }
}

// The estimate reads only whole blocks (32x32 chroma pixels for the noise
// model, 8x8 for the binned measure), so what lies past them (here rows from
// 48 and columns from 128) and the start address of the plane change nothing.
TEST(Estimate, IgnoresPartialBlocksAndAlignment)
{
    const int w = 136, h = 100;
    Bytes plane = scene(Scene::Ramp, w, h);
    addNoise(plane, w, h, 4.0, 7);
    CnrNoiseEstimate a, b;
    ASSERT_EQ(cnr_tune_estimate(plane.data(), w, h, &a), 0);
    Bytes shifted(plane.size() + 1);
    std::copy(plane.begin(), plane.end(), shifted.begin() + 1);
    for (int y = 48; y < h / 2; ++y) {  // rows past the blocks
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

struct SizeCase {
    int width, height;
    bool accepted;
};

// The size rule on both sides of each of its boundaries: at least one block
// (64x64 pixels), the width a multiple of 4 (not of the block), the height
// even. An accepted frame of white noise of std 4 reads its one block and
// that noise.
TEST(Estimate, SizeRuleAtItsBoundaries)
{
    const SizeCase cases[] = {
        {64, 64, true},  {60, 64, false},  // the narrowest
        {68, 64, true},  {66, 64, false},  // a width past the block
        {64, 62, false},                   // lower than the block
        {64, 66, true},  {64, 65, false},  // a height past the block
    };
    for (const SizeCase &k : cases) {
        SCOPED_TRACE(::testing::Message() << k.width << "x" << k.height);
        std::mt19937 rng(3);
        std::normal_distribution<double> normal(0.0, 4.0);
        Bytes plane(static_cast<size_t>(k.width) * (k.height / 2));
        for (uint8_t &p : plane) {
            p = static_cast<uint8_t>(std::clamp(std::lround(128 + normal(rng)), 0L, 255L));
        }
        CnrNoiseEstimate e;
        ASSERT_EQ(cnr_tune_estimate(plane.data(), k.width, k.height, &e), k.accepted ? 0 : -1);
        if (k.accepted) {
            EXPECT_EQ(e.blocks, 1);
            for (int c = 0; c < 2; ++c) {
                EXPECT_NEAR(e.channel[c], 4.0, 0.8) << "channel " << c;
            }
        }
    }
}

struct QuantileCase {
    int across, down;           // blocks
    std::vector<int> contrast;  // of each block's checkerboard, row by row
    double energy;              // of the finest level in channel 0
};

// A level's energy is the tenth quantile of its blocks' energies,
// interpolated linearly between order statistics: of n blocks sorted
// ascending, the value at position 0.1 * (n - 1), counted from 0. Each block
// holds a checkerboard of one-pixel squares on grey, of contrast d in
// channel 0 (a finest-level energy of d^2 / 4 and nothing coarser) and 2d in
// channel 1 (four times that), the contrasts in no order.
TEST(Estimate, LevelEnergyIsTheInterpolatedTenthQuantileOfTheBlocks)
{
    const QuantileCase cases[] = {
        {1, 1, {7}, 12.25},                            // one block: its own
        {3, 3, {9, 5, 12, 1, 7, 10, 6, 11, 8}, 5.05},  // at 0.8, between contrasts 1 and 5: 0.25 + 0.8 * 6
        {6, 3, {12, 30, 9, 17, 21, 1, 14, 25, 19, 3, 28, 11, 16, 23, 10, 27, 13, 20},
         14.85},  // at 1.7, between contrasts 3 and 9: 2.25 + 0.7 * 18
    };
    for (const QuantileCase &k : cases) {
        const int w = 64 * k.across, h = 64 * k.down;
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        Bytes plane(static_cast<size_t>(w) * (h / 2));
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < w / 2; ++x) {
                const int d = k.contrast[(y / 32) * k.across + x / 32];
                for (int c = 0; c < 2; ++c) {
                    plane[static_cast<size_t>(y) * w + 2 * x + c] =
                        static_cast<uint8_t>(100 + ((x + y) % 2 == 0 ? d * (c + 1) : 0));
                }
            }
        }
        CnrNoiseEstimate e;
        ASSERT_EQ(cnr_tune_estimate(plane.data(), w, h, &e), 0);
        EXPECT_EQ(e.blocks, k.across * k.down);
        EXPECT_NEAR(e.level_energy[0][0], k.energy, 1e-4 * k.energy);
        EXPECT_NEAR(e.level_energy[1][0], 4 * k.energy, 4e-4 * k.energy);
    }
}

// The rms finest-level detail (Haar hl, lh and hh over 4, as the estimate
// scales them) of channel c of a chroma plane in its tenth flattest block of
// 32x32 pixels: what the estimate reports as texture on a plane of texture
// alone.
double finestDetail(const Bytes &plane, int w, int h, int c)
{
    std::vector<double> blocks;
    for (int by = 0; by < h / 64; ++by) {
        for (int bx = 0; bx < w / 64; ++bx) {
            double sum = 0;
            for (int y = 32 * by; y < 32 * by + 32; y += 2) {
                const uint8_t *r0 = plane.data() + static_cast<size_t>(y) * w + c, *r1 = r0 + w;
                for (int x = 32 * bx; x < 32 * bx + 32; x += 2) {
                    const double a = r0[2 * x], b = r0[2 * x + 2], p = r1[2 * x], q = r1[2 * x + 2];
                    const double hl = a - b + p - q, lh = a + b - p - q, hh = a - b - p + q;
                    sum += (hl * hl + lh * lh + hh * hh) / 16;
                }
            }
            blocks.push_back(sum / 256);
        }
    }
    std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 10, blocks.end());
    return std::sqrt(blocks[blocks.size() / 10]);
}

struct TextureCase {
    double texture[2];  // std of each channel's octaveTexture
    double noise;
};

// Fine texture of a different std on each channel (none on one) under
// noise: each channel's texture figure is the rms finest-level detail of its
// own clean texture (finestDetail), within 10% and 0.2, at any noise.
TEST(Estimate, ReportsEachChannelsTexture)
{
    const int w = 640, h = 360, cw = w / 2, ch = h / 2;
    const TextureCase cases[] = {{{8, 0}, 3}, {{4, 12}, 2}, {{12, 3}, 6}};
    for (const TextureCase &k : cases) {
        std::mt19937 rng(99);
        Bytes plane(static_cast<size_t>(w) * ch);
        for (int c = 0; c < 2; ++c) {
            const std::vector<double> texture = octaveTexture(rng, cw, ch, k.texture[c]);
            for (int y = 0; y < ch; ++y) {
                for (int x = 0; x < cw; ++x) {
                    plane[static_cast<size_t>(y) * w + 2 * x + c] = static_cast<uint8_t>(
                        std::clamp(std::lround(128 + texture[static_cast<size_t>(y) * cw + x]), 0L, 255L));
                }
            }
        }
        const double detail[2] = {finestDetail(plane, w, h, 0), finestDetail(plane, w, h, 1)};
        addNoise(plane, w, h, k.noise, 5);
        CnrNoiseEstimate e;
        ASSERT_EQ(cnr_tune_estimate(plane.data(), w, h, &e), 0);
        for (int c = 0; c < 2; ++c) {
            EXPECT_NEAR(e.texture[c], detail[c], 0.1 * detail[c] + 0.2)
                << "texture " << k.texture[0] << " / " << k.texture[1] << ", noise " << k.noise << ", channel " << c;
        }
    }
}

}  // namespace

namespace {

// The std of 8-bit samples is at most 127.5 (half at 0, half at 255), so no
// estimate may read more, whatever pattern the frame holds.
TEST(Estimate, NeverReadsAboveWhatBytesCanSpread)
{
    const int w = 256, h = 256;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    struct Case {
        const char *what;
        uint8_t (*sample)(int x, int y, int c, std::mt19937 &rng, std::uniform_int_distribution<int> &byte);
    };
    const Case cases[] = {
        {"checkerboard 0/255", [](int x, int y, int, std::mt19937 &, std::uniform_int_distribution<int> &) {
             return static_cast<uint8_t>((x + y) % 2 == 0 ? 0 : 255);
         }},
        {"checkerboard, channels apart", [](int x, int y, int c, std::mt19937 &, std::uniform_int_distribution<int> &) {
             return static_cast<uint8_t>((x + y + c) % 2 == 0 ? 0 : 255);
         }},
        {"2x2 checkerboard", [](int x, int y, int, std::mt19937 &, std::uniform_int_distribution<int> &) {
             return static_cast<uint8_t>((x / 2 + y / 2) % 2 == 0 ? 0 : 255);
         }},
        {"8x8 checkerboard", [](int x, int y, int, std::mt19937 &, std::uniform_int_distribution<int> &) {
             return static_cast<uint8_t>((x / 8 + y / 8) % 2 == 0 ? 0 : 255);
         }},
        {"random bytes", [](int, int, int, std::mt19937 &r, std::uniform_int_distribution<int> &b) {
             return static_cast<uint8_t>(b(r));
         }},
        {"random 0 or 255", [](int, int, int, std::mt19937 &r, std::uniform_int_distribution<int> &b) {
             return static_cast<uint8_t>(b(r) < 128 ? 0 : 255);
         }},
    };
    for (const Case &k : cases) {
        Bytes chroma(static_cast<size_t>(w) * h / 2), luma(static_cast<size_t>(w) * h);
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < w / 2; ++x) {
                for (int c = 0; c < 2; ++c) {
                    chroma[static_cast<size_t>(y) * w + 2 * x + c] = k.sample(x, y, c, rng, byte);
                }
            }
        }
        for (size_t i = 0; i < luma.size(); ++i) {
            luma[i] = static_cast<uint8_t>(byte(rng));
        }
        for (const uint8_t *l : {static_cast<const uint8_t *>(nullptr), static_cast<const uint8_t *>(luma.data())}) {
            CnrNoiseEstimate e;
            CnrNoiseProfile p;
            ASSERT_EQ(cnr_tune_estimate_frame(l, chroma.data(), w, h, &e, &p), 0) << k.what;
            const char *with = l != nullptr ? " with luma" : "";
            for (int c = 0; c < 2; ++c) {
                EXPECT_LE(e.channel[c], 127.5f) << k.what << with << ", channel " << c;
                EXPECT_GE(e.channel[c], 0.0f) << k.what << with << ", channel " << c;
                EXPECT_LE(p.model[c], 127.5f) << k.what << with << ", channel " << c;
                EXPECT_LE(p.binned[c], 127.5f) << k.what << with << ", channel " << c;
                for (int b = 0; b < p.bins; ++b) {
                    EXPECT_LE(p.channel[c][b], 127.5f) << k.what << with << ", channel " << c << ", bin " << b;
                }
            }
            EXPECT_LE(e.overall, 127.5f) << k.what << with;
            EXPECT_TRUE(std::isfinite(e.overall)) << k.what << with;
        }
    }
}

}  // namespace
