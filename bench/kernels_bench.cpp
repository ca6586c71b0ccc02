// SPDX-License-Identifier: BSD-2-Clause
// Every kernel of the kernel table beside its scalar reference, at the
// layer sizes of a 1920x1080 frame cut into its two stripes (320 and 348
// chroma rows of 1920 bytes), on the same inputs: both stripes' workspaces
// are filled by one vector pass of the pipeline and restored before each
// benchmark. An iteration runs the kernel on both stripes, so the counter,
// bytes of the frame's chroma plane per second, reads directly against the
// floor (floor/copy/1920x1080, a memcpy of that plane).
//
// Names: kernel/<name>/<layer>/<form>, layer "L0".."L4" (L0: the write-back
// of the full-resolution band) or "all" (every layer at which the stripe
// driver calls the kernel), form "neon" or "ref".
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cnr_kernels.h"
#include "frame_fixture.h"

namespace {

using namespace cnrbench;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The primed frame and a copy of its workspace blocks, made once.
struct Primed {
    Frame frame;
    uint8_t *saved[2] = {nullptr, nullptr};
    Windows windows;
    bool ok = false;

    Primed()
    {
        if (openFrame(&frame, kWidth, kHeight, 1, true) != 0 || runPipeline(&frame, false) != 0 ||
            collectWindows(&frame, &windows) != 0) {
            return;
        }
        for (int i = 0; i < frame.stripeCount; ++i) {
            Stripe &s = frame.stripes[i];
            saved[i] = static_cast<uint8_t *>(malloc(s.blockBytes));
            if (saved[i] == nullptr) {
                return;
            }
            memcpy(saved[i], blockOf(s), s.blockBytes);
        }
        ok = true;
    }

    // Every buffer back to its primed values: each benchmark starts alike.
    void restore()
    {
        for (int i = 0; i < frame.stripeCount; ++i) {
            memcpy(blockOf(frame.stripes[i]), saved[i], frame.stripes[i].blockBytes);
        }
    }
};

Primed &primed()
{
    static Primed p;
    return p;
}

void BM_kernel(benchmark::State &state, const KernelEntry *kernel, int layer, bool ref)
{
    Primed &p = primed();
    if (!p.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    p.restore();
    for (auto _ : state) {
        if (runKernel(&p.frame, *kernel, ref, layer) != 0) {
            state.SkipWithError("filter failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.frame.planeBytes()));
}

void BM_genWeight(benchmark::State &state, bool ref)
{
    Primed &p = primed();
    if (!p.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    alignas(8) uint8_t weights[32];
    for (auto _ : state) {
        runGenWeight(p.windows, p.frame.weights.range, weights, ref);
        benchmark::DoNotOptimize(weights);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.frame.planeBytes()));
    state.SetLabel(std::to_string(p.windows.count) + " windows");
}

// The word copy of the first-layer analysis over the whole plane.
void BM_ldmstm(benchmark::State &state)
{
    Primed &p = primed();
    if (!p.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const size_t bytes = p.frame.planeBytes();
    for (auto _ : state) {
        for (size_t x = 0; x + 32 <= bytes; x += 32) {
            ldmstm(p.frame.plane + x, p.frame.out + x);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

bool registerAll()
{
    for (const KernelEntry &k : kKernelTable) {
        if (!cnrref::runsPerLayer(k)) {
            // genWeight: the range weights of every window the filter visits
            for (int form = 0; form < 2; ++form) {
                const std::string name = std::string("kernel/") + k.name + "/all" + (form ? "/ref" : "/neon");
                benchmark::RegisterBenchmark(name.c_str(), BM_genWeight, form == 1)->Unit(benchmark::kMicrosecond);
            }
            continue;
        }
        // each layer on its own, then all of them together
        for (int j = 0; j <= k.layerCount; ++j) {
            if (j == k.layerCount && k.layerCount == 1) {
                break;
            }
            const int layer = j < k.layerCount ? k.layers[j] : kAllLayers;
            const std::string where = layer == kAllLayers ? "all" : "L" + std::to_string(layer);
            for (int form = 0; form < 2; ++form) {
                const std::string name = std::string("kernel/") + k.name + "/" + where + (form ? "/ref" : "/neon");
                benchmark::RegisterBenchmark(name.c_str(), BM_kernel, &k, layer, form == 1)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    benchmark::RegisterBenchmark("kernel/ldmstm/L1/neon", BM_ldmstm)->Unit(benchmark::kMicrosecond);
    return true;
}

const bool registered = registerAll();

}  // namespace
