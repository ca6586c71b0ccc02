// SPDX-License-Identifier: BSD-2-Clause
// The bilateral low-band filter, vector kernel beside its reference, on the
// layer-2 band of two frames' chroma planes taken as one stripe each. The
// band is mirrored once; every iteration filters the same bordered copy.
// Throughput counts the bytes of the 16-bit band written.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>

#include <random>
#include <string>

#include "cnr_kernels.h"
#include "kernels/ref/kernels_ref.h"
#include "pipeline/workspace.h"

namespace {

constexpr int kLayer = 2;

using Filter = int (*)(const CnrTuning *, int, WltLayers *);

// Gaussian-shaped weights: spatial sigma 1.5 pixels, range sigma 24 levels.
struct Weights {
    uint8_t spatial[25];
    uint8_t range[64];
    CnrTuning tuning{};

    Weights()
    {
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 5; ++j) {
                const double d2 = (i - 2) * (i - 2) + (j - 2) * (j - 2);
                spatial[5 * i + j] = static_cast<uint8_t>(lround(255.0 * exp(-d2 / (2 * 1.5 * 1.5))));
            }
        }
        for (int i = 0; i < 64; ++i) {
            const double d = 4.0 * i;
            range[i] = static_cast<uint8_t>(lround(255.0 * exp(-d * d / (2 * 24.0 * 24.0))));
        }
        for (int k = 0; k < 3; ++k) {
            tuning.spatial0[k] = tuning.spatial1[k] = spatial;
            tuning.range0[k] = tuning.range1[k] = range;
        }
    }
};

void BM_filter(benchmark::State &state, Filter run, int width, int rows)
{
    static const Weights weights;
    WltLayers layers;
    if (allocMemory(width, rows, &layers) != 0) {
        state.SkipWithError("allocMemory failed");
        return;
    }
    const int w = layers.width[kLayer];
    const int h = layers.height[kLayer];
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> level(0, 255);
    for (int i = 0; i < w * h; ++i) {
        layers.ll[kLayer][i] = static_cast<int16_t>(level(rng));
    }
    edgeMirror(kLayer, &layers);
    for (auto _ : state) {
        if (run(&weights.tuning, kLayer, &layers) != 0) {
            state.SkipWithError("filter failed");
            break;
        }
        benchmark::DoNotOptimize(layers.ll[kLayer]);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * static_cast<int64_t>(sizeof(int16_t)));
    state.SetLabel("band " + std::to_string(w) + "x" + std::to_string(h));
    freeMemory(&layers);
}

// 1920x1080: chroma plane 1920 x 540; 4000x3000: 4000 x 1500.
BENCHMARK_CAPTURE(BM_filter, neon_1920x540, filter, 1920, 540)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_filter, ref_1920x540, filterRef, 1920, 540)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_filter, neon_4000x1500, filter, 4000, 1500)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_filter, ref_4000x1500, filterRef, 4000, 1500)->Unit(benchmark::kMillisecond);

}  // namespace
