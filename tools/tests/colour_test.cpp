// SPDX-License-Identifier: BSD-2-Clause
// The desk's colour conversion held to the standards' codes within one code
// (libyuv's fixed point is that close, not exact): BT.601 full range (the
// JPEG matrix, the default) by a fixture of known colours in both directions,
// sweeps over the range of U and V against the matrix evaluated in exact
// integer arithmetic, and the chroma upsampling of a PNG written from a frame;
// then every matrix and range against the standard formulas, limited range
// against full, round trips, and cnrtool's --matrix and --range (a
// limited-range frame's noise read on the full-range scale, bad names
// refused).
#include <gtest/gtest.h>
#include <png.h>
#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <random>
#include <set>
#include <vector>

#include "cnr_desk.h"
#include "support/tool_support.h"

using cnrdesk::Colour;
using cnrdesk::Format;
using cnrdesk::Matrix;
using cnrdesk::Range;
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

// The conversion is held to within one code of the exact values.
constexpr int kCode = 1;

::testing::AssertionResult near(const Rgb &got, const Rgb &want)
{
    for (int k = 0; k < 3; ++k) {
        if (std::abs(got[k] - want[k]) > kCode) {
            return ::testing::AssertionFailure() << "got " << got[0] << "," << got[1] << "," << got[2] << " want "
                                                 << want[0] << "," << want[1] << "," << want[2];
        }
    }
    return ::testing::AssertionSuccess();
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
        for (uint8_t y : frame.luma) {
            EXPECT_NEAR(y, k.y, kCode);
        }
        ASSERT_EQ(frame.chroma.size(), 2u);
        EXPECT_NEAR(frame.chroma[0], k.v, kCode);  // NV21: V first
        EXPECT_NEAR(frame.chroma[1], k.u, kCode);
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
                EXPECT_TRUE(near(Rgb{rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]}, k.back))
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
                ASSERT_TRUE(near(got, want)) << "y " << y << " u " << u << " v " << v;
            }
        }
    }
    EXPECT_GT(checked, 3 * 256 * 256 * 9 / 10);
}

// Colours over the RGB cube in steps of `step` (`levels` of them per
// component), each a 2x2 block of one image: block column bx is red,
// block row by green (by % levels) and blue (by / levels).
struct ColourGrid {
    ColourGrid(int stepOf, int levelsOf)
        : step(stepOf), levels(levelsOf), width(2 * levelsOf), height(2 * levelsOf * levelsOf),
          rgb(static_cast<size_t>(width) * height * 3)
    {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Rgb c = colourOf(x / 2, y / 2);
                std::copy(c.begin(), c.end(), rgb.begin() + 3 * (static_cast<size_t>(y) * width + x));
            }
        }
    }
    Rgb colourOf(int bx, int by) const { return Rgb{step * bx, step * (by % levels), step * (by / levels)}; }

    int step, levels, width, height;
    std::vector<uint8_t> rgb;
};

// A grid of colours, each a 2x2 block of one frame, against the exact codes;
// their U and V codes cover 1 to 255 (0 is reached only halfway, at yellow
// for U and cyan for V).
TEST(Colour, AGridOfColoursGivesTheExactCodes)
{
    const ColourGrid grid(3, 256 / 3 + 1);  // 0, 3, ..., 255
    const int width = grid.width, height = grid.height;
    const std::vector<uint8_t> &rgb = grid.rgb;
    const auto colourOf = [&](int bx, int by) { return grid.colourOf(bx, by); };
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
                ASSERT_NEAR(frame.luma[at], y, kCode) << "rgb " << r << "," << g << "," << b;
            }
            const int gotV = frame.chroma[static_cast<size_t>(by) * width + 2 * bx];
            const int gotU = frame.chroma[static_cast<size_t>(by) * width + 2 * bx + 1];
            if (!vTie) {
                ASSERT_NEAR(gotV, v, kCode) << "rgb " << r << "," << g << "," << b;
            }
            if (!uTie) {
                ASSERT_NEAR(gotU, u, kCode) << "rgb " << r << "," << g << "," << b;
            }
            us.insert(gotU);
            vs.insert(gotV);
        }
    }
    // Every code from the lowest to 255 is reached: no code is skipped.
    EXPECT_LE(*us.begin(), 1);
    EXPECT_EQ(us.size(), 256u - *us.begin());
    EXPECT_EQ(*us.rbegin(), 255);
    EXPECT_LE(*vs.begin(), 1);
    EXPECT_EQ(vs.size(), 256u - *vs.begin());
    EXPECT_EQ(*vs.rbegin(), 255);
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
            for (int x = 0; x < width; ++x) {
                Rgb got, expected = want[y * width + x];
                for (int k = 0; k < 3; ++k) {
                    const size_t at = 3 * (y * width + x) + k;
                    got[k] = rgb[at];
                    if (tie[at]) {
                        expected[k] = rgb[at];  // exactly halfway: may round either way
                    }
                }
                EXPECT_TRUE(near(got, expected)) << "row " << y << " column " << x;
            }
        }
    }
}


// ---- Every matrix and range

const Colour kColours[] = {{Matrix::Bt601, Range::Full},
                           {Matrix::Bt601, Range::Limited},
                           {Matrix::Bt709, Range::Full},
                           {Matrix::Bt709, Range::Limited}};

std::string nameOf(const Colour &c)
{
    return std::string(cnrdesk::matrixName(c.matrix)) + " " + cnrdesk::rangeName(c.range);
}

// The standards' formulas in floating point: BT.601 Kr .299, Kb .114; BT.709
// Kr .2126, Kb .0722. Full range Y = Kr R + Kg G + Kb B, U = (B - Y) /
// (2 (1 - Kb)), V = (R - Y) / (2 (1 - Kr)), both about 128; limited range Y
// 16 + 219/255 of that, U and V 224/255 of it.
struct Standard {
    double kr, kb, ys, yo, cs;
    explicit Standard(const Colour &c)
        : kr(c.matrix == Matrix::Bt709 ? 0.2126 : 0.299),
          kb(c.matrix == Matrix::Bt709 ? 0.0722 : 0.114),
          ys(c.range == Range::Limited ? 219.0 / 255 : 1),
          yo(c.range == Range::Limited ? 16 : 0),
          cs(c.range == Range::Limited ? 224.0 / 255 : 1)
    {
    }
    std::array<double, 3> yuv(double r, double g, double b) const
    {
        const double y = kr * r + (1 - kr - kb) * g + kb * b;
        return {yo + ys * y, 128 + cs * (b - y) / (2 * (1 - kb)), 128 + cs * (r - y) / (2 * (1 - kr))};
    }
    std::array<double, 3> rgb(double y, double u, double v) const
    {
        const double l = (y - yo) / ys, cu = (u - 128) / cs, cv = (v - 128) / cs;
        const double r = l + 2 * (1 - kr) * cv, b = l + 2 * (1 - kb) * cu;
        return {r, (l - kr * r - kb * b) / (1 - kr - kb), b};
    }
};

int rounded(double v)
{
    return static_cast<int>(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
}

Rgb roundedAll(const std::array<double, 3> &v)
{
    return {rounded(v[0]), rounded(v[1]), rounded(v[2])};
}

// Known colours with their codes in each matrix and range as the standards
// give them (the colour-bar values of video test patterns).
TEST(Colour, KnownColoursInEveryMatrixAndRange)
{
    struct Case {
        Colour colour;
        Rgb rgb, yuv;
    };
    const Case cases[] = {
        {kColours[0], {255, 255, 255}, {255, 128, 128}}, {kColours[0], {0, 0, 0}, {0, 128, 128}},
        {kColours[0], {128, 128, 128}, {128, 128, 128}}, {kColours[0], {255, 0, 0}, {76, 85, 255}},
        {kColours[0], {0, 255, 0}, {150, 44, 21}},       {kColours[0], {0, 0, 255}, {29, 255, 107}},
        {kColours[1], {255, 255, 255}, {235, 128, 128}}, {kColours[1], {0, 0, 0}, {16, 128, 128}},
        {kColours[1], {128, 128, 128}, {126, 128, 128}}, {kColours[1], {255, 0, 0}, {81, 90, 240}},
        {kColours[1], {0, 255, 0}, {145, 54, 34}},       {kColours[1], {0, 0, 255}, {41, 240, 110}},
        {kColours[2], {255, 255, 255}, {255, 128, 128}}, {kColours[2], {0, 0, 0}, {0, 128, 128}},
        {kColours[2], {128, 128, 128}, {128, 128, 128}}, {kColours[2], {255, 0, 0}, {54, 99, 255}},
        {kColours[2], {0, 255, 0}, {182, 30, 12}},       {kColours[2], {0, 0, 255}, {18, 255, 116}},
        {kColours[3], {255, 255, 255}, {235, 128, 128}}, {kColours[3], {0, 0, 0}, {16, 128, 128}},
        {kColours[3], {128, 128, 128}, {126, 128, 128}}, {kColours[3], {255, 0, 0}, {63, 102, 240}},
        {kColours[3], {0, 255, 0}, {173, 42, 26}},       {kColours[3], {0, 0, 255}, {32, 240, 118}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(nameOf(c.colour) + " rgb " + std::to_string(c.rgb[0]) + "," + std::to_string(c.rgb[1]) + "," +
                     std::to_string(c.rgb[2]));
        // The table agrees with the formula: it pins the formula too.
        const std::array<double, 3> exact = Standard(c.colour).yuv(c.rgb[0], c.rgb[1], c.rgb[2]);
        EXPECT_EQ(roundedAll(exact), c.yuv);
        std::vector<uint8_t> rgb;
        for (int i = 0; i < 4; ++i) {
            rgb.insert(rgb.end(), c.rgb.begin(), c.rgb.end());
        }
        const Frame frame = cnrdesk::frameFromRgb(rgb.data(), 2, 2, c.colour);
        ASSERT_EQ(frame.chroma.size(), 2u);
        EXPECT_TRUE(near(Rgb{frame.luma[3], frame.chroma[1], frame.chroma[0]}, c.yuv)) << "Y, U, V";
        // Back: the codes give the colour the formula gives them.
        const Rgb want = roundedAll(Standard(c.colour).rgb(c.yuv[0], c.yuv[1], c.yuv[2]));
        const std::vector<uint8_t> back =
            cnrdesk::rgbFromFrame(flatFrame(c.yuv[0], c.yuv[1], c.yuv[2], Format::Nv12), c.colour);
        EXPECT_TRUE(near(firstPixel(back), want)) << "back";
    }
}

// Every U and V code (limited range: 16..240) at luma levels that between
// them leave every channel unclamped somewhere, decoded in each matrix and
// range, against the formula. Each colour fills three chroma samples, the
// middle one's pixels read, so that the upsampling mixes nothing else in.
TEST(Colour, EveryUAndVCodeInEveryMatrixAndRangeGivesTheStandardColour)
{
    for (const Colour &colour : kColours) {
        SCOPED_TRACE(nameOf(colour));
        const bool limited = colour.range == Range::Limited;
        const int lo = limited ? 16 : 0, hi = limited ? 240 : 255;
        const Standard standard(colour);
        for (int y : {lo, limited ? 126 : 128, limited ? 235 : 255}) {
            for (int u = lo; u <= hi; ++u) {
                Frame frame;
                frame.width = 6 * 256;
                frame.height = 2;
                frame.layout = Format::Nv21;
                frame.luma.assign(static_cast<size_t>(frame.width) * 2, static_cast<uint8_t>(y));
                for (int v = 0; v < 256; ++v) {
                    for (int k = 0; k < 3; ++k) {
                        frame.chroma.push_back(static_cast<uint8_t>(v));
                        frame.chroma.push_back(static_cast<uint8_t>(u));
                    }
                }
                const std::vector<uint8_t> rgb = cnrdesk::rgbFromFrame(frame, colour);
                for (int v = lo; v <= hi; ++v) {
                    const size_t at = 3 * static_cast<size_t>(6 * v + 2);
                    ASSERT_TRUE(near(Rgb{rgb[at], rgb[at + 1], rgb[at + 2]}, roundedAll(standard.rgb(y, u, v))))
                        << "y " << y << " u " << u << " v " << v;
                }
            }
        }
    }
}

// A grid of colours over the RGB cube, each a 2x2 block, encoded in each
// matrix and range against the formula; limited range keeps luma to 16..235
// and chroma to 16..240 and reaches both ends (within a code).
TEST(Colour, AGridOfColoursInEveryMatrixAndRangeGivesTheStandardCodes)
{
    const ColourGrid grid(5, 255 / 5 + 1);  // 0, 5, ..., 255
    const int width = grid.width, height = grid.height;
    const std::vector<uint8_t> &rgb = grid.rgb;
    const auto colourOf = [&](int bx, int by) { return grid.colourOf(bx, by); };
    for (const Colour &colour : kColours) {
        SCOPED_TRACE(nameOf(colour));
        const Standard standard(colour);
        const Frame frame = cnrdesk::frameFromRgb(rgb.data(), width, height, colour);
        for (int by = 0; by < height / 2; ++by) {
            for (int bx = 0; bx < width / 2; ++bx) {
                const Rgb c = colourOf(bx, by);
                const size_t pair = static_cast<size_t>(by) * width + 2 * bx;
                const Rgb got{frame.luma[static_cast<size_t>(2 * by) * width + 2 * bx], frame.chroma[pair + 1],
                              frame.chroma[pair]};
                ASSERT_TRUE(near(got, roundedAll(standard.yuv(c[0], c[1], c[2]))))
                    << "rgb " << c[0] << "," << c[1] << "," << c[2];
            }
        }
        if (colour.range == Range::Limited) {
            const auto [ylo, yhi] = std::minmax_element(frame.luma.begin(), frame.luma.end());
            const auto [clo, chi] = std::minmax_element(frame.chroma.begin(), frame.chroma.end());
            EXPECT_GE(*ylo, 16);
            EXPECT_LE(*ylo, 16 + kCode);
            EXPECT_LE(*yhi, 235);
            EXPECT_GE(*yhi, 235 - kCode);
            EXPECT_GE(*clo, 16);
            EXPECT_LE(*clo, 16 + kCode);
            EXPECT_LE(*chi, 240);
            EXPECT_GE(*chi, 240 - kCode);
        }
    }
}

// A photograph-like image converted in full and in limited range: the
// limited codes are the full ones squeezed about 16 (luma, by 219/255) and
// 128 (chroma, by 224/255).
TEST(Colour, LimitedRangeIsFullRangeSqueezed)
{
    constexpr int width = 64, height = 32;
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> code(0, 255);
    std::vector<uint8_t> rgb(width * height * 3);
    for (uint8_t &b : rgb) {
        b = static_cast<uint8_t>(code(rng));
    }
    for (Matrix matrix : {Matrix::Bt601, Matrix::Bt709}) {
        SCOPED_TRACE(cnrdesk::matrixName(matrix));
        const Frame full = cnrdesk::frameFromRgb(rgb.data(), width, height, {matrix, Range::Full});
        const Frame limited = cnrdesk::frameFromRgb(rgb.data(), width, height, {matrix, Range::Limited});
        // Each side is within a code of the exact value, and the full-range
        // code carries its rounding (half a code) into the squeeze.
        constexpr double kBound = 2 * kCode + 0.5;
        for (size_t i = 0; i < full.luma.size(); ++i) {
            ASSERT_NEAR(limited.luma[i], 16 + 219.0 / 255 * full.luma[i], kBound) << "luma " << i;
        }
        for (size_t i = 0; i < full.chroma.size(); ++i) {
            if (full.chroma[i] == 0 || full.chroma[i] == 255) {
                continue;  // clamped in full range
            }
            ASSERT_NEAR(limited.chroma[i], 128 + 224.0 / 255 * (full.chroma[i] - 128), kBound) << "chroma " << i;
        }
    }
}

// Blocks of one colour go there and back within three codes inside the block
// (where the chroma upsampling reads only the block's own samples): a code
// off in Y, U or V each way can add up to that in one channel.
TEST(Colour, RoundTripsInEveryMatrixAndRangeStayClose)
{
    constexpr int kBlock = 8, width = 8 * kBlock, height = 8 * kBlock;
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> code(0, 255);
    std::vector<Rgb> blocks(64);
    for (Rgb &b : blocks) {
        b = {code(rng), code(rng), code(rng)};
    }
    std::vector<uint8_t> rgb(width * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb &b = blocks[(y / kBlock) * 8 + x / kBlock];
            std::copy(b.begin(), b.end(), rgb.begin() + 3 * (y * width + x));
        }
    }
    for (const Colour &colour : kColours) {
        SCOPED_TRACE(nameOf(colour));
        const std::vector<uint8_t> back = cnrdesk::rgbFromFrame(cnrdesk::frameFromRgb(rgb.data(), width, height, colour), colour);
        int worst = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (y % kBlock < 2 || y % kBlock > 5 || x % kBlock < 2 || x % kBlock > 5) {
                    continue;
                }
                for (int k = 0; k < 3; ++k) {
                    const size_t at = 3 * (y * width + x) + k;
                    worst = std::max(worst, std::abs(back[at] - rgb[at]));
                }
            }
        }
        EXPECT_LE(worst, 3);
    }
}

TEST(Colour, NamesInAnyCaseAndOddSizes)
{
    const struct {
        const char *name;
        std::optional<Matrix> matrix;
        std::optional<Range> range;
    } names[] = {{"bt601", Matrix::Bt601, {}},  {"BT709", Matrix::Bt709, {}}, {"Bt601", Matrix::Bt601, {}},
                 {"full", {}, Range::Full},     {"LIMITED", {}, Range::Limited}, {"bt2020", {}, {}},
                 {"", {}, {}},                  {"tv", {}, {}},                 {"bt709 ", {}, {}}};
    for (const auto &n : names) {
        EXPECT_EQ(cnrdesk::matrixNamed(n.name), n.matrix) << "'" << n.name << "'";
        EXPECT_EQ(cnrdesk::rangeNamed(n.name), n.range) << "'" << n.name << "'";
    }
    for (Matrix m : {Matrix::Bt601, Matrix::Bt709}) {
        EXPECT_EQ(cnrdesk::matrixNamed(cnrdesk::matrixName(m)), m);
    }
    // 4:2:0 needs even sizes: an odd one is refused as bad input.
    const std::vector<uint8_t> rgb(6 * 3 * 3, 100);
    for (const Colour &colour : kColours) {
        try {
            cnrdesk::frameFromRgb(rgb.data(), 6, 3, colour);
            ADD_FAILURE() << "6x3 accepted in " << nameOf(colour);
        } catch (const cnrdesk::Failure &e) {
            EXPECT_EQ(e.status, cnrdesk::kExitInput);
            EXPECT_NE(std::string(e.what()).find("even"), std::string::npos) << e.what();
        }
    }
}

// ---- cnrtool's --matrix and --range

using cnrtooltest::Bytes;
namespace fs = std::filesystem;
using cnrtooltest::Result;

class ColourToolTest : public cnrtooltest::ScratchTest {
  protected:
    ColourToolTest() : ScratchTest("colour_test") {}

    Result tool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{CNRTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return cnrtooltest::runProgram(argv, dir, dir);
    }

    double estimate(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args{"estimate", "-i", "f.nv21", "-W", std::to_string(kW), "-H", std::to_string(kH)};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // "f.nv21: noise 3.21 (V ...": the overall figure.
        const size_t at = r.out.find("noise ");
        EXPECT_NE(at, std::string::npos) << r.out;
        return at == std::string::npos ? 0 : std::stod(r.out.substr(at + 6));
    }

    static constexpr int kW = 256, kH = 192;
};

// A full-range frame: a luma ramp, chroma of white noise of std `sd` about
// a gentle ramp.
Frame noisyFullRange(int w, int h, double sd, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0, sd);
    Frame f;
    f.width = w;
    f.height = h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            f.luma.push_back(static_cast<uint8_t>(40 + 160 * x / w));
        }
    }
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w; ++x) {
            f.chroma.push_back(static_cast<uint8_t>(std::clamp(std::lround(110 + 30.0 * x / w + normal(rng)), 0L, 255L)));
        }
    }
    return f;
}

// The same frame in limited range.
Frame squeezed(const Frame &full)
{
    Frame f = full;
    for (uint8_t &y : f.luma) {
        y = static_cast<uint8_t>(std::lround(16 + 219.0 / 255 * y));
    }
    for (uint8_t &c : f.chroma) {
        c = static_cast<uint8_t>(std::lround(128 + 224.0 / 255 * (c - 128)));
    }
    return f;
}

void writeFrame(const fs::path &path, const Frame &f)
{
    Bytes bytes = f.luma;
    bytes.insert(bytes.end(), f.chroma.begin(), f.chroma.end());
    cnrtooltest::writeBytes(path, bytes);
}

// Limited-range data holds 224/255 of the noise: read as it is, the estimate
// is about 12 % low; with --range limited it is that of the full-range frame.
TEST_F(ColourToolTest, ALimitedRangeFrameIsEstimatedOnTheFullRangeScale)
{
    for (double sd : {2.0, 5.0}) {
        SCOPED_TRACE("std " + std::to_string(sd));
        const Frame full = noisyFullRange(kW, kH, sd, 3);
        writeFrame(at("f.nv21"), full);
        const double reference = estimate({});
        writeFrame(at("f.nv21"), squeezed(full));
        const double plain = estimate({});
        const double scaled = estimate({"--range", "limited"});
        EXPECT_NEAR(scaled / reference, 1.0, 0.03) << scaled << " against " << reference;
        EXPECT_NEAR(plain / reference, 224.0 / 255, 0.03) << plain << " against " << reference;
        EXPECT_EQ(estimate({"--range", "FULL"}), plain);
    }
}

// convert takes --matrix and --range to the conversion both ways, and
// refuses names it does not know before writing anything.
TEST_F(ColourToolTest, ConvertUsesTheMatrixAndRangeAndRefusesOthers)
{
    constexpr int w = 16, h = 8;
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> code(0, 255);
    std::vector<uint8_t> rgb(w * h * 3);
    for (uint8_t &b : rgb) {
        b = static_cast<uint8_t>(code(rng));
    }
    FILE *file = fopen(at("in.png").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    cnrdesk::writePng(file, "in.png", rgb, w, h);
    fclose(file);
    for (const Colour &colour : kColours) {
        SCOPED_TRACE(nameOf(colour));
        const Result r = tool({"convert", "-i", "in.png", "-o", "out.nv21", "--matrix",
                               colour.matrix == Matrix::Bt709 ? "BT709" : "bt601", "--range",
                               cnrdesk::rangeName(colour.range)});
        ASSERT_EQ(r.status, 0) << r.err;
        const Frame want = cnrdesk::frameFromRgb(rgb.data(), w, h, colour);
        Bytes bytes = want.luma;
        bytes.insert(bytes.end(), want.chroma.begin(), want.chroma.end());
        EXPECT_EQ(cnrtooltest::readBytes(at("out.nv21")), bytes);
        const Result back = tool({"convert", "-i", "out.nv21", "-W", "16", "-H", "8", "-o", "back.png", "--matrix",
                                  cnrdesk::matrixName(colour.matrix), "--range", cnrdesk::rangeName(colour.range)});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(cnrdesk::readPng(at("back.png").string(), colour).luma,
                  cnrdesk::frameFromRgb(cnrdesk::rgbFromFrame(want, colour).data(), w, h, colour).luma);
    }
    fs::remove(at("out.nv21"));
    const std::vector<std::vector<std::string>> refused = {
        {"convert", "-i", "in.png", "-o", "out.nv21", "--matrix", "bt2020"},
        {"convert", "-i", "in.png", "-o", "out.nv21", "--range", "tv"},
        {"denoise", "-i", "in.png", "-o", "out.nv21", "-t", "auto", "--range", "studio"},
        {"average", "-i", "in.png", "-o", "out.nv21", "--matrix", "709"},
        {"estimate", "-i", "in.png", "--range", ""},
    };
    for (const auto &args : refused) {
        const Result r = tool(args);
        EXPECT_EQ(r.status, 2) << args.back();
        const bool matrix = args[args.size() - 2] == "--matrix";
        EXPECT_NE(r.err.find(matrix ? "bt601 or bt709" : "full or limited"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(at("out.nv21"))) << args.back();
    }
}

}  // namespace
