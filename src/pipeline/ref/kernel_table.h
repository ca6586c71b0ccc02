// SPDX-License-Identifier: BSD-2-Clause
// Every vector kernel of the denoiser beside its scalar reference, in one
// table: the kernel tests, the benchmarks and the cost driver iterate it, so a
// new kernel is one entry here. A kernel of a new signature also needs its
// function type below and a case in runKernelForm.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <type_traits>
#include <variant>

#include "cnr_kernels.h"
#include "kernels/ref/kernels_ref.h"
#include "pipeline/ref/pipeline_ref.h"
#include "pipeline/stripe.h"
#include "wavelet/ref/wavelet_ref.h"

namespace cnrref {

// The kernels' signatures.
using PlaneKernel = void (*)(const uint8_t *plane, int layer, WltLayers *layers);  // wltDecomposeUVFirst
using LayerKernel = void (*)(int layer, WltLayers *layers);  // wltDecomposeUV, edgeMirror, wltComposeUV
using FilterKernel = int (*)(const CnrTuning *tuning, int layer, WltLayers *layers);
using ShrinkageKernel = void (*)(int layer, int thr0, int thr1, WltLayers *layers);
using WriteBackKernel = void (*)(const int16_t *src, uint8_t *dst, int width, int rows);
using GenWeightKernel = void (*)(const int16_t *window, uint8_t **weights, const uint8_t *table, int center);

// A kernel's two forms.
template <typename Fn>
struct KernelForms {
    Fn vector;
    Fn reference;
};

using AnyForms = std::variant<KernelForms<PlaneKernel>, KernelForms<LayerKernel>, KernelForms<FilterKernel>,
                              KernelForms<ShrinkageKernel>, KernelForms<WriteBackKernel>,
                              KernelForms<GenWeightKernel>>;

struct KernelEntry {
    const char *name;  // the vector form's name; the reference's adds "Ref"
    AnyForms forms;
    int layerCount;
    int layers[4];  // where the stripe driver calls it, in its order; the write-back's is 0, the band it reads
};

inline const KernelEntry kKernelTable[] = {
    {"wltDecomposeUVFirst", KernelForms<PlaneKernel>{wltDecomposeUVFirst, wltDecomposeUVFirstRef}, 1, {1}},
    {"wltDecomposeUV", KernelForms<LayerKernel>{wltDecomposeUV, wltDecomposeUVRef}, 3, {2, 3, 4}},
    {"edgeMirror", KernelForms<LayerKernel>{edgeMirror, edgeMirrorRef}, 3, {4, 3, 2}},
    {"filter", KernelForms<FilterKernel>{filter, filterRef}, 3, {4, 3, 2}},
    {"shrinkage", KernelForms<ShrinkageKernel>{shrinkage, shrinkageRef}, 4, {4, 3, 2, 1}},
    {"wltComposeUV", KernelForms<LayerKernel>{wltComposeUV, wltComposeUVRef}, 4, {4, 3, 2, 1}},
    {"writeBack", KernelForms<WriteBackKernel>{writeBack, writeBackRef}, 1, {0}},
    // per filter window rather than per layer: run by the callers' own loops
    {"genWeight", KernelForms<GenWeightKernel>{genWeight, genWeightRef}, 3, {4, 3, 2}},
};

constexpr int kKernelCount = static_cast<int>(sizeof kKernelTable / sizeof kKernelTable[0]);

// The entry named `name`, or null.
inline const KernelEntry *findKernel(const char *name)
{
    for (const KernelEntry &k : kKernelTable) {
        if (strcmp(k.name, name) == 0) {
            return &k;
        }
    }
    return nullptr;
}

// A kernel's forms as a test iterates them: {"reference", ...}, {"neon", ...}.
template <typename Fn>
struct NamedForm {
    const char *name;
    Fn run;
};

template <typename Fn>
std::array<NamedForm<Fn>, 2> bothForms(const char *name)
{
    const KernelEntry *k = findKernel(name);
    const KernelForms<Fn> *forms = k != nullptr ? std::get_if<KernelForms<Fn>>(&k->forms) : nullptr;
    if (forms == nullptr) {
        fprintf(stderr, "kernel table: no kernel %s of that signature\n", name);
        abort();
    }
    return {NamedForm<Fn>{"reference", forms->reference}, NamedForm<Fn>{"neon", forms->vector}};
}

// What one call of a per-layer kernel needs besides the layer and the workspace.
struct KernelCall {
    const uint8_t *plane;      // the stripe's 8-bit input rows (first-layer analysis)
    const CnrTuning *tuning;   // the filter's tables and the layers' thresholds
    uint8_t *out;              // the write-back's target: the stripe's row 0
    int width;                 // bytes per row of the plane
    int ownedBegin, ownedEnd;  // stripe rows that the write-back covers
};

// One kernel, vector form or reference, at `layer`, with the arguments the
// stripe driver passes there. The filter's result, else 0; -1 for a kernel
// that does not run per layer (genWeight).
inline int runKernelForm(const KernelEntry &k, bool reference, int layer, WltLayers *l, const KernelCall &c)
{
    return std::visit(
        [&](const auto &forms) -> int {
            using Fn = decltype(forms.vector);
            const Fn run = reference ? forms.reference : forms.vector;
            if constexpr (std::is_same_v<Fn, PlaneKernel>) {
                run(c.plane, layer, l);
            } else if constexpr (std::is_same_v<Fn, LayerKernel>) {
                run(layer, l);
            } else if constexpr (std::is_same_v<Fn, FilterKernel>) {
                return run(c.tuning, layer, l);
            } else if constexpr (std::is_same_v<Fn, ShrinkageKernel>) {
                if (layer < 1 || layer > 4) {  // thresholds exist for layers 1..4 only
                    return -1;
                }
                run(layer, c.tuning->thr0[4 - layer], c.tuning->thr1[4 - layer], l);
            } else if constexpr (std::is_same_v<Fn, WriteBackKernel>) {
                run(l->ll[0] + c.ownedBegin * c.width, c.out + c.ownedBegin * c.width, c.width,
                    c.ownedEnd - c.ownedBegin);
            } else {
                return -1;
            }
            return 0;
        },
        k.forms);
}

// Whether the kernel runs once per layer through runKernelForm.
inline bool runsPerLayer(const KernelEntry &k)
{
    return !std::holds_alternative<KernelForms<GenWeightKernel>>(k.forms);
}

}  // namespace cnrref
