// SPDX-License-Identifier: BSD-2-Clause
#include <stddef.h>
#include <stdint.h>

#include "cnr_kernels.h"
#include "common/divide.h"
#include "common/neon.h"
#include "kernels/filter_levels.h"
#include "kernels/filter_op.h"
#include "platform/platform.h"

namespace {

// The per-pair steps are inlined into the pixel loop, whatever their size.
#define CNR_INLINE inline __attribute__((always_inline))

constexpr int kGroupLanes = 8;                // positions per vector group
constexpr int kVectorTaps = kWindowTaps - 1;  // positions 0..23 in three groups; 24 alone
constexpr size_t kWindowBytes = kWindowSlots * sizeof(int16_t);
constexpr size_t kScratchBytes = 2 * kWindowBytes + 2 * kWindowTaps;  // two windows, two weight sets
static_assert(kScratchBytes == 162, "scratch layout");

// Both channels' windows of one pixel pair: each of the five rows is one
// de-interleaving load of 8 pixels, stored 5 slots apart in row order, so a
// row's 3 extra samples are overwritten by the next row (the last row's land
// in slots 25..27). The row loads step by the band's stride (on ARM a
// post-index by register); four rows are loaded before the first stores, so
// that an in-order core does not wait for each row before loading the next.
// Returned: the rows that hold the centre (row 2) and position 24 (row 4).
struct WindowRows {
    int16x8x2_t centre, last;
};

CNR_INLINE WindowRows loadWindows(const int16_t *src, int stride, int16_t *window0, int16_t *window1)
{
    const int16x8x2_t r0 = vld2q_s16(src);  // val[0] channel 0, val[1] channel 1
    src += stride;
    const int16x8x2_t r1 = vld2q_s16(src);
    src += stride;
    const int16x8x2_t r2 = vld2q_s16(src);
    src += stride;
    const int16x8x2_t r3 = vld2q_s16(src);
    src += stride;
    vst1q_s16(window0, r0.val[0]);
    vst1q_s16(window1, r0.val[1]);
    const int16x8x2_t r4 = vld2q_s16(src);
    vst1q_s16(window0 + kWindowSide, r1.val[0]);
    vst1q_s16(window1 + kWindowSide, r1.val[1]);
    vst1q_s16(window0 + 2 * kWindowSide, r2.val[0]);
    vst1q_s16(window1 + 2 * kWindowSide, r2.val[1]);
    vst1q_s16(window0 + 3 * kWindowSide, r3.val[0]);
    vst1q_s16(window1 + 3 * kWindowSide, r3.val[1]);
    vst1q_s16(window0 + 4 * kWindowSide, r4.val[0]);
    vst1q_s16(window1 + 4 * kWindowSide, r4.val[1]);
    return {r2, r4};
}

// Range table indices of 8 positions, narrowed to bytes: |sample - centre| >> 2
// with unsigned saturation (the absolute difference of two 16-bit samples is
// exact as an unsigned 16-bit value); the caller caps them at the last table
// entry.
CNR_INLINE uint8x8_t rangeIndexBytes(int16x8_t v, int16x8_t centre)
{
    return vqshrn_n_u16(vreinterpretq_u16_s16(vabdq_s16(v, centre)), 2);
}

#if !defined(__aarch64__)

// The capped indices of positions 0..15 and 16..23.
struct Indices {
    uint8x16_t ab;
    uint8x8_t c;
};

CNR_INLINE Indices rangeIndices(int16x8_t a, int16x8_t b, int16x8_t c, int16x8_t centres)
{
    return {vminq_u8(vcombine_u8(rangeIndexBytes(a, centres), rangeIndexBytes(b, centres)), vdupq_n_u8(kRangeLast)),
            vmin_u8(rangeIndexBytes(c, centres), vdup_n_u8(kRangeLast))};
}

// Range weights of one window, positions 0..23 in three groups of 8 lanes;
// position 24 is the caller's, in scalar arithmetic. (AArch64: see below.)
struct Weights {
    uint8x8_t a, b, c;
};

// The lookups: each weight is one single-byte load from the range table into
// its vector lane (vld1_lane_u8). What differs between the targets is how a
// load gets its address: the ARMv7 form moves addresses from vector lanes
// into core registers, two at a time; the portable form stores the indices
// and loads bytes, which SIMDe does far faster than lane loads; AArch64 walks
// the table (below).
#if defined(__arm__)

// ARMv7: the 8 addresses table + index are formed in 32-bit lanes, and each
// 64-bit half brings two of them into core registers.
struct RangeTable {
    uint32x4_t base;
    const uint8_t *table;
};

CNR_INLINE RangeTable rangeTable(const uint8_t *table)
{
    return {vdupq_n_u32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table))), table};
}

// Two table addresses from the 32-bit lanes of one 64-bit half: one move
// into a pair of core registers (the file is built so that GCC keeps the
// 64-bit value whole, see CMakeLists.txt).
struct AddressPair {
    const uint8_t *first, *second;
};

CNR_INLINE AddressPair addresses(uint32x2_t lanes)
{
    const uint64_t both = vget_lane_u64(vreinterpret_u64_u32(lanes), 0);
    return {reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(static_cast<uint32_t>(both))),
            reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(static_cast<uint32_t>(both >> 32)))};
}

CNR_INLINE uint8x8_t lookUp8(const RangeTable &t, uint8x8_t bytes)
{
    const uint16x8_t index = vmovl_u8(bytes);
    const uint32x4_t lo = vaddw_u16(t.base, vget_low_u16(index));
    const uint32x4_t hi = vaddw_u16(t.base, vget_high_u16(index));
    const AddressPair p0 = addresses(vget_low_u32(lo)), p1 = addresses(vget_high_u32(lo));
    const AddressPair p2 = addresses(vget_low_u32(hi)), p3 = addresses(vget_high_u32(hi));
    // Each lane load waits for the one before it into the same register, so
    // the 8 go as two chains of 4: lookups 0..3 into lanes 4..7 of a (the
    // first one duplicated into every lane), 4..7 into lanes 0..3 of b, joined
    // by one extraction.
    uint8x8_t a = vld1_dup_u8(p0.first);
    uint8x8_t b = vld1_dup_u8(p2.first);
    a = vld1_lane_u8(p0.second, a, 5);
    b = vld1_lane_u8(p2.second, b, 1);
    a = vld1_lane_u8(p1.first, a, 6);
    b = vld1_lane_u8(p3.first, b, 2);
    a = vld1_lane_u8(p1.second, a, 7);
    b = vld1_lane_u8(p3.second, b, 3);
    return vext_u8(a, b, 4);
}

CNR_INLINE Weights lookUpWeights(int16x8_t a, int16x8_t b, int16x8_t c, int16x8_t centres, const RangeTable &t)
{
    const Indices i = rangeIndices(a, b, c, centres);
    return {lookUp8(t, vget_low_u8(i.ab)), lookUp8(t, vget_high_u8(i.ab)), lookUp8(t, i.c)};
}

#else

// Portable form (the host, through SIMDe): the indices stored as bytes, one
// byte load from the table per position into a buffer, and the buffer loaded
// as three vectors; under SIMDe a lane load costs far more than a byte load.
struct RangeTable {
    const uint8_t *table;
};

CNR_INLINE RangeTable rangeTable(const uint8_t *table)
{
    return {table};
}

CNR_INLINE Weights lookUpWeights(int16x8_t a, int16x8_t b, int16x8_t c, int16x8_t centres, const RangeTable &t)
{
    uint8_t index[kVectorTaps];
    const Indices i = rangeIndices(a, b, c, centres);
    vst1q_u8(index, i.ab);
    vst1_u8(index + 2 * kGroupLanes, i.c);
    uint8_t weights[kVectorTaps];
    for (int p = 0; p < kVectorTaps; ++p) {
        weights[p] = t.table[index[p]];
    }
    return {vld1_u8(weights), vld1_u8(weights + kGroupLanes), vld1_u8(weights + 2 * kGroupLanes)};
}

#endif
#endif  // !defined(__aarch64__)

// Weighted sums and weight sums of positions 0..23 of one channel, four
// lanes each, from the window's samples and their combined weights (range
// weight times spatial weight, 0..65025) ga, gb, gc of positions 0..7, 8..15
// and 16..23. Weighted samples are sample (read as unsigned 16 bits) times
// combined weight, four lanes at a time; the weight sums add adjacent 16-bit
// weights into 32-bit lanes.
struct LaneSums {
    uint32x4_t n, s;
};

CNR_INLINE LaneSums laneSums(int16x8_t a, int16x8_t b, int16x8_t c, uint16x8_t ga, uint16x8_t gb, uint16x8_t gc)
{
    const uint16x8_t va = vreinterpretq_u16_s16(a), vb = vreinterpretq_u16_s16(b), vc = vreinterpretq_u16_s16(c);
    uint32x4_t n = vmull_u16(vget_low_u16(va), vget_low_u16(ga));
    n = vmlal_u16(n, vget_high_u16(va), vget_high_u16(ga));
    n = vmlal_u16(n, vget_low_u16(vb), vget_low_u16(gb));
    n = vmlal_u16(n, vget_high_u16(vb), vget_high_u16(gb));
    n = vmlal_u16(n, vget_low_u16(vc), vget_low_u16(gc));
    n = vmlal_u16(n, vget_high_u16(vc), vget_high_u16(gc));
    uint32x4_t s = vpaddlq_u16(ga);
    s = vpadalq_u16(s, gb);
    s = vpadalq_u16(s, gc);
    return {n, s};
}

// One channel's window in registers: positions 0..23 in three groups, the
// centre in every lane, and positions 24 and 12 for the scalar part.
struct Window {
    int16x8_t a, b, c, centres;
    int32_t centre;  // widened where it is read
    uint32_t last;   // position 24, as the 16 bits it enters the weighted sum with
};

// The four lanes of each sum added together.
struct Sums {
    uint32_t n, s;
};

// The dividend and divisor of one channel's result from the sums of
// positions 0..23: position 24 added in scalar arithmetic, and the rounding
// term. As weightedMeanOne, a window without weight keeps its centre (only
// tables with a zero centre product lead here): it divides the centre, as the
// 16 bits to store, by 1.
struct Quotient {
    uint32_t n, s;
};

CNR_INLINE Quotient channelQuotient(Sums sums, const Window &w, const uint8_t *range, uint32_t spatialLast)
{
    uint32_t n = sums.n, s = sums.s;
    // |centre - last| is the magnitude of last - centre
    const int d = w.centre - static_cast<int16_t>(w.last);
    const uint32_t g = static_cast<uint32_t>(range[rangeIndexOne(d)]) * spatialLast;
    n += static_cast<uint32_t>(w.last) * g;
    s += g;
    if (__builtin_expect(s == 0, 0)) {
        return {static_cast<uint16_t>(w.centre), 1};
    }
    return {n + s / 2, s};
}

// The filtered value of one channel, as the 16 bits to store.
template <typename Divide>
CNR_INLINE uint32_t channelResult(Sums sums, const Window &w, const uint8_t *range, uint32_t spatialLast,
                                  Divide divide)
{
    const Quotient q = channelQuotient(sums, w, range, spatialLast);
    return divide(q.n, q.s);
}

#if defined(__aarch64__)

// AArch64: both channels of a pixel pair at once (32 vector registers hold
// both windows). The 48 lookups of a pair are four walks through the range
// tables: positions 0..15 of each channel (a 16-lane vector each), and
// positions 16..23 of both channels in one 16-lane vector, channel 0 in lanes
// 0..7 and channel 1 in lanes 8..15. A walk visits its lanes in increasing
// order. Its address starts at the entry of its first index, and each load
// then steps it on to the entry of the next lane's index by the difference
// of the two indices, a signed byte moved from its lane: a lookup is one lane
// move and one lane load with a register post-index, where an address formed
// from the table and the index would take a third instruction. The indices
// are capped at the last entry, so every step lands inside the table.

// Step of lane k: index[k + 1] - index[k], from lane k's entry to that of the
// lane visited next.
CNR_INLINE int8x16_t walkSteps(uint8x16_t index)
{
    const int8x16_t i = vreinterpretq_s8_u8(index);
    return vsubq_s8(vextq_s8(i, i, 1), i);
}

// Loads lane kLane of r from entry, then lanes kLane + 1 to kHigh from the
// entries the steps lead to. (Lane numbers are template arguments: the
// intrinsics take constants only.)
template <int kLane, int kHigh>
CNR_INLINE void walkUp(const uint8_t *entry, int8x16_t steps, uint8x16_t &r)
{
    r = vld1q_lane_u8(entry, r, kLane);
    if constexpr (kLane < kHigh) {
        walkUp<kLane + 1, kHigh>(entry + vgetq_lane_s8(steps, kLane), steps, r);
    }
}

// The lookups of the indices in lanes kLow to kHigh of index, into those
// lanes; steps = walkSteps(index) from before the first of them. The first
// lane is loaded from table + index on its own (a load with a register offset)
// and the walk starts at the second.
template <int kLow, int kHigh>
CNR_INLINE void walk(const uint8_t *table, int8x16_t steps, uint8x16_t &index)
{
    const uint8_t *const second = table + vgetq_lane_u8(index, kLow + 1);
    index = vld1q_lane_u8(table + vgetq_lane_u8(index, kLow), index, kLow);
    walkUp<kLow + 1, kHigh>(second, steps, index);
}

// Range table indices of 16 positions, capped at the last entry.
CNR_INLINE uint8x16_t rangeIndices(int16x8_t lo, int16x8_t hi, int16x8_t centresLo, int16x8_t centresHi)
{
    return vminq_u8(vcombine_u8(rangeIndexBytes(lo, centresLo), rangeIndexBytes(hi, centresHi)),
                    vdupq_n_u8(kRangeLast));
}

// The spatial weights of both channels, kept in registers over a whole layer,
// grouped as the range weights are.
struct PairSpatial {
    uint8x16_t ab0, ab1;  // positions 0..15 of channel 0, of channel 1
    uint8x16_t c;         // positions 16..23 of channel 0, then of channel 1
    uint32_t last0, last1;
};

CNR_INLINE PairSpatial loadSpatial(const uint8_t *table0, const uint8_t *table1)
{
    return {vld1q_u8(table0), vld1q_u8(table1),
            vcombine_u8(vld1_u8(table0 + 2 * kGroupLanes), vld1_u8(table1 + 2 * kGroupLanes)), table0[kVectorTaps],
            table1[kVectorTaps]};
}

// A channel's window from its scratch copy, with the centre and position 24
// taken from the rows in registers.
CNR_INLINE Window loadWindow(const int16_t *window, int16x8_t centreRow, int16x8_t lastRow)
{
    constexpr int kCentreLane = kWindowCentre - 2 * kWindowSide;  // position 12 in row 2
    constexpr int kLastLane = kVectorTaps - 4 * kWindowSide;      // position 24 in row 4
    const int16x8x2_t ab = vld1q_s16_x2(window);                  // one load of both groups
    return {ab.val[0],
            ab.val[1],
            vld1q_s16(window + 2 * kGroupLanes),
            vdupq_laneq_s16(centreRow, kCentreLane),
            vgetq_lane_s16(centreRow, kCentreLane),
            vgetq_lane_u16(vreinterpretq_u16_s16(lastRow), kLastLane)};
}

struct PairSums {
    Sums c0, c1;
};

// Sums of positions 0..23 of both windows of a pixel pair.
CNR_INLINE PairSums pairSums(const Window &w0, const Window &w1, const uint8_t *range0, const uint8_t *range1,
                             const PairSpatial &spatial)
{
    uint8x16_t r0 = rangeIndices(w0.a, w0.b, w0.centres, w0.centres);
    uint8x16_t r1 = rangeIndices(w1.a, w1.b, w1.centres, w1.centres);
    uint8x16_t rc = rangeIndices(w0.c, w1.c, w0.centres, w1.centres);
    const int8x16_t steps0 = walkSteps(r0), steps1 = walkSteps(r1), stepsC = walkSteps(rc);
    walk<0, kGroupLanes - 1>(range0, steps0, r0);
    walk<kGroupLanes, 15>(range0, steps0, r0);
    walk<0, kGroupLanes - 1>(range1, steps1, r1);
    walk<kGroupLanes, 15>(range1, steps1, r1);
    walk<0, kGroupLanes - 1>(range0, stepsC, rc);
    walk<kGroupLanes, 15>(range1, stepsC, rc);
    const LaneSums c0 = laneSums(w0.a, w0.b, w0.c, vmull_u8(vget_low_u8(r0), vget_low_u8(spatial.ab0)),
                                 vmull_high_u8(r0, spatial.ab0), vmull_u8(vget_low_u8(rc), vget_low_u8(spatial.c)));
    const LaneSums c1 = laneSums(w1.a, w1.b, w1.c, vmull_u8(vget_low_u8(r1), vget_low_u8(spatial.ab1)),
                                 vmull_high_u8(r1, spatial.ab1), vmull_high_u8(rc, spatial.c));
    const uint32x4_t t = vpaddq_u32(vpaddq_u32(c0.n, c0.s), vpaddq_u32(c1.n, c1.s));
    return {{vgetq_lane_u32(t, 0), vgetq_lane_u32(t, 1)}, {vgetq_lane_u32(t, 2), vgetq_lane_u32(t, 3)}};
}

#else

// The spatial weights of one channel, kept in registers over a whole layer.
struct Spatial {
    uint8x8_t a, b, c;  // positions 0..23
    uint32_t last;      // position 24
};

CNR_INLINE Spatial loadSpatial(const uint8_t *table)
{
    return {vld1_u8(table), vld1_u8(table + kGroupLanes), vld1_u8(table + 2 * kGroupLanes), table[kVectorTaps]};
}

CNR_INLINE Window loadWindow(const int16_t *window)
{
    return {vld1q_s16(window),
            vld1q_s16(window + kGroupLanes),
            vld1q_s16(window + 2 * kGroupLanes),
            vld1q_dup_s16(window + kWindowCentre),
            window[kWindowCentre],
            reinterpret_cast<const uint16_t *>(window)[kVectorTaps]};
}

CNR_INLINE LaneSums windowSums(const Window &w, const RangeTable &t, const Spatial &spatial)
{
    const Weights r = lookUpWeights(w.a, w.b, w.c, w.centres, t);
    return laneSums(w.a, w.b, w.c, vmull_u8(r.a, spatial.a), vmull_u8(r.b, spatial.b), vmull_u8(r.c, spatial.c));
}

CNR_INLINE Sums addLanes(const LaneSums &c)
{
    const uint32x2_t ns = vpadd_u32(vadd_u32(vget_low_u32(c.n), vget_high_u32(c.n)),
                                    vadd_u32(vget_low_u32(c.s), vget_high_u32(c.s)));
    return {vget_lane_u32(ns, 0), vget_lane_u32(ns, 1)};
}

#endif

#if !defined(__arm__)

// AArch64, and the host through SIMDe: the vector step below uses AArch64
// intrinsics, which the host names with SIMDe's prefix (the NEON include
// point declares only the ARMv7 ones under their own names).
#if defined(__aarch64__)
#define CNR_A64(name) name
#else
#define CNR_A64(name) simde_##name
#endif

// Eight pixels, both channels, per vector step: every lane one output
// element. For each window position the 8 samples of a channel are one
// de-interleaving load of the window row at that column; the range indices
// min(|d|, 255) >> 2 (which is min(|d| >> 2, 63)) of two positions are looked
// up with one 16-lane table instruction in the channel's 64-entry table, held
// in four registers. Weighted samples and weights accumulate in 32-bit lanes.
constexpr int kBlockPixels = 8;

struct BlockTables {
    uint8x16x4_t range0, range1;
    const uint8_t *spatial;     // spatial weights by pairs of positions, see blockTables
    uint16_t centre0, centre1;  // combined weight of the centre: range entry 0 times spatial entry 12
};

// The 24 positions around the centre, in pairs: pair k holds the k-th two
// of them in raster order. A pair's range weights are one 16-lane lookup.
constexpr int kPositionPairs = (kWindowTaps - 1) / 2;

constexpr int pairPosition(int k, int second)
{
    return 2 * k + second < kWindowCentre ? 2 * k + second : 2 * k + second + 1;
}

// Per pair of positions, 32 bytes: channel 0's spatial weight of the first
// position in bytes 0..7, of the second in 8..15, then channel 1's likewise.
constexpr int kSpatialPairBytes = 4 * kBlockPixels;
constexpr int kSpatialBytes = kPositionPairs * kSpatialPairBytes;

CNR_INLINE BlockTables blockTables(const uint8_t *range0, const uint8_t *range1, const uint8_t *spatial0,
                                   const uint8_t *spatial1, uint8_t *spatial)
{
    for (int k = 0; k < kPositionPairs; ++k) {
        for (int lane = 0; lane < kBlockPixels; ++lane) {
            uint8_t *pair = spatial + k * kSpatialPairBytes + lane;
            pair[0] = spatial0[pairPosition(k, 0)];
            pair[kBlockPixels] = spatial0[pairPosition(k, 1)];
            pair[2 * kBlockPixels] = spatial1[pairPosition(k, 0)];
            pair[3 * kBlockPixels] = spatial1[pairPosition(k, 1)];
        }
    }
    return {CNR_A64(vld1q_u8_x4)(range0), CNR_A64(vld1q_u8_x4)(range1), spatial,
            static_cast<uint16_t>(range0[0] * spatial0[kWindowCentre]),
            static_cast<uint16_t>(range1[0] * spatial1[kWindowCentre])};
}

// One channel's sums over 8 lanes: weighted samples n and weights s.
struct BlockSums {
    uint32x4_t nLo, nHi, sLo, sHi;
};

// The centre's weight is the same for every pixel of the layer.
CNR_INLINE BlockSums centreSums(int16x8_t centre, uint16_t weight)
{
    const uint16x8_t v = vreinterpretq_u16_s16(centre);
    return {vmull_n_u16(vget_low_u16(v), weight), vmull_n_u16(vget_high_u16(v), weight), vdupq_n_u32(weight),
            vdupq_n_u32(weight)};
}

// Adds one position's weighted samples and combined weights g.
CNR_INLINE void accumulate(BlockSums &a, int16x8_t v, uint16x8_t g)
{
    const uint16x8_t u = vreinterpretq_u16_s16(v);
    a.nLo = vmlal_u16(a.nLo, vget_low_u16(u), vget_low_u16(g));
    a.nHi = CNR_A64(vmlal_high_u16)(a.nHi, u, g);
    a.sLo = vaddw_u16(a.sLo, vget_low_u16(g));
    a.sHi = CNR_A64(vaddw_high_u16)(a.sHi, g);
}

// Two positions v and w of one channel: their range indices in the two
// halves of one vector, one lookup, then each half times its spatial weight.
CNR_INLINE void accumulatePair(BlockSums &a, int16x8_t v, int16x8_t w, int16x8_t centre, const uint8x16x4_t &range,
                               uint8x16_t spatial)
{
    const uint16x8_t dv = vreinterpretq_u16_s16(vabdq_s16(v, centre));
    const uint16x8_t dw = vreinterpretq_u16_s16(vabdq_s16(w, centre));
    const uint8x16_t index = vshrq_n_u8(CNR_A64(vqmovn_high_u16)(vqmovn_u16(dv), dw), 2);
    const uint8x16_t r = CNR_A64(vqtbl4q_u8)(range, index);
    accumulate(a, v, vmull_u8(vget_low_u8(r), vget_low_u8(spatial)));
    accumulate(a, w, CNR_A64(vmull_high_u8)(r, spatial));
}

// 1 / s in single precision: the reciprocal estimate (8 bits) refined by two
// Newton steps, within a few units of the last place. (A division would do
// as well; on the in-order cores its latency holds up the loop.)
CNR_INLINE float32x4_t reciprocalOf(float32x4_t s)
{
    float32x4_t r = vrecpeq_f32(s);
    r = vmulq_f32(r, vrecpsq_f32(s, r));
    return vmulq_f32(r, vrecpsq_f32(s, r));
}

// The low 32 bits of a * b. SIMDe's 32-bit multiply multiplies signed lanes,
// which overflows (undefined in C) once a product passes 2^31; on the host
// the product is formed at 64 bits instead.
CNR_INLINE uint32x4_t productLow(uint32x4_t a, uint32x4_t b)
{
#if defined(__aarch64__)
    return vmulq_u32(a, b);
#else
    return vcombine_u32(vmovn_u64(vmull_u32(vget_low_u32(a), vget_low_u32(b))),
                        vmovn_u64(vmull_u32(vget_high_u32(a), vget_high_u32(b))));
#endif
}

// (n + s / 2) / s for s >= 1, wrapping at 32 bits as the scalar rule. The
// quotient is a weighted mean of 16-bit samples, below 2^16 (when n + s / 2
// wraps, s exceeds 2^16 and the quotient of a 32-bit value by it is below
// 2^16 as well). Its single-precision estimate q, from n, 1 / s and their
// product, has a relative error under 2^-20, so it lies within 1/16 of the
// exact quotient and its truncation at most one away from the exact one. The
// remainder n - q s, within -s..2s and so exact as a signed 32-bit value,
// moves q by one where it is negative or reaches s.
CNR_INLINE uint32x4_t roundedQuotient(uint32x4_t n, uint32x4_t s)
{
    const uint32x4_t rounded = vsraq_n_u32(n, s, 1);
    const float32x4_t reciprocal = reciprocalOf(vcvtq_f32_u32(s));
    uint32x4_t q = vcvtq_u32_f32(vmulq_f32(vcvtq_f32_u32(rounded), reciprocal));
    const int32x4_t r = vreinterpretq_s32_u32(vsubq_u32(rounded, productLow(q, s)));
    q = vaddq_u32(q, vreinterpretq_u32_s32(vshrq_n_s32(r, 31)));  // r < 0: one less
    return vsubq_u32(q, vcgeq_s32(r, vreinterpretq_s32_u32(s)));   // r >= s: one more
}

// The 8 results of one channel as 16 bits: a lane whose weights sum to 0
// keeps its centre (the quotient then runs with s = 1 and n = 0).
CNR_INLINE int16x8_t blockMeans(const BlockSums &a, int16x8_t centre)
{
    const uint32x4_t zeroLo = CNR_A64(vceqzq_u32)(a.sLo), zeroHi = CNR_A64(vceqzq_u32)(a.sHi);
    const uint32x4_t qLo = roundedQuotient(a.nLo, vsubq_u32(a.sLo, zeroLo));
    const uint32x4_t qHi = roundedQuotient(a.nHi, vsubq_u32(a.sHi, zeroHi));
    const uint16x8_t zero = CNR_A64(vmovn_high_u32)(vmovn_u32(zeroLo), zeroHi);
    return vbslq_s16(zero, centre, vreinterpretq_s16_u16(CNR_A64(vmovn_high_u32)(vmovn_u32(qLo), qHi)));
}

// One vector step: pixels 0..7 of src's window rows (src at the bordered
// copy's element of the first window row and first column) into dst.
CNR_INLINE void filterBlock(const int16_t *src, int stride, int16_t *dst, const BlockTables &t)
{
    const int16x8x2_t centre = vld2q_s16(src + 2 * stride + 2 * 2);
    BlockSums a0 = centreSums(centre.val[0], t.centre0);
    BlockSums a1 = centreSums(centre.val[1], t.centre1);
#pragma GCC unroll 12
    for (int k = 0; k < kPositionPairs; ++k) {
        const int p = pairPosition(k, 0), q = pairPosition(k, 1);
        const int16x8x2_t v = vld2q_s16(src + p / kWindowSide * stride + 2 * (p % kWindowSide));
        const int16x8x2_t w = vld2q_s16(src + q / kWindowSide * stride + 2 * (q % kWindowSide));
        const uint8_t *spatial = t.spatial + k * kSpatialPairBytes;
        accumulatePair(a0, v.val[0], w.val[0], centre.val[0], t.range0, vld1q_u8(spatial));
        accumulatePair(a1, v.val[1], w.val[1], centre.val[1], t.range1, vld1q_u8(spatial + 2 * kBlockPixels));
    }
    const int16x8x2_t out = {{blockMeans(a0, centre.val[0]), blockMeans(a1, centre.val[1])}};
    vst2q_s16(dst, out);
}

#endif  // !defined(__arm__)

}  // namespace

// Range weights of a 25-sample window: positions 0..23 in groups of 8 or 16
// lanes, |sample - centre| >> 2 capped at the last table entry; position 24
// by the scalar rule. Each weight is one byte load from the table.
void CNR_FILTER_NAME(genWeight)(const int16_t *window, uint8_t **weights, const uint8_t *table, int center)
{
    uint8_t *const out = *weights;
    const int c = centreOne(center);
    const int16x8_t centres = vdupq_n_s16(static_cast<int16_t>(c));
    const int16x8_t a = vld1q_s16(window), b = vld1q_s16(window + kGroupLanes);
    const int16x8_t g = vld1q_s16(window + 2 * kGroupLanes);
#if defined(__aarch64__)
    uint8x16_t ab = rangeIndices(a, b, centres, centres);
    uint8x16_t rc = rangeIndices(g, g, centres, centres);  // lanes 8..15 unused
    const int8x16_t stepsAB = walkSteps(ab), stepsC = walkSteps(rc);
    walk<0, 15>(table, stepsAB, ab);
    walk<0, kGroupLanes - 1>(table, stepsC, rc);
    vst1q_u8(out, ab);
    vst1_u8(out + 2 * kGroupLanes, vget_low_u8(rc));
#else
    const Weights r = lookUpWeights(a, b, g, centres, rangeTable(table));
    vst1_u8(out, r.a);
    vst1_u8(out + kGroupLanes, r.b);
    vst1_u8(out + 2 * kGroupLanes, r.c);
#endif
    out[kVectorTaps] = table[rangeIndexOne(window[kVectorTaps] - c)];
}

// 5x5 bilateral filter of mirror[layer] into ll[layer], both channels at once.
// Combined weights are 8x8 -> 16-bit products (at most 65025), weighted
// samples 16x16 -> 32-bit products; for samples of 0..255 the sums stay below
// 2^29. On ARMv7 every pixel pair is one vector step; elsewhere 8 pixels are,
// and the row's last pixels, fewer than 8, one pair at a time. A pair's row
// loads reach 6 elements past its window, which for the last pairs of the
// last row lies in ll[layer], the next buffer of the workspace block (an
// 8-pixel step's loads stay inside the bordered rows). The range weights stay
// in registers from their lookups to the sums.
int CNR_FILTER_NAME(filter)(const CnrTuning *tuning, int layer, WltLayers *layers)
{
    uint8_t *const scratch = static_cast<uint8_t *>(cnrMalloc(kScratchBytes));
    if (scratch == nullptr) {
        CNR_LOG_FOR("filter", "filter: malloc fail.\n");  // the exported name, whichever copy runs
        return -1;
    }
    int16_t *const window0 = reinterpret_cast<int16_t *>(scratch);
    int16_t *const window1 = reinterpret_cast<int16_t *>(scratch + kWindowBytes);

    const int w = layers->width[layer];
    const int h = layers->height[layer];
    const int stride = w + 8;
    const int16_t *const mirror = layers->mirror[layer];
    int16_t *const ll = layers->ll[layer];
    const uint8_t *const range0 = tuning->range0[layer - 2];
    const uint8_t *const range1 = tuning->range1[layer - 2];
#if defined(__aarch64__)
    const PairSpatial spatial = loadSpatial(tuning->spatial0[layer - 2], tuning->spatial1[layer - 2]);
    alignas(16) uint8_t spatialPairs[kSpatialBytes];
    const BlockTables tables =
        blockTables(range0, range1, tuning->spatial0[layer - 2], tuning->spatial1[layer - 2], spatialPairs);
#else
    const Spatial spatial0 = loadSpatial(tuning->spatial0[layer - 2]);
    const Spatial spatial1 = loadSpatial(tuning->spatial1[layer - 2]);
    const RangeTable table0 = rangeTable(range0), table1 = rangeTable(range1);
#if !defined(__arm__)
    alignas(16) uint8_t spatialPairs[kSpatialBytes];
    const BlockTables tables =
        blockTables(range0, range1, tuning->spatial0[layer - 2], tuning->spatial1[layer - 2], spatialPairs);
#endif
#endif
    const auto divide = cnrDivider();

    // The pixel loop steps its own pointers: the ARMv7 build turns off GCC's
    // induction-variable rewriting for this file (see CMakeLists.txt).
    const int16_t *src = mirror;
    int16_t *dst = ll;
    for (int y = 0; y < h; ++y) {
        int16_t *const rowEnd = dst + (w > 0 ? w : 0);
        const int16_t *s = src;
#if defined(__aarch64__)
        (void)rowEnd;
        int16_t *d = dst;
        int pairs = w > 0 ? w / 2 : 0;
        for (; pairs >= kBlockPixels; pairs -= kBlockPixels, s += 2 * kBlockPixels, d += 2 * kBlockPixels) {
            filterBlock(s, stride, d, tables);
        }
        for (; pairs != 0; --pairs) {  // remainder, one pixel pair at a time
            const WindowRows rows = loadWindows(s, stride, window0, window1);
            s += 2;
            const Window win0 = loadWindow(window0, rows.centre.val[0], rows.last.val[0]);
            const Window win1 = loadWindow(window1, rows.centre.val[1], rows.last.val[1]);
            const PairSums sums = pairSums(win0, win1, range0, range1, spatial);
            *d++ = static_cast<int16_t>(channelResult(sums.c0, win0, range0, spatial.last0, divide));
            *d++ = static_cast<int16_t>(channelResult(sums.c1, win1, range1, spatial.last1, divide));
        }
#else
        int16_t *d = dst;
#if !defined(__arm__)
        for (; rowEnd - d >= 2 * kBlockPixels; d += 2 * kBlockPixels, s += 2 * kBlockPixels) {
            filterBlock(s, stride, d, tables);
        }
#endif
        for (; d < rowEnd; d += 2, s += 2) {  // remainder, one pixel pair at a time
            loadWindows(s, stride, window0, window1);
            // one channel's vector work at a time: fewer vector registers live
            // (ARMv7 has 16); both divisions after it, so that no call
            // separates the two channels' vector work
            const Window win0 = loadWindow(window0);
            const Quotient q0 = channelQuotient(addLanes(windowSums(win0, table0, spatial0)), win0, range0, spatial0.last);
            const Window win1 = loadWindow(window1);
            const Quotient q1 = channelQuotient(addLanes(windowSums(win1, table1, spatial1)), win1, range1, spatial1.last);
            d[0] = static_cast<int16_t>(divide(q0.n, q0.s));
            d[1] = static_cast<int16_t>(divide(q1.n, q1.s));
        }
#endif
        src += stride;
        dst += w;
    }
    cnrFree(scratch);
    return 0;
}
