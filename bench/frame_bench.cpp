// SPDX-License-Identifier: BSD-2-Clause
// Whole frames: cnr() with the pool's two worker threads (cnr_init once, for
// the whole run) on 640x480, 1920x1080 and 4000x3000, and cnr_strided on
// 1920x1080 with padded rows; cnr_function on the
// second stripe of a 1920x1080 frame; the stripe driver's stages on both
// stripes in one thread, vector kernels or references throughout; and the
// floor, a plain copy of the chroma plane (read once, written once), that
// every figure of this binary reads against. The counter is bytes of the
// frame's chroma plane per second.
//
// Names: floor/copy/<WxH>, frame/cnr/<WxH>, frame/cnr_strided/1920x1080 (rows
// of 1984 bytes), stripe/cnr_function/1920x348,
// pipeline/<neon|ref>/1920x1080.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "cnr_kernels.h"
#include "frame_fixture.h"
#include "platform/platform.h"

// The library's messages ("cnr yes" per frame) are dropped, not printed
// between the results; formatting them still runs.
void cnrLogWrite(const char *) {}

namespace {

using namespace cnrbench;

// The pool lives from the first frame benchmark to the end of the run.
bool poolReady()
{
    static const bool ready = [] {
        if (cnr_init() != 0) {
            return false;
        }
        atexit([] { cnr_destroy(); });
        return true;
    }();
    return ready;
}

void setBytes(benchmark::State &state, const Frame &f)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.planeBytes()));
}

void BM_copy(benchmark::State &state, int w, int h)
{
    Frame f;
    if (openFrame(&f, w, h, 1, false) != 0) {
        state.SkipWithError("out of memory");
        return;
    }
    for (auto _ : state) {
        memcpy(f.out, f.plane, f.planeBytes());
        benchmark::ClobberMemory();
    }
    setBytes(state, f);
    closeFrame(&f);
}

// Each frame starts from the same plane: `out` keeps the original, copied
// back outside the timed part.
void BM_cnr(benchmark::State &state, int w, int h)
{
    Frame f;
    if (!poolReady() || openFrame(&f, w, h, 1, false) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(f.plane, f.out, f.planeBytes());
        state.ResumeTiming();
        if (cnr(f.plane, w, h, &f.weights.tuning) != 0) {
            state.SkipWithError("cnr failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    setBytes(state, f);
    state.SetLabel(std::to_string(f.stripeCount) + " stripes");
    closeFrame(&f);
}

// cnr_strided on the same frame with rows `padding` bytes longer than the
// frame's width (an Android image plane's row stride): the planes are
// copied in and out of the padded rows outside the timed part.
void BM_cnrStrided(benchmark::State &state, int w, int h, int padding)
{
    Frame f;
    if (!poolReady() || openFrame(&f, w, h, 1, false) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    const size_t width = static_cast<size_t>(w), rows = static_cast<size_t>(h / 2);
    const size_t stride = width + static_cast<size_t>(padding);
    uint8_t *padded = static_cast<uint8_t *>(malloc(stride * rows));
    if (padded == nullptr) {
        state.SkipWithError("out of memory");
        closeFrame(&f);
        return;
    }
    memset(padded, 0, stride * rows);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t r = 0; r < rows; ++r) {
            memcpy(padded + r * stride, f.out + r * width, width);
        }
        state.ResumeTiming();
        if (cnr_strided(padded, w, h, stride, &f.weights.tuning) != 0) {
            state.SkipWithError("cnr_strided failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    setBytes(state, f);
    state.SetLabel(std::to_string(f.stripeCount) + " stripes, stride " + std::to_string(stride));
    free(padded);
    closeFrame(&f);
}

// The second stripe alone, on the caller's thread. The counter counts the
// stripe's own rows of the plane.
void BM_cnrFunction(benchmark::State &state)
{
    Frame f;
    if (openFrame(&f, 1920, 1080, 1, false) != 0) {
        state.SkipWithError("out of memory");
        return;
    }
    const Stripe &s = f.stripes[f.stripeCount - 1];
    cnr_thread_num = f.stripeCount;  // as cnr() sets it: the stripe writes back its own rows
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(f.plane, f.out, f.planeBytes());
        state.ResumeTiming();
        if (cnr_function(s.plane, f.width, s.rows, &f.weights.tuning, static_cast<int16_t>(s.part)) != 0) {
            state.SkipWithError("cnr_function failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.width * s.rows);
    closeFrame(&f);
}

void BM_pipeline(benchmark::State &state, bool ref)
{
    Frame f;
    if (openFrame(&f, 1920, 1080, 1, true) != 0) {
        state.SkipWithError("out of memory");
        return;
    }
    for (auto _ : state) {
        if (runPipeline(&f, ref) != 0) {
            state.SkipWithError("filter failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    setBytes(state, f);
    closeFrame(&f);
}

BENCHMARK_CAPTURE(BM_copy, 640x480, 640, 480)->Name("floor/copy/640x480")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_copy, 1920x1080, 1920, 1080)->Name("floor/copy/1920x1080")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_copy, 4000x3000, 4000, 3000)->Name("floor/copy/4000x3000")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_cnr, 640x480, 640, 480)->Name("frame/cnr/640x480")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_cnr, 1920x1080, 1920, 1080)
    ->Name("frame/cnr/1920x1080")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_cnrStrided, 1920x1080, 1920, 1080, 64)
    ->Name("frame/cnr_strided/1920x1080")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_cnr, 4000x3000, 4000, 3000)
    ->Name("frame/cnr/4000x3000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_cnrFunction)->Name("stripe/cnr_function/1920x348")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_pipeline, neon, false)->Name("pipeline/neon/1920x1080")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_pipeline, ref, true)->Name("pipeline/ref/1920x1080")->Unit(benchmark::kMillisecond);

}  // namespace
