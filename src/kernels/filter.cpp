#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "cnr.h"
#include "common/neon.h"
#include "kernels/filter_op.h"
#include "platform/platform.h"

namespace {

constexpr int kGroupLanes = 8;                           // positions per vector group
constexpr int kVectorTaps = kWindowTaps - 1;             // positions 0..23 in three groups; 24 alone
constexpr size_t kWindowBytes = kWindowSlots * sizeof(int16_t);
constexpr size_t kScratchBytes = 2 * kWindowBytes + 2 * kWindowTaps;  // two windows, two weight sets
static_assert(kScratchBytes == 162, "scratch layout");

// Both channels' windows of one pixel pair: each of the five rows is one
// de-interleaving load of 8 pixels, stored 5 slots apart in row order, so a
// row's 3 extra samples are overwritten by the next row (the last row's land
// in slots 25..27).
inline void loadWindows(const int16_t *src, int stride, int16_t *window0, int16_t *window1)
{
#pragma GCC unroll 5
    for (int i = 0; i < kWindowSide; ++i) {
        const int16x8x2_t px = vld2q_s16(src + i * stride);  // val[0] channel 0, val[1] channel 1
        vst1q_s16(window0 + kWindowSide * i, px.val[0]);
        vst1q_s16(window1 + kWindowSide * i, px.val[1]);
    }
}

// Sums of positions 0..23 of one channel, four lanes each: weighted samples
// (sample times combined weight) and combined weights.
struct LaneSums {
    uint32x4_t n;
    uint32x4_t s;
};

inline LaneSums channelSums(const int16_t *window, const uint8_t *weights, const uint8_t *spatial)
{
    LaneSums sums = {vdupq_n_u32(0), vdupq_n_u32(0)};
#pragma GCC unroll 3
    for (int g = 0; g < kVectorTaps; g += kGroupLanes) {
        // Combined weight of 8 positions: range weight times spatial weight, 0..65025.
        const uint16x8_t weight = vmull_u8(vld1_u8(weights + g), vld1_u8(spatial + g));
        // Samples as unsigned 16-bit values times their weights, summed in 32-bit lanes.
        const uint16x8_t v = vreinterpretq_u16_s16(vld1q_s16(window + g));
        sums.n = vmlal_u16(sums.n, vget_low_u16(v), vget_low_u16(weight));
        sums.n = vmlal_u16(sums.n, vget_high_u16(v), vget_high_u16(weight));
        // Weight sum: adjacent 16-bit weights added into 32-bit lanes.
        sums.s = vpadalq_u16(sums.s, weight);
    }
    return sums;
}

// The four lanes of each channel added together: lane 0 channel 0, lane 1 channel 1.
inline uint32x2_t addLanes(uint32x4_t ch0, uint32x4_t ch1)
{
    return vpadd_u32(vadd_u32(vget_low_u32(ch0), vget_high_u32(ch0)), vadd_u32(vget_low_u32(ch1), vget_high_u32(ch1)));
}

// Result of one channel: position 24 added in scalar arithmetic, then the
// rounded division.
inline int16_t channelResult(uint32_t n, uint32_t s, const int16_t *window, const uint8_t *weights,
                             const uint8_t *spatial)
{
    const uint32_t last = static_cast<uint32_t>(weights[kVectorTaps]) * spatial[kVectorTaps];
    return weightedMeanOne(n + weightedSampleOne(window[kVectorTaps], last), s + last, window[kWindowCentre]);
}

}  // namespace

// Range weights of a 25-sample window: for positions 0..23, three groups of
// 8 lanes form |sample - centre| >> 2 in 16 bits (saturating, so a difference
// beyond 16 bits still takes the last entry), capped at the last table entry
// and narrowed to bytes; position 24 takes the scalar rule. Each weight is
// then one byte load from the table.
void genWeight(const int16_t *window, uint8_t **weights, const uint8_t *table, int center)
{
    uint8_t *const out = *weights;
    const int c = centreOne(center);
    const int16x8_t centre = vdupq_n_s16(static_cast<int16_t>(c));
    const uint16x8_t last = vdupq_n_u16(kRangeLast);
    uint8_t index[kVectorTaps];
#pragma GCC unroll 3
    for (int g = 0; g < kVectorTaps; g += kGroupLanes) {
        const int16x8_t d = vqsubq_s16(vld1q_s16(window + g), centre);
        const uint16x8_t magnitude = vreinterpretq_u16_s16(vqabsq_s16(d));
        vst1_u8(index + g, vmovn_u16(vminq_u16(vshrq_n_u16(magnitude, 2), last)));
    }
#pragma GCC unroll 24
    for (int p = 0; p < kVectorTaps; ++p) {
        out[p] = table[index[p]];
    }
    out[kVectorTaps] = table[rangeIndexOne(window[kVectorTaps] - c)];
}

// 5x5 bilateral filter of mirror[layer] into ll[layer], both channels of a
// pixel pair in one pass. Combined weights are 8x8 -> 16-bit products (at most
// 65025), weighted samples 16x16 -> 32-bit products; for samples of 0..255 the
// sums stay below 2^29. Every pixel pair is one vector step; its row loads
// reach 6 elements past the window, which for the last pairs of the last row
// lies in ll[layer], the next buffer of the workspace block.
int filter(const CnrTuning *tuning, int layer, WltLayers *layers)
{
    uint8_t *const scratch = static_cast<uint8_t *>(cnrMalloc(kScratchBytes));
    if (scratch == nullptr) {
        CNR_LOG("filter: malloc fail.\n");
        return -1;
    }
    int16_t *const window0 = reinterpret_cast<int16_t *>(scratch);
    int16_t *const window1 = reinterpret_cast<int16_t *>(scratch + kWindowBytes);
    uint8_t *weights0 = scratch + 2 * kWindowBytes;
    uint8_t *weights1 = weights0 + kWindowTaps;

    const int w = layers->width[layer];
    const int h = layers->height[layer];
    const int stride = w + 8;
    const int16_t *const mirror = layers->mirror[layer];
    int16_t *const ll = layers->ll[layer];
    const uint8_t *const spatial0 = tuning->spatial0[layer - 2];
    const uint8_t *const spatial1 = tuning->spatial1[layer - 2];
    const uint8_t *const range0 = tuning->range0[layer - 2];
    const uint8_t *const range1 = tuning->range1[layer - 2];

    for (int y = 0; y < h; ++y) {
        const int16_t *const src = mirror + y * stride;
        int16_t *const dst = ll + y * w;
        for (int e = 0; e < w; e += 2) {
            loadWindows(src + e, stride, window0, window1);
            genWeight(window0, &weights0, range0, window0[kWindowCentre]);
            genWeight(window1, &weights1, range1, window1[kWindowCentre]);
            const LaneSums sums0 = channelSums(window0, weights0, spatial0);
            const LaneSums sums1 = channelSums(window1, weights1, spatial1);
            const uint32x2_t n = addLanes(sums0.n, sums1.n);
            const uint32x2_t s = addLanes(sums0.s, sums1.s);
            dst[e] = channelResult(vget_lane_u32(n, 0), vget_lane_u32(s, 0), window0, weights0, spatial0);
            dst[e + 1] = channelResult(vget_lane_u32(n, 1), vget_lane_u32(s, 1), window1, weights1, spatial1);
        }
    }
    free(scratch);
    return 0;
}
