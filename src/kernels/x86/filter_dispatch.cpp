// The exported filter and genWeight of x86-64 hosts: the copy of the highest
// level the processor runs (see kernels/filter_levels.h).
#include "kernels/filter_levels.h"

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

// Chosen on first use; thread-safe (a function-local static).
const CnrFilterLevel &selected()
{
    static const CnrFilterLevel &level = kLevels[cnrX86Level()];
    return level;
}

}  // namespace

CnrX86Level cnrX86Level(void)
{
    static const CnrX86Level level = detectLevel();
    return level;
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
