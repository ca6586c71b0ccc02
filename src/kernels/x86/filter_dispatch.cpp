// SPDX-License-Identifier: BSD-2-Clause
// The exported filter and genWeight of x86-64 hosts: the copy of the highest
// level the processor runs (see kernels/filter_levels.h).
#include "kernels/filter_levels.h"

#include <atomic>

namespace {

const CnrFilterLevel kLevels[CNR_X86_LEVELS] = {
    {"x86-64", filterX86Base, genWeightX86Base},
    {"x86-64-v2", filterX86V2, genWeightX86V2},
    {"x86-64-v3", filterX86V3, genWeightX86V3},
};

CnrX86Level detectLevel()
{
    __builtin_cpu_init();
    const bool v2 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") &&
                    __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt");
    // the AVX features include the operating system's saving of the AVX registers
    const bool v3 = v2 && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                    __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    return v3 ? CNR_X86_V3 : (v2 ? CNR_X86_V2 : CNR_X86_BASE);
}

// The level, detected on first use: -1 until then. Threads that come first
// at the same time each detect the same level and store it; an atomic rather
// than a function-local static, whose guard would tie the library to the C++
// runtime (a C program linking libcnr.a statically has none).
std::atomic<int> detected{-1};

const CnrFilterLevel &selected()
{
    return kLevels[cnrX86Level()];
}

}  // namespace

CnrX86Level cnrX86Level(void)
{
    int level = detected.load(std::memory_order_relaxed);
    if (level < 0) {
        level = detectLevel();
        detected.store(level, std::memory_order_relaxed);
    }
    return static_cast<CnrX86Level>(level);
}

const CnrFilterLevel *cnrFilterLevel(CnrX86Level level)
{
    return &kLevels[level];
}

int filter(const CnrTuning *tuning, int layer, WltLayers *layers)
{
    return selected().filter(tuning, layer, layers);
}

void genWeight(const int16_t *window, uint8_t **weights, const uint8_t *table, int center)
{
    selected().genWeight(window, weights, table, center);
}
