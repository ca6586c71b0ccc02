// SPDX-License-Identifier: BSD-2-Clause
// RGB <-> YUV 4:2:0 in BT.601 or BT.709, full or limited range, through
// libyuv where it is accurate, by hand from the standards' coefficients where
// it is not:
// - encoding: libyuv has BT.601 only (RAWToJ420 full, RAWToI420 limited);
//   BT.709 is encoded here.
// - decoding: libyuv's full-range constants are within a code of the
//   standard; its limited-range ones hold the blue-from-U factor at 2.0 (an
//   8-bit coefficient's limit) where BT.601 needs 2.018 and BT.709 2.112, so
//   blue comes out up to 2 codes off in BT.601 and 13 in BT.709. Limited
//   range is decoded here.
#include "cnr_desk.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

namespace cnrdesk {

namespace {

std::string lowered(const std::string &name)
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

void checkEven(int width, int height, const char *what)
{
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        inputError(std::string(what) + ": " + std::to_string(width) + "x" + std::to_string(height) +
                   ": converting between RGB and YUV 4:2:0 needs a positive, even width and height");
    }
}

uint8_t codeOf(double v)
{
    const double r = std::floor(v + 0.5);
    return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// The luma coefficients of a matrix.
struct Coefficients {
    double kr, kb;
};
Coefficients coefficientsOf(Matrix matrix)
{
    return matrix == Matrix::Bt709 ? Coefficients{0.2126, 0.0722} : Coefficients{0.299, 0.114};
}

// BT.709 (Kr .2126, Kb .0722): Y = Kr R + (1 - Kr - Kb) G + Kb B,
// U = (B - Y) / (2 (1 - Kb)), V = (R - Y) / (2 (1 - Kr)); limited range
// scales Y by 219/255 about 16 and U, V by 224/255 about 128. Chroma of each
// 2x2 block is the mean of its four pixels' U and V, rounded once.
void encodeBt709(const uint8_t *rgb, int width, int height, bool limited, Frame &frame)
{
    const Coefficients k = coefficientsOf(Matrix::Bt709);
    const double kr = k.kr, kb = k.kb, kg = 1 - kr - kb;
    const double ys = limited ? 219.0 / 255 : 1, yo = limited ? 16 : 0, cs = limited ? 224.0 / 255 : 1;
    const size_t w = static_cast<size_t>(width);
    for (size_t i = 0; i < frame.luma.size(); ++i) {
        const double y = kr * rgb[3 * i] + kg * rgb[3 * i + 1] + kb * rgb[3 * i + 2];
        frame.luma[i] = codeOf(yo + ys * y);
    }
    for (int cy = 0; cy < height / 2; ++cy) {
        for (int cx = 0; cx < width / 2; ++cx) {
            double u = 0, v = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    const uint8_t *p = rgb + 3 * ((2 * cy + dy) * w + 2 * cx + dx);
                    const double y = kr * p[0] + kg * p[1] + kb * p[2];
                    u += (p[2] - y) / (2 * (1 - kb));
                    v += (p[0] - y) / (2 * (1 - kr));
                }
            }
            uint8_t *pair = &frame.chroma[cy * w + 2 * cx];
            pair[0] = codeOf(128 + cs * v / 4);
            pair[1] = codeOf(128 + cs * u / 4);
        }
    }
}

// Limited range decoded from the matrix's coefficients: U and V interpolated
// bilinearly between the sample centres (the nearer sample row and column
// weigh 3/4, edges held), then R = Y + 2 (1 - Kr) V, B = Y + 2 (1 - Kb) U,
// G = (Y - Kr R - Kb B) / Kg, with Y scaled by 255/219 about 16 and U, V by
// 255/224 about 128.
void decodeLimited(const Frame &frame, Matrix matrix, uint8_t *rgb)
{
    const Coefficients k = coefficientsOf(matrix);
    const double kg = 1 - k.kr - k.kb, ys = 255.0 / 219, cs = 255.0 / 224;
    const double rv = 2 * (1 - k.kr) * cs, bu = 2 * (1 - k.kb) * cs;
    const double gu = 2 * k.kb * (1 - k.kb) / kg * cs, gv = 2 * k.kr * (1 - k.kr) / kg * cs;
    const int width = frame.width, height = frame.height, cw = width / 2, ch = height / 2;
    const size_t stride = static_cast<size_t>(width);
    const int vAt = frame.layout == Format::Nv12 ? 1 : 0, uAt = 1 - vAt;
    const auto sample = [&](int cx, int cy, int component) {
        cx = std::clamp(cx, 0, cw - 1);
        cy = std::clamp(cy, 0, ch - 1);
        return static_cast<double>(frame.chroma[cy * stride + 2 * cx + component]) - 128.0;
    };
    for (int y = 0; y < height; ++y) {
        const int cy = y / 2, ny = (y % 2 == 0) ? cy - 1 : cy + 1;
        for (int x = 0; x < width; ++x) {
            const int cx = x / 2, nx = (x % 2 == 0) ? cx - 1 : cx + 1;
            double c[2];
            for (int i = 0; i < 2; ++i) {
                const int component = i == 0 ? vAt : uAt;
                c[i] = (9 * sample(cx, cy, component) + 3 * sample(nx, cy, component) +
                        3 * sample(cx, ny, component) + sample(nx, ny, component)) /
                       16;
            }
            const double v = c[0], u = c[1];
            const double luma = (frame.luma[y * stride + x] - 16.0) * ys;
            uint8_t *p = rgb + 3 * (y * stride + x);
            p[0] = codeOf(luma + rv * v);
            p[1] = codeOf(luma - gu * u - gv * v);
            p[2] = codeOf(luma + bu * u);
        }
    }
}

// libyuv's full-range constants for R, G, B in memory order (its "VU" forms,
// given the planes swapped: V in the U plane's place).
const libyuv::YuvConstants *rgbOrderConstants(Matrix matrix)
{
    return matrix == Matrix::Bt709 ? &libyuv::kYvuF709Constants : &libyuv::kYvuJPEGConstants;
}

}  // namespace

const char *matrixName(Matrix matrix)
{
    return matrix == Matrix::Bt709 ? "bt709" : "bt601";
}

const char *rangeName(Range range)
{
    return range == Range::Limited ? "limited" : "full";
}

std::optional<Matrix> matrixNamed(const std::string &name)
{
    const std::string lower = lowered(name);
    for (const Matrix m : {Matrix::Bt601, Matrix::Bt709}) {
        if (lower == matrixName(m)) {
            return m;
        }
    }
    return std::nullopt;
}

std::optional<Range> rangeNamed(const std::string &name)
{
    const std::string lower = lowered(name);
    for (const Range r : {Range::Full, Range::Limited}) {
        if (lower == rangeName(r)) {
            return r;
        }
    }
    return std::nullopt;
}

Frame frameFromRgb(const uint8_t *rgb, int width, int height, const Colour &colour)
{
    checkEven(width, height, "RGB image");
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.layout = Format::Nv21;
    const size_t w = static_cast<size_t>(width);
    frame.luma.resize(w * static_cast<size_t>(height));
    frame.chroma.resize(w * static_cast<size_t>(height / 2));
    if (colour.matrix == Matrix::Bt709) {
        encodeBt709(rgb, width, height, colour.range == Range::Limited, frame);
        return frame;
    }
    const int cw = width / 2, ch = height / 2;
    std::vector<uint8_t> u(static_cast<size_t>(cw) * ch), v(u.size());
    // libyuv's RAW is R, G, B in memory.
    const auto encode = colour.range == Range::Full ? libyuv::RAWToJ420 : libyuv::RAWToI420;
    if (encode(rgb, 3 * width, frame.luma.data(), width, u.data(), cw, v.data(), cw, width, height) != 0) {
        processingError("RGB to YUV conversion failed");
    }
    libyuv::MergeUVPlane(v.data(), cw, u.data(), cw, frame.chroma.data(), width, cw, ch);  // NV21: V first
    return frame;
}

std::vector<uint8_t> rgbFromFrame(const Frame &frame, const Colour &colour)
{
    const int width = frame.width, height = frame.height;
    checkEven(width, height, "frame");
    const size_t w = static_cast<size_t>(width);
    if (frame.luma.size() < w * height || frame.chroma.size() < w * (height / 2)) {
        processingError("frame of " + std::to_string(width) + "x" + std::to_string(height) + " holds too few bytes");
    }
    std::vector<uint8_t> rgb(w * static_cast<size_t>(height) * 3);
    if (colour.range == Range::Limited) {
        decodeLimited(frame, colour.matrix, rgb.data());
        return rgb;
    }
    const int cw = width / 2, ch = height / 2;
    std::vector<uint8_t> u(static_cast<size_t>(cw) * ch), v(u.size());
    // The first byte of each pair is V in NV21, U in NV12.
    uint8_t *first = frame.layout == Format::Nv12 ? u.data() : v.data();
    uint8_t *second = frame.layout == Format::Nv12 ? v.data() : u.data();
    libyuv::SplitUVPlane(frame.chroma.data(), width, first, cw, second, cw, cw, ch);
    // libyuv's RGB24 is B, G, R in memory; with U and V swapped and the
    // constants for that order it writes R, G, B.
    if (libyuv::I420ToRGB24MatrixFilter(frame.luma.data(), width, v.data(), cw, u.data(), cw, rgb.data(), 3 * width,
                                        rgbOrderConstants(colour.matrix), width, height, libyuv::kFilterBilinear) != 0) {
        processingError("YUV to RGB conversion failed");
    }
    return rgb;
}

void estimateOnFullScale(Range range, CnrNoiseEstimate *estimate, CnrNoiseProfile *profile)
{
    if (range == Range::Full) {
        return;
    }
    constexpr double chromaScale = 255.0 / 224, lumaScale = 255.0 / 219;
    const auto scale = [](float &value, double by) { value = static_cast<float>(value * by); };
    if (estimate != nullptr) {
        for (int c = 0; c < 2; ++c) {
            scale(estimate->channel[c], chromaScale);
            for (float &energy : estimate->level_energy[c]) {
                scale(energy, chromaScale * chromaScale);
            }
            for (float &component : estimate->component[c]) {
                scale(component, chromaScale);
            }
            scale(estimate->texture[c], chromaScale);
        }
        scale(estimate->overall, chromaScale);
    }
    if (profile != nullptr) {
        for (int b = 0; b < profile->bins; ++b) {
            profile->luma[b] = static_cast<float>(std::clamp((profile->luma[b] - 16) * lumaScale, 0.0, 255.0));
            for (int c = 0; c < 2; ++c) {
                if (profile->channel[c][b] >= 0) {
                    scale(profile->channel[c][b], chromaScale);
                }
            }
        }
        for (int c = 0; c < 2; ++c) {
            scale(profile->binned[c], chromaScale);
            scale(profile->model[c], chromaScale);
        }
        scale(profile->luma_detail, lumaScale * lumaScale);
    }
}

}  // namespace cnrdesk
