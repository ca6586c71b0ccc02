// Chroma quality of a frame against a reference: PSNR and SSIM of the U and V
// planes, each alone and pooled.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "frame.h"

namespace cnrtool {

// Sums over any number of frame pairs; the figures pool U and V (and frames).
struct ChromaQuality {
    double squaredError[2] = {0, 0};   // [0] U, [1] V
    double samples = 0;                // per plane
    double ssimSum[2] = {0, 0};
    double ssimWindows = 0;            // per plane

    void add(const Frame &reference, const Frame &test);
    // PSNR in dB of peak 255 (infinite for identical planes); plane 0 U, 1 V, -1 both.
    double psnr(int plane = -1) const;
    double ssim(int plane = -1) const;
};

// One plane of width x height bytes, row stride `stride`, sample step `step`.
struct PlaneView {
    const uint8_t *data;
    int width, height;
    size_t stride, step;
    double at(int x, int y) const { return data[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * step]; }
};

// The sum of the SSIM of b against a over every position where the 11x11
// Gaussian window (sigma 1.5) fits the plane, and in *windows the number of
// those positions; constants (0.01 * 255)^2 and (0.03 * 255)^2.
double planeSsim(const PlaneView &a, const PlaneView &b, size_t *windows);

}  // namespace cnrtool
