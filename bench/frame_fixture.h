// SPDX-License-Identifier: BSD-2-Clause
// Seeded frames, a tuning, and the stripe workspaces of one frame, shared by
// the benchmarks and the cost driver. Every kernel of the kernel table can run
// in its vector form or through its scalar reference over the layers at which
// the stripe driver calls it, on workspaces first filled by one pass of the
// whole pipeline, so each kernel sees the values it meets in a real frame.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cnr_kernels.h"
#include "pipeline/ref/kernel_table.h"
#include "pipeline/stripe.h"
#include "pipeline/stripe_geometry.h"
#include "pipeline/workspace.h"

namespace cnrbench {

// xorshift32: the same sequence on every target.
struct Rng {
    uint32_t state;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

inline int clampByte(int v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// The chroma plane of a w x h frame (w bytes per row, h / 2 rows): per channel
// a slow diagonal gradient, flat patches of another colour, and noise within
// +-14 levels (standard deviation about 4.6), like a camera's chroma at a high
// gain. One random word per sample and no division keep the set-up cheap.
inline void fillPlane(uint8_t *plane, int w, int h, uint32_t seed)
{
    Rng rng{seed * 2654435761u + 1};
    const int rows = h / 2;
    const int pixels = w / 2;
    const int across = (1 << 22) / (pixels + 1);  // 64 levels over the row, in 1/65536
    const int down = (1 << 21) / (rows + 1);      // 32 levels over the column
    for (int y = 0; y < rows; ++y) {
        for (int p = 0; p < pixels; ++p) {
            const bool patch = (((p >> 6) + (y >> 6)) & 3) == 0;
            for (int c = 0; c < 2; ++c) {
                const int ramp = (p * across + (c == 0 ? y : rows - y) * down) >> 16;
                int v = c == 0 ? 96 + ramp : 176 - ramp;
                if (patch) {
                    v += c == 0 ? 40 : -36;
                }
                // two differences of 3-bit uniforms
                const uint32_t r = rng.next();
                v += static_cast<int>(r & 7) - static_cast<int>((r >> 3) & 7) + static_cast<int>((r >> 6) & 7) -
                     static_cast<int>((r >> 9) & 7);
                plane[y * w + 2 * p + c] = static_cast<uint8_t>(clampByte(v));
            }
        }
    }
}

// A moderate tuning: Gaussian spatial weights (sigma 1.5 pixels), Gaussian
// range weights (sigma 24 levels), thresholds rising towards the finest layer.
struct Tuning {
    uint8_t spatial[25];
    uint8_t range[64];
    CnrTuning tuning;
};

inline void makeTuning(Tuning *t)
{
    memset(t, 0, sizeof *t);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            const double d2 = (i - 2) * (i - 2) + (j - 2) * (j - 2);
            t->spatial[5 * i + j] = static_cast<uint8_t>(lround(255.0 * exp(-d2 / (2 * 1.5 * 1.5))));
        }
    }
    for (int i = 0; i < 64; ++i) {
        const double d = 4.0 * i;
        t->range[i] = static_cast<uint8_t>(lround(255.0 * exp(-d * d / (2 * 24.0 * 24.0))));
    }
    const uint8_t thr[4] = {3, 4, 6, 8};  // layers 4, 3, 2, 1
    for (int k = 0; k < 4; ++k) {
        t->tuning.thr0[k] = thr[k];
        t->tuning.thr1[k] = thr[k];
    }
    for (int k = 0; k < 3; ++k) {
        t->tuning.spatial0[k] = t->tuning.spatial1[k] = t->spatial;
        t->tuning.range0[k] = t->tuning.range1[k] = t->range;
    }
}

// One stripe as cnr() cuts it, with its own workspace.
struct Stripe {
    uint8_t *plane;  // the stripe's first row in the frame's plane
    uint8_t *out;    // the same row in the write-back target
    int rows;
    int part;
    int ownedBegin, ownedEnd;  // stripe rows that its write-back covers
    WltLayers layers;
    size_t blockBytes;  // the workspace block, header included
};

using cnrref::KernelEntry;
using cnrref::kKernelTable;

// A layer argument that selects every layer of a kernel.
constexpr int kAllLayers = -1;

// A frame of w x h pixels: its chroma plane, a write-back target of the same
// size, and one or two stripes cut as cnr() cuts them.
struct Frame {
    int width = 0;
    int height = 0;
    int rows = 0;
    uint8_t *plane = nullptr;
    uint8_t *out = nullptr;
    int stripeCount = 0;
    Stripe stripes[kMaxStripes];
    Tuning weights;
    size_t planeBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(rows); }
};

inline void cutStripes(Frame *f)
{
    const StripeSplit split = splitFrame(f->height);
    f->stripeCount = split.count;
    for (int i = 0; i < split.count; ++i) {
        const RowSpan own = ownedRows(split.count, i, split.rows[i]);
        const size_t offset = static_cast<size_t>(split.first[i]) * static_cast<size_t>(f->width);
        f->stripes[i] = Stripe{f->plane + offset, f->out + offset, split.rows[i], i, own.begin, own.end, {}, 0};
    }
}

// Allocates the plane, fills it from `seed`, and (with workspaces) gives each
// stripe its block. 0, or -1 when an allocation failed.
inline int openFrame(Frame *f, int w, int h, uint32_t seed, bool workspaces)
{
    f->width = w;
    f->height = h;
    f->rows = h / 2;
    f->plane = static_cast<uint8_t *>(malloc(f->planeBytes()));
    f->out = static_cast<uint8_t *>(malloc(f->planeBytes()));
    if (f->plane == nullptr || f->out == nullptr) {
        return -1;
    }
    fillPlane(f->plane, w, h, seed);
    memcpy(f->out, f->plane, f->planeBytes());
    makeTuning(&f->weights);
    cutStripes(f);
    if (!workspaces) {
        return 0;
    }
    for (int i = 0; i < f->stripeCount; ++i) {
        Stripe &s = f->stripes[i];
        if (allocMemory(w, s.rows, &s.layers) != 0) {
            return -1;
        }
        s.blockBytes = kWltHeaderBytes + 2 * static_cast<size_t>(wltElementCount(s.layers.width, s.layers.height));
    }
    return 0;
}

inline void closeFrame(Frame *f)
{
    for (int i = 0; i < f->stripeCount; ++i) {
        if (f->stripes[i].blockBytes != 0) {
            freeMemory(&f->stripes[i].layers);
        }
    }
    free(f->plane);
    free(f->out);
    *f = Frame{};
}

// The workspace block of a stripe, as bytes.
inline uint8_t *blockOf(Stripe &s)
{
    return reinterpret_cast<uint8_t *>(s.layers.mirror);
}

// One kernel at one layer of one stripe, vector form or reference.
inline int runStage(const KernelEntry &kernel, bool ref, int layer, Stripe &s, const CnrTuning *t, int width)
{
    const cnrref::KernelCall call{s.plane, t, s.out, width, s.ownedBegin, s.ownedEnd};
    return cnrref::runKernelForm(kernel, ref, layer, &s.layers, call);
}

// One kernel over every stripe of the frame, at `layer` (kAllLayers: every
// layer at which the stripe driver calls it). 0, or -1 when the filter failed.
inline int runKernel(Frame *f, const KernelEntry &kernel, bool ref, int layer)
{
    int result = 0;
    for (int i = 0; i < f->stripeCount; ++i) {
        for (int j = 0; j < kernel.layerCount; ++j) {
            if (layer == kAllLayers || layer == kernel.layers[j]) {
                result |= runStage(kernel, ref, kernel.layers[j], f->stripes[i], &f->weights.tuning, f->width);
            }
        }
    }
    return result;
}

// The table's entry of a kernel the pipeline calls.
inline const KernelEntry &stage(const char *name)
{
    const KernelEntry *k = cnrref::findKernel(name);
    if (k == nullptr) {
        abort();
    }
    return *k;
}

// The stripe driver's stages in its order on every stripe, single-threaded,
// vector kernels or references throughout; the result goes to `out`.
inline int runPipeline(Frame *f, bool ref)
{
    static const KernelEntry &first = stage("wltDecomposeUVFirst"), &decompose = stage("wltDecomposeUV"),
                             &mirror = stage("edgeMirror"), &filterStage = stage("filter"),
                             &shrink = stage("shrinkage"), &compose = stage("wltComposeUV"),
                             &back = stage("writeBack");
    int result = 0;
    for (int i = 0; i < f->stripeCount; ++i) {
        Stripe &s = f->stripes[i];
        const CnrTuning *t = &f->weights.tuning;
        result |= runStage(first, ref, 1, s, t, f->width);
        for (int k = 2; k <= 4; ++k) {
            result |= runStage(decompose, ref, k, s, t, f->width);
        }
        for (int k = 4; k >= 2; --k) {
            result |= runStage(mirror, ref, k, s, t, f->width);
            result |= runStage(filterStage, ref, k, s, t, f->width);
            result |= runStage(shrink, ref, k, s, t, f->width);
            result |= runStage(compose, ref, k, s, t, f->width);
        }
        result |= runStage(shrink, ref, 1, s, t, f->width);
        result |= runStage(compose, ref, 1, s, t, f->width);
        result |= runStage(back, ref, 0, s, t, f->width);
    }
    return result;
}

// Every window that the filter visits in a frame (layers 4, 3 and 2 of each
// stripe, channel 0 then 1 of each pixel pair), 25 samples each, taken from
// the mirrored bands of a primed frame.
struct Windows {
    int16_t *samples = nullptr;  // count * kTaps, then 8 slots of slack
    int count = 0;
};

constexpr int kTaps = 25;

inline int collectWindows(Frame *f, Windows *win)
{
    int count = 0;
    for (int i = 0; i < f->stripeCount; ++i) {
        for (int k = 2; k <= 4; ++k) {
            count += f->stripes[i].layers.width[k] * f->stripes[i].layers.height[k];
        }
    }
    win->samples = static_cast<int16_t *>(malloc((static_cast<size_t>(count) * kTaps + 8) * sizeof(int16_t)));
    if (win->samples == nullptr) {
        return -1;
    }
    win->count = count;
    int16_t *dst = win->samples;
    for (int i = 0; i < f->stripeCount; ++i) {
        const WltLayers &l = f->stripes[i].layers;
        for (int k = 4; k >= 2; --k) {
            const int w = l.width[k];
            const int stride = w + 8;
            for (int y = 0; y < l.height[k]; ++y) {
                for (int e = 0; e < w; e += 2) {
                    for (int c = 0; c < 2; ++c) {
                        for (int p = 0; p < kTaps; ++p) {
                            *dst++ = l.mirror[k][(y + p / 5) * stride + e + 2 * (p % 5) + c];
                        }
                    }
                }
            }
        }
    }
    memset(dst, 0, 8 * sizeof(int16_t));
    return 0;
}

inline void freeWindows(Windows *win)
{
    free(win->samples);
    *win = Windows{};
}

// Range weights of every collected window, through genWeight or its reference.
inline void runGenWeight(const Windows &win, const uint8_t *table, uint8_t *weights, bool ref)
{
    static const auto forms = std::get<cnrref::KernelForms<cnrref::GenWeightKernel>>(stage("genWeight").forms);
    const cnrref::GenWeightKernel run = ref ? forms.reference : forms.vector;
    uint8_t *out = weights;
    for (int i = 0; i < win.count; ++i) {
        const int16_t *window = win.samples + static_cast<size_t>(i) * kTaps;
        run(window, &out, table, window[12]);
    }
}

// FNV-1a over bytes: a result digest to compare the vector and scalar forms.
inline uint64_t digest(const void *data, size_t n, uint64_t h = 1469598103934665603ull)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

}  // namespace cnrbench
