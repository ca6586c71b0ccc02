// SPDX-License-Identifier: BSD-2-Clause
#include "cnr_desk.h"

#include <cmath>
#include <limits>


namespace cnrdesk {

namespace {

// Measures how far the chroma of test frames departs from a reference, as PSNR and SSIM.
// ChromaQuality::add() sums squared errors and window scores per plane, and psnr() and ssim() turn
// the sums into figures, so a sequence is scored as one pool of samples and windows, not as a mean
// of per-frame figures. planeSsim() does the window work for one plane; chromaPsnr() scores a
// single pair without the running sums.
constexpr int kRadius = 5;          // 11 x 11 window
constexpr double kSigma = 1.5;
// SSIM's usual stabilisers for a peak of 255, about 6.5 and 58.5. They keep the quotient defined
// where means or variances are zero.
constexpr double kC1 = (0.01 * 255) * (0.01 * 255);
constexpr double kC2 = (0.03 * 255) * (0.03 * 255);

// One-dimensional Gaussian scaled to sum 1. The square window is the product of two of these,
// which lets planeSsim() filter rows and columns separately. Without the scaling, its variances
// (mean square less squared mean) would come out wrong.
std::vector<double> gaussianWeights()
{
    std::vector<double> g(2 * kRadius + 1);
    double sum = 0;
    for (int i = -kRadius; i <= kRadius; ++i) {
        g[i + kRadius] = std::exp(-(i * i) / (2 * kSigma * kSigma));
        sum += g[i + kRadius];
    }
    for (double &v : g) {
        v /= sum;
    }
    return g;
}

// The U (component 0) or V (component 1) plane of a frame.
PlaneView chromaPlane(const Frame &frame, int component)
{
    // NV12 stores U before V, so U is at byte 0 and V at byte 1; the other layout swaps them,
    // which the equality of the two tests expresses.
    const int offset = (frame.layout == Format::Nv12) == (component == 0) ? 0 : 1;
    return PlaneView{frame.chroma.data() + offset, frame.width / 2, frame.height / 2,
                     static_cast<size_t>(frame.width), 2};
}

}  // namespace

// Returns the sum, not the mean, over the windows that fit wholly inside the plane, and their
// count in *windows, so that callers can pool frames. Sizes are read from a alone: b must be at
// least as large.
double planeSsim(const PlaneView &a, const PlaneView &b, size_t *windows)
{
    const int outW = a.width - 2 * kRadius, outH = a.height - 2 * kRadius;
    *windows = 0;
    if (outW <= 0 || outH <= 0) {
        return 0;
    }
    const std::vector<double> g = gaussianWeights();
    // Horizontal pass of the five moments, then vertical.
    const size_t w = static_cast<size_t>(outW);
    // Weighted row means of a, b, a*a, b*b and a*b. All input rows are kept, as the window for
    // output row y reads rows y to y + 10.
    std::vector<double> rows[5];
    for (auto &r : rows) {
        r.assign(w * static_cast<size_t>(a.height), 0.0);
    }
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < outW; ++x) {
            double m[5] = {0, 0, 0, 0, 0};
            for (int i = 0; i <= 2 * kRadius; ++i) {
                const double va = a.at(x + i, y), vb = b.at(x + i, y);
                m[0] += g[i] * va;
                m[1] += g[i] * vb;
                m[2] += g[i] * va * va;
                m[3] += g[i] * vb * vb;
                m[4] += g[i] * va * vb;
            }
            for (int k = 0; k < 5; ++k) {
                rows[k][static_cast<size_t>(y) * w + x] = m[k];
            }
        }
    }
    double sum = 0;
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
            double m[5] = {0, 0, 0, 0, 0};
            for (int i = 0; i <= 2 * kRadius; ++i) {
                for (int k = 0; k < 5; ++k) {
                    m[k] += g[i] * rows[k][static_cast<size_t>(y + i) * w + x];
                }
            }
            const double muA = m[0], muB = m[1];
            const double varA = m[2] - muA * muA, varB = m[3] - muB * muB, cov = m[4] - muA * muB;
            sum += ((2 * muA * muB + kC1) * (2 * cov + kC2)) / ((muA * muA + muB * muB + kC1) * (varA + varB + kC2));
        }
    }
    *windows = w * static_cast<size_t>(outH);
    return sum;
}

void ChromaQuality::add(const Frame &reference, const Frame &test)
{
    if (reference.width != test.width || reference.height != test.height) {
        inputError("frame size " + std::to_string(test.width) + "x" + std::to_string(test.height) +
                   " differs from the reference's " + std::to_string(reference.width) + "x" +
                   std::to_string(reference.height));
    }
    for (int c = 0; c < 2; ++c) {
        const PlaneView a = chromaPlane(reference, c), b = chromaPlane(test, c);
        for (int y = 0; y < a.height; ++y) {
            for (int x = 0; x < a.width; ++x) {
                const double d = a.at(x, y) - b.at(x, y);
                squaredError[c] += d * d;
            }
        }
        size_t windows = 0;
        ssimSum[c] += planeSsim(a, b, &windows);
        // No window fits when a chroma plane is under 11 samples either way; the planes have half
        // the frame's size, so 22x22 is the smallest frame that passes.
        if (windows == 0) {
            inputError("frames of " + std::to_string(reference.width) + "x" + std::to_string(reference.height) +
                       " are too small for SSIM (the chroma planes need at least 11x11 samples)");
        }
        // Both planes have the same size, so one count serves each; psnr() and ssim() double it
        // when they combine the planes.
        if (c == 0) {
            ssimWindows += static_cast<double>(windows);
            samples += static_cast<double>(a.width) * a.height;
        }
    }
}

double psnrOf(double squaredError, double samples)
{
    // Identical data gives infinity instead of a division by zero.
    if (squaredError == 0) {
        return std::numeric_limits<double>::infinity();
    }
    // Equals 10 * log10(255^2 / mean squared error): a mean of 1 gives 48.13 dB.
    return 10 * std::log10(255.0 * 255.0 * samples / squaredError);
}

// Compares bytes in storage order, U and V pooled, so both frames must share layout and size.
double chromaPsnr(const Frame &reference, const Frame &test)
{
    double se = 0;
    for (size_t i = 0; i < reference.chroma.size(); ++i) {
        const double d = static_cast<double>(reference.chroma[i]) - test.chroma[i];
        se += d * d;
    }
    return psnrOf(se, static_cast<double>(reference.chroma.size()));
}

double ChromaQuality::psnr(int plane) const
{
    const double se = plane < 0 ? squaredError[0] + squaredError[1] : squaredError[plane];
    return psnrOf(se, plane < 0 ? 2 * samples : samples);
}

// A negative plane asks for both together. At least one frame must have been added, or this
// divides zero by zero.
double ChromaQuality::ssim(int plane) const
{
    return plane < 0 ? (ssimSum[0] + ssimSum[1]) / (2 * ssimWindows) : ssimSum[plane] / ssimWindows;
}

}  // namespace cnrdesk
