// SPDX-License-Identifier: BSD-2-Clause
// The filter on x86-64 hosts: the NEON code through SIMDe compiles into
// different instructions at each x86-64 level, so the build compiles
// filter.cpp once per level (baseline SSE2, v2 with SSSE3 and SSE4, v3 with
// AVX2), each copy under names of its own, and the exported filter and
// genWeight call the copy of the highest level the processor runs, chosen
// once per process. All copies give the same results.
#pragma once

#include <stdint.h>

#include "cnr_kernels.h"

#if defined(CNR_X86_LEVEL)
#define CNR_FILTER_NAME_JOIN(name, level) name##level
#define CNR_FILTER_NAME_LEVEL(name, level) CNR_FILTER_NAME_JOIN(name, level)
#define CNR_FILTER_NAME(name) CNR_FILTER_NAME_LEVEL(name, CNR_X86_LEVEL)
#else
#define CNR_FILTER_NAME(name) name
#endif

#if defined(__x86_64__)

enum CnrX86Level { CNR_X86_BASE, CNR_X86_V2, CNR_X86_V3, CNR_X86_LEVELS };

// The highest level this processor (and its operating system) runs.
CnrX86Level cnrX86Level(void);

// The copies of one level, for the dispatch and for tests that run each
// level the processor has.
struct CnrFilterLevel {
    const char *name;
    int (*filter)(const CnrTuning *tuning, int layer, WltLayers *layers);
    void (*genWeight)(const int16_t *window, uint8_t **weights, const uint8_t *table, int center);
};
const CnrFilterLevel *cnrFilterLevel(CnrX86Level level);

int filterX86Base(const CnrTuning *tuning, int layer, WltLayers *layers);
int filterX86V2(const CnrTuning *tuning, int layer, WltLayers *layers);
int filterX86V3(const CnrTuning *tuning, int layer, WltLayers *layers);
void genWeightX86Base(const int16_t *window, uint8_t **weights, const uint8_t *table, int center);
void genWeightX86V2(const int16_t *window, uint8_t **weights, const uint8_t *table, int center);
void genWeightX86V3(const int16_t *window, uint8_t **weights, const uint8_t *table, int center);

#endif
