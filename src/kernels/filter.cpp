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
        const int16x8x2_t px = vld2q_s16(src);  // val[0] channel 0, val[1] channel 1
        vst1q_s16(window0, px.val[0]);
        vst1q_s16(window1, px.val[1]);
        src += stride;
        window0 += kWindowSide;
        window1 += kWindowSide;
    }
}

// Range table indices of 8 positions: |sample - centre| >> 2 as bytes. The
// absolute difference of two 16-bit samples is exact as an unsigned 16-bit
// value, and the narrowing shift saturates at 255; the caller caps at the
// last table entry.
inline uint8x8_t rangeIndex8(int16x8_t v, int16x8_t centre)
{
    return vqshrn_n_u16(vreinterpretq_u16_s16(vabdq_s16(v, centre)), 2);
}

// Range weights of one window whose positions 0..23 are in a, b, c (8 each)
// and position 24 is `last`: the indices of 0..23 as three groups of 8 lanes
// narrowed to bytes, the index of 24 in scalar arithmetic, then one byte load
// from the table per position.
inline void lookUpWeights(int16x8_t a, int16x8_t b, int16x8_t c, int16_t last, int centre, const uint8_t *table,
                          uint8_t *out)
{
    const int16x8_t centres = vdupq_n_s16(static_cast<int16_t>(centre));
    uint8_t index[kVectorTaps];
    vst1q_u8(index, vminq_u8(vcombine_u8(rangeIndex8(a, centres), rangeIndex8(b, centres)), vdupq_n_u8(kRangeLast)));
    vst1_u8(index + 2 * kGroupLanes, vmin_u8(rangeIndex8(c, centres), vdup_n_u8(kRangeLast)));
#pragma GCC unroll 24
    for (int p = 0; p < kVectorTaps; ++p) {
        out[p] = table[index[p]];
    }
    out[kVectorTaps] = table[rangeIndexOne(last - centre)];
}

// The spatial weights of one channel, kept in registers over a whole layer.
struct Spatial {
    uint8x8_t a, b, c;  // positions 0..23
    uint32_t last;      // position 24
};

inline Spatial loadSpatial(const uint8_t *table)
{
    return {vld1_u8(table), vld1_u8(table + kGroupLanes), vld1_u8(table + 2 * kGroupLanes), table[kVectorTaps]};
}

// Sums of positions 0..23 of one channel, four lanes each: weighted samples
// (sample, read as unsigned 16 bits, times combined weight) and combined
// weights (range weight times spatial weight, 0..65025).
struct LaneSums {
    uint32x4_t n;
    uint32x4_t s;
};

inline LaneSums channelSums(int16x8_t a, int16x8_t b, int16x8_t c, const uint8_t *weights, const Spatial &spatial)
{
    const uint16x8_t ga = vmull_u8(vld1_u8(weights), spatial.a);
    const uint16x8_t gb = vmull_u8(vld1_u8(weights + kGroupLanes), spatial.b);
    const uint16x8_t gc = vmull_u8(vld1_u8(weights + 2 * kGroupLanes), spatial.c);
    const uint16x8_t va = vreinterpretq_u16_s16(a), vb = vreinterpretq_u16_s16(b), vc = vreinterpretq_u16_s16(c);
    uint32x4_t n = vmull_u16(vget_low_u16(va), vget_low_u16(ga));
    n = vmlal_u16(n, vget_high_u16(va), vget_high_u16(ga));
    n = vmlal_u16(n, vget_low_u16(vb), vget_low_u16(gb));
    n = vmlal_u16(n, vget_high_u16(vb), vget_high_u16(gb));
    n = vmlal_u16(n, vget_low_u16(vc), vget_low_u16(gc));
    n = vmlal_u16(n, vget_high_u16(vc), vget_high_u16(gc));
    // Weight sums: adjacent 16-bit weights added into 32-bit lanes.
    uint32x4_t s = vpaddlq_u16(ga);
    s = vpadalq_u16(s, gb);
    s = vpadalq_u16(s, gc);
    return {n, s};
}

// The four lanes of the weighted sum and of the weight sum each added
// together: n in lane 0, s in lane 1.
inline uint32x2_t addLanes(const LaneSums &sums)
{
    return vpadd_u32(vadd_u32(vget_low_u32(sums.n), vget_high_u32(sums.n)),
                     vadd_u32(vget_low_u32(sums.s), vget_high_u32(sums.s)));
}

// Result of one channel: position 24 added in scalar arithmetic, then the
// rounded division.
inline int16_t channelResult(uint32_t n, uint32_t s, int16_t last, int16_t centre, const uint8_t *weights,
                             const Spatial &spatial)
{
    const uint32_t g = static_cast<uint32_t>(weights[kVectorTaps]) * spatial.last;
    return weightedMeanOne(n + weightedSampleOne(last, g), s + g, centre);
}

// The filtered value of one channel of a pixel pair from its stored window:
// the window as three groups of 8 positions and position 24, held in
// registers for both genWeight's lookups and the sums.
inline int16_t channelMean(const int16_t *window, const uint8_t *range, uint8_t *weights, const Spatial &spatial)
{
    const int16x8_t a = vld1q_s16(window), b = vld1q_s16(window + kGroupLanes);
    const int16x8_t c = vld1q_s16(window + 2 * kGroupLanes);
    const int16_t last = window[kVectorTaps], centre = window[kWindowCentre];
    lookUpWeights(a, b, c, last, centre, range, weights);
    const uint32x2_t ns = addLanes(channelSums(a, b, c, weights, spatial));
    return channelResult(vget_lane_u32(ns, 0), vget_lane_u32(ns, 1), last, centre, weights, spatial);
}

}  // namespace

// Range weights of a 25-sample window: positions 0..23 in three groups of 8
// lanes, |sample - centre| >> 2 capped at the last table entry and narrowed to
// bytes; position 24 by the scalar rule. Each weight is then one byte load
// from the table.
void genWeight(const int16_t *window, uint8_t **weights, const uint8_t *table, int center)
{
    lookUpWeights(vld1q_s16(window), vld1q_s16(window + kGroupLanes), vld1q_s16(window + 2 * kGroupLanes),
                  window[kVectorTaps], centreOne(center), table, *weights);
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
    const Spatial spatial0 = loadSpatial(tuning->spatial0[layer - 2]);
    const Spatial spatial1 = loadSpatial(tuning->spatial1[layer - 2]);
    const uint8_t *const range0 = tuning->range0[layer - 2];
    const uint8_t *const range1 = tuning->range1[layer - 2];

    for (int y = 0; y < h; ++y) {
        const int16_t *const src = mirror + y * stride;
        int16_t *const dst = ll + y * w;
        for (int e = 0; e < w; e += 2) {
            loadWindows(src + e, stride, window0, window1);
            dst[e] = channelMean(window0, range0, weights0, spatial0);
            dst[e + 1] = channelMean(window1, range1, weights1, spatial1);
        }
    }
    free(scratch);
    return 0;
}
