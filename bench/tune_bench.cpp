// SPDX-License-Identifier: BSD-2-Clause
// The noise estimate of libcnrtune on a 1920x1080 frame: its two kernels in
// vector and reference form (the first level over the whole chroma plane, 270
// pairs of rows of 1920 bytes; the second differences over the level-2
// band), and the whole estimate. The counter is bytes of the
// chroma plane per second, as for the denoiser's kernels.
//
// Names: tune/haarRows/<form>, tune/secondDiffRows/<form> (form "neon" or "ref"), tune/estimate.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "cnr_tune.h"
#include "kernels.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

const std::vector<uint8_t> &plane()
{
    static const std::vector<uint8_t> p = [] {
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0.0, 4.0);
        std::vector<uint8_t> v(static_cast<size_t>(kWidth) * kHeight / 2);
        for (size_t i = 0; i < v.size(); ++i) {
            const double x = 128 + 40.0 * static_cast<double>(i % kWidth) / kWidth + noise(rng);
            v[i] = static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
        }
        return v;
    }();
    return p;
}

template <void (*Kernel)(const uint8_t *, const uint8_t *, int, uint16_t *, uint32_t *)>
void haarRowsBench(benchmark::State &state)
{
    const std::vector<uint8_t> &p = plane();
    std::vector<uint16_t> sum(kWidth / 2);
    std::vector<uint32_t> energy(kWidth / 2);
    for (auto _ : state) {
        for (int r = 0; r + 1 < kHeight / 2; r += 2) {
            Kernel(p.data() + static_cast<size_t>(r) * kWidth, p.data() + static_cast<size_t>(r + 1) * kWidth, kWidth,
                   sum.data(), energy.data());
            benchmark::DoNotOptimize(energy.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}
BENCHMARK_TEMPLATE(haarRowsBench, cnrtune::haarRows)->Name("tune/haarRows/neon");
BENCHMARK_TEMPLATE(haarRowsBench, cnrtune::haarRowsRef)->Name("tune/haarRows/ref");

// The level-2 band of the same frame: 135 rows of 960 sums, each row's
// second differences from its neighbours.
template <void (*Kernel)(const uint16_t *, const uint16_t *, const uint16_t *, int, uint32_t *)>
void secondDiffRowsBench(benchmark::State &state)
{
    constexpr int kElems = kWidth / 2, kRows = kHeight / 8;
    std::vector<uint16_t> band(static_cast<size_t>(kElems) * (kRows + 2));
    std::mt19937 rng(6);
    for (uint16_t &v : band) {
        v = static_cast<uint16_t>(480 + rng() % 64);
    }
    std::vector<uint32_t> energy(kElems);
    for (auto _ : state) {
        for (int r = 1; r <= kRows; ++r) {
            const uint16_t *mid = band.data() + static_cast<size_t>(r) * kElems;
            Kernel(mid - kElems + 2, mid + 2, mid + kElems + 2, kElems - 4, energy.data());
            benchmark::DoNotOptimize(energy.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight / 2);
}
BENCHMARK_TEMPLATE(secondDiffRowsBench, cnrtune::secondDiffRows)->Name("tune/secondDiffRows/neon");
BENCHMARK_TEMPLATE(secondDiffRowsBench, cnrtune::secondDiffRowsRef)->Name("tune/secondDiffRows/ref");

void estimateBench(benchmark::State &state)
{
    const std::vector<uint8_t> &p = plane();
    CnrNoiseEstimate e;
    for (auto _ : state) {
        if (cnr_tune_estimate(p.data(), kWidth, kHeight, &e) != 0) {
            state.SkipWithError("cnr_tune_estimate failed");
            return;
        }
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}
BENCHMARK(estimateBench)->Name("tune/estimate");

// The estimate of a whole frame: its luma too (the binned measure's bins and
// the scene's luma detail), as --tuning auto takes it.
void estimateFrameBench(benchmark::State &state)
{
    const std::vector<uint8_t> &p = plane();
    std::vector<uint8_t> luma(static_cast<size_t>(kWidth) * kHeight);
    std::mt19937 rng(8);
    for (uint8_t &v : luma) {
        v = static_cast<uint8_t>(60 + rng() % 128);
    }
    CnrNoiseEstimate e;
    CnrNoiseProfile profile;
    for (auto _ : state) {
        if (cnr_tune_estimate_frame(luma.data(), p.data(), kWidth, kHeight, &e, &profile) != 0) {
            state.SkipWithError("cnr_tune_estimate_frame failed");
            return;
        }
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}
BENCHMARK(estimateFrameBench)->Name("tune/estimate_frame");

template <void (*Kernel)(const uint8_t *, int, int32_t *)>
void chromaMomentsBench(benchmark::State &state)
{
    const std::vector<uint8_t> &p = plane();
    const int runs = kWidth / 16;
    std::vector<int32_t> out(6 * static_cast<size_t>(runs));
    for (auto _ : state) {
        for (int r = 0; r < kHeight / 2; ++r) {
            Kernel(p.data() + static_cast<size_t>(r) * kWidth, runs, out.data());
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}
BENCHMARK_TEMPLATE(chromaMomentsBench, cnrtune::chromaRowMoments)->Name("tune/chromaRowMoments/neon");
BENCHMARK_TEMPLATE(chromaMomentsBench, cnrtune::chromaRowMomentsRef)->Name("tune/chromaRowMoments/ref");

}  // namespace
