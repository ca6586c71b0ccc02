// SPDX-License-Identifier: BSD-2-Clause
// cnrtool's colour conversion held to exact BT.601 full-range codes (the JPEG
// matrix): a fixture of known colours with their codes, in both directions,
// sweeps over the range of U and V against the matrix evaluated in exact
// integer arithmetic, rounded to nearest with halves up and clamped to 0..255,
// and the chroma upsampling of a PNG written from a frame.
#include <gtest/gtest.h>
#include <png.h>
#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>
#include <set>
#include <vector>

#include "cnr_desk.h"

using cnrdesk::Format;
using cnrdesk::Frame;

namespace {

using Rgb = std::array<int, 3>;

// One colour with its exact codes.
struct Known {
    Rgb rgb;
    int y, u, v;
    Rgb back;  // rgbFromFrame of (y, u, v)
};

void PrintTo(const Known &k, std::ostream *os)
{
    *os << "rgb " << k.rgb[0] << "," << k.rgb[1] << "," << k.rgb[2];
}

// Worked by hand from Y = .299 R + .587 G + .114 B, U = 128 - .168736 R -
// .331264 G + .5 B, V = 128 + .5 R - .418688 G - .081312 B and back from
// R = Y + 1.402 (V - 128), G = Y - .344136 (U - 128) - .714136 (V - 128),
// B = Y + 1.772 (U - 128).
const Known kKnown[] = {
    {{0, 0, 0}, 0, 128, 128, {0, 0, 0}},
    {{255, 255, 255}, 255, 128, 128, {255, 255, 255}},
    {{128, 128, 128}, 128, 128, 128, {128, 128, 128}},
    {{255, 0, 0}, 76, 85, 255, {254, 0, 0}},        // V 255.5, clamped
    {{0, 255, 0}, 150, 44, 21, {0, 255, 1}},        // U 43.528, V 21.235
    {{0, 0, 255}, 29, 255, 107, {0, 0, 254}},       // U 255.5, clamped
    {{0, 255, 254}, 179, 171, 1, {1, 255, 255}},    // V 0.581
    {{255, 0, 255}, 105, 212, 235, {255, 0, 254}},  // back G -0.32
    {{254, 255, 0}, 226, 1, 148, {254, 255, 1}},    // U 0.669
    {{200, 100, 50}, 124, 86, 182, {200, 100, 50}},
    {{10, 20, 30}, 18, 135, 122, {10, 20, 30}},
    {{17, 230, 99}, 151, 98, 32, {16, 230, 98}},
    {{90, 60, 240}, 89, 213, 128, {89, 60, 240}},   // back B 239.62
    {{250, 180, 20}, 183, 36, 176, {250, 180, 20}},
};

// A frame of width x 2 pixels, every pixel (y, u, v).
Frame flatFrame(int y, int u, int v, Format layout, int width = 2)
{
    Frame frame;
    frame.width = width;
    frame.height = 2;
    frame.layout = layout;
    frame.luma.assign(static_cast<size_t>(width) * 2, static_cast<uint8_t>(y));
    for (int x = 0; x < width / 2; ++x) {
        const bool nv21 = layout == Format::Nv21;
        frame.chroma.push_back(static_cast<uint8_t>(nv21 ? v : u));
        frame.chroma.push_back(static_cast<uint8_t>(nv21 ? u : v));
    }
    return frame;
}

Rgb firstPixel(const std::vector<uint8_t> &rgb)
{
    return {rgb[0], rgb[1], rgb[2]};
}

// n / d rounded to nearest, halves up, clamped to 0..255; `tie` set when
// n / d lies exactly halfway, where floating point may round either way.
int code(int64_t n, int64_t d, bool *tie)
{
    int64_t q = n / d, r = n % d;
    if (r < 0) {
        q -= 1;
        r += d;
    }
    *tie = *tie || 2 * r == d;
    const int64_t rounded = q + (2 * r >= d ? 1 : 0);
    return static_cast<int>(std::clamp<int64_t>(rounded, 0, 255));
}

TEST(Colour, KnownColoursGiveTheirCodes)
{
    for (const Known &k : kKnown) {
        SCOPED_TRACE(::testing::PrintToString(k));
        // Four equal pixels: the 2x2 box average is the colour itself.
        std::vector<uint8_t> rgb;
        for (int i = 0; i < 4; ++i) {
            rgb.insert(rgb.end(), k.rgb.begin(), k.rgb.end());
        }
        const Frame frame = cnrdesk::frameFromRgb(rgb.data(), 2, 2);
        EXPECT_EQ(frame.luma, std::vector<uint8_t>(4, static_cast<uint8_t>(k.y)));
        ASSERT_EQ(frame.chroma.size(), 2u);
        EXPECT_EQ(frame.chroma[0], k.v);  // NV21: V first
        EXPECT_EQ(frame.chroma[1], k.u);
    }
}

TEST(Colour, KnownCodesGiveTheirColours)
{
    for (const Known &k : kKnown) {
        SCOPED_TRACE(::testing::PrintToString(k));
        for (Format layout : {Format::Nv21, Format::Nv12}) {
            const std::vector<uint8_t> rgb = cnrdesk::rgbFromFrame(flatFrame(k.y, k.u, k.v, layout));
            ASSERT_EQ(rgb.size(), 12u);
            for (size_t p = 0; p < 4; ++p) {
                EXPECT_EQ((Rgb{rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]}), k.back)
                    << cnrdesk::formatName(layout) << " pixel " << p;
            }
        }
    }
}

// Every U and V code at three luma levels, which between them leave every
// channel unclamped somewhere over the range of U and V.
TEST(Colour, EveryUAndVCodeGivesTheExactColour)
{
    int checked = 0;
    for (int y : {0, 128, 255}) {
        for (int u = 0; u < 256; ++u) {
            for (int v = 0; v < 256; ++v) {
                const int du = u - 128, dv = v - 128;
                bool tie = false;
                const Rgb want = {code(1000 * y + 1402 * dv, 1000, &tie),
                                  code(int64_t{1000000} * y - 344136 * du - 714136 * dv, 1000000, &tie),
                                  code(1000 * y + 1772 * du, 1000, &tie)};
                if (tie) {
                    continue;
                }
                ++checked;
                const Rgb got = firstPixel(cnrdesk::rgbFromFrame(flatFrame(y, u, v, Format::Nv21)));
                ASSERT_EQ(got, want) << "y " << y << " u " << u << " v " << v;
            }
        }
    }
    EXPECT_GT(checked, 3 * 256 * 256 * 9 / 10);
}

// A grid of colours, each a 2x2 block of one frame, against the exact codes;
// their U and V codes cover 1 to 255 (0 is reached only halfway, at yellow
// for U and cyan for V).
TEST(Colour, AGridOfColoursGivesTheExactCodes)
{
    constexpr int kStep = 3, kLevels = 256 / kStep + 1;  // 0, 3, ..., 255
    const int width = 2 * kLevels, height = 2 * kLevels * kLevels;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    auto colourOf = [&](int bx, int by) { return Rgb{kStep * bx, kStep * (by % kLevels), kStep * (by / kLevels)}; };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = colourOf(x / 2, y / 2);
            std::copy(c.begin(), c.end(), rgb.begin() + 3 * (static_cast<size_t>(y) * width + x));
        }
    }
    const Frame frame = cnrdesk::frameFromRgb(rgb.data(), width, height);
    std::set<int> us, vs;
    for (int by = 0; by < height / 2; ++by) {
        for (int bx = 0; bx < width / 2; ++bx) {
            const Rgb c = colourOf(bx, by);
            const int64_t r = c[0], g = c[1], b = c[2];
            bool lumaTie = false, uTie = false, vTie = false;
            const int y = code(299 * r + 587 * g + 114 * b, 1000, &lumaTie);
            const int u = code(128000000 - 168736 * r - 331264 * g + 500000 * b, 1000000, &uTie);
            const int v = code(128000000 + 500000 * r - 418688 * g - 81312 * b, 1000000, &vTie);
            const size_t at = static_cast<size_t>(2 * by) * width + 2 * bx;
            if (!lumaTie) {
                ASSERT_EQ(frame.luma[at], y) << "rgb " << r << "," << g << "," << b;
            }
            if (!vTie) {
                ASSERT_EQ(frame.chroma[static_cast<size_t>(by) * width + 2 * bx], v) << "rgb " << r << "," << g << "," << b;
                vs.insert(v);
            }
            if (!uTie) {
                ASSERT_EQ(frame.chroma[static_cast<size_t>(by) * width + 2 * bx + 1], u)
                    << "rgb " << r << "," << g << "," << b;
                us.insert(u);
            }
        }
    }
    EXPECT_EQ(us.size(), 255u);
    EXPECT_EQ(*us.begin(), 1);
    EXPECT_EQ(vs.size(), 255u);
    EXPECT_EQ(*vs.begin(), 1);
}

// A frame whose luma and chroma change from pixel to pixel, written as a PNG
// and decoded: each pixel's U and V are the bilinear interpolation of the
// chroma samples, each sited at the centre of its 2x2 block, with the first
// and last rows and columns held at the frame's edges; its RGB the exact
// codes of that Y, U and V. NV12 gives the PNG of the same frame in NV21.
TEST(Colour, PngChromaIsInterpolatedBetweenTheSampleCentres)
{
    constexpr int width = 16, height = 8, cw = width / 2, ch = height / 2;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> luma(40, 215), chroma(28, 228);
    Frame nv21;
    nv21.width = width;
    nv21.height = height;
    nv21.layout = Format::Nv21;
    for (int i = 0; i < width * height; ++i) {
        nv21.luma.push_back(static_cast<uint8_t>(luma(rng)));
    }
    for (int i = 0; i < width * ch; ++i) {
        nv21.chroma.push_back(static_cast<uint8_t>(chroma(rng)));
    }
    // Chroma sample (cx, cy) less 128: component 0 is V, 1 is U.
    const auto sample = [&](int cx, int cy, int k) {
        return nv21.chroma[std::clamp(cy, 0, ch - 1) * width + 2 * std::clamp(cx, 0, cw - 1) + k] - 128;
    };
    // Pixel i of a row or column lies at (2i - 1) / 4 in units of chroma
    // samples: between samples lo and lo + 1, with weights in quarters.
    struct Tap {
        int at, quarters;
    };
    const auto taps = [](int i) {
        const int lo = static_cast<int>(std::floor((2 * i - 1) / 4.0));
        const int f = 2 * i - 1 - 4 * lo;
        return std::array<Tap, 2>{Tap{lo, 4 - f}, Tap{lo + 1, f}};
    };
    std::vector<Rgb> want(width * height);
    std::vector<bool> tie(width * height * 3, false);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int64_t s[2] = {0, 0};  // sixteenths
            for (const Tap &ty : taps(y)) {
                for (const Tap &tx : taps(x)) {
                    for (int k = 0; k < 2; ++k) {
                        s[k] += tx.quarters * ty.quarters * sample(tx.at, ty.at, k);
                    }
                }
            }
            const int64_t yy = nv21.luma[y * width + x], v = s[0], u = s[1];
            bool t[3] = {false, false, false};
            want[y * width + x] = {code(16000 * yy + 1402 * v, 16000, &t[0]),
                                   code(16000000 * yy - 344136 * u - 714136 * v, 16000000, &t[1]),
                                   code(16000 * yy + 1772 * u, 16000, &t[2])};
            for (int k = 0; k < 3; ++k) {
                tie[3 * (y * width + x) + k] = t[k];
            }
        }
    }
    Frame nv12 = nv21;
    cnrdesk::convertLayout(nv12, Format::Nv12);
    for (const Frame *frame : {&nv21, &nv12}) {
        SCOPED_TRACE(cnrdesk::formatName(frame->layout));
        FILE *file = tmpfile();
        ASSERT_NE(file, nullptr);
        cnrdesk::writePng(file, "interpolated.png", cnrdesk::rgbFromFrame(*frame), width, height);
        rewind(file);
        png_image image = {};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_stdio(&image, file)) << image.message;
        image.format = PNG_FORMAT_RGB;
        ASSERT_EQ(PNG_IMAGE_SIZE(image), static_cast<size_t>(width * height * 3));
        std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
        fclose(file);
        for (int y = 0; y < height; ++y) {
            std::vector<Rgb> got(width), expected(want.begin() + y * width, want.begin() + (y + 1) * width);
            for (int x = 0; x < width; ++x) {
                for (int k = 0; k < 3; ++k) {
                    const size_t at = 3 * (y * width + x) + k;
                    got[x][k] = rgb[at];
                    if (tie[at]) {
                        expected[x][k] = rgb[at];  // exactly halfway: floating point may round either way
                    }
                }
            }
            EXPECT_EQ(got, expected) << "row " << y;
        }
    }
}

}  // namespace
