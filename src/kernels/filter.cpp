#include <stddef.h>
#include <stdint.h>

#include "cnr.h"
#include "common/divide.h"
#include "common/neon.h"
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
// in slots 25..27).
#if defined(__arm__)
// ARMv7 stores have no address offset: both window pointers step by a row
// after each store (post-index by register), where GCC would keep ten
// addresses in registers or on the stack.
CNR_INLINE void loadWindows(const int16_t *src, int stride, int16_t *window0, int16_t *window1)
{
    const int16_t *s = src;
    int16_t *w0 = window0, *w1 = window1;
    const int rowBytes = stride * static_cast<int>(sizeof(int16_t));
    const int slotBytes = kWindowSide * static_cast<int>(sizeof(int16_t));
    // four rows loaded before their stores, so that an in-order core does
    // not wait for each row before loading the next
    __asm__("vld2.16 {d16-d19}, [%[s]], %[rowBytes]\n\t"
            "vld2.16 {d20-d23}, [%[s]], %[rowBytes]\n\t"
            "vld2.16 {d24-d27}, [%[s]], %[rowBytes]\n\t"
            "vld2.16 {d28-d31}, [%[s]], %[rowBytes]\n\t"
            "vst1.16 {d16-d17}, [%[w0]], %[slotBytes]\n\t"
            "vst1.16 {d18-d19}, [%[w1]], %[slotBytes]\n\t"
            "vld2.16 {d16-d19}, [%[s]]\n\t"
            "vst1.16 {d20-d21}, [%[w0]], %[slotBytes]\n\t"
            "vst1.16 {d22-d23}, [%[w1]], %[slotBytes]\n\t"
            "vst1.16 {d24-d25}, [%[w0]], %[slotBytes]\n\t"
            "vst1.16 {d26-d27}, [%[w1]], %[slotBytes]\n\t"
            "vst1.16 {d28-d29}, [%[w0]], %[slotBytes]\n\t"
            "vst1.16 {d30-d31}, [%[w1]], %[slotBytes]\n\t"
            "vst1.16 {d16-d17}, [%[w0]]\n\t"
            "vst1.16 {d18-d19}, [%[w1]]"
            : [s] "+r"(s), [w0] "+r"(w0), [w1] "+r"(w1),
              "=m"(*reinterpret_cast<int16_t(*)[kWindowSlots]>(window0)),
              "=m"(*reinterpret_cast<int16_t(*)[kWindowSlots]>(window1))
            : [rowBytes] "r"(rowBytes), [slotBytes] "r"(slotBytes),
              "m"(*reinterpret_cast<const int16_t(*)[16]>(src))
            : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29",
              "d30", "d31");
}
#elif defined(__aarch64__)
// AArch64: the row loads step by the band's stride (post-index by register);
// the stores take their offsets as immediates.
CNR_INLINE void loadWindows(const int16_t *src, int stride, int16_t *window0, int16_t *window1)
{
    const int16_t *s = src;
    const int64_t rowBytes = static_cast<int64_t>(stride) * static_cast<int64_t>(sizeof(int16_t));
    // all five loads first, into ten registers, so that an in-order core
    // does not wait for each row before loading the next
    __asm__("ld2 {v16.8h, v17.8h}, [%[s]], %[rowBytes]\n\t"
            "ld2 {v18.8h, v19.8h}, [%[s]], %[rowBytes]\n\t"
            "ld2 {v20.8h, v21.8h}, [%[s]], %[rowBytes]\n\t"
            "ld2 {v22.8h, v23.8h}, [%[s]], %[rowBytes]\n\t"
            "ld2 {v24.8h, v25.8h}, [%[s]]\n\t"
            "str q16, [%[w0]]\n\t"
            "str q17, [%[w1]]\n\t"
            "stur q18, [%[w0], #10]\n\t"
            "stur q19, [%[w1], #10]\n\t"
            "stur q20, [%[w0], #20]\n\t"
            "stur q21, [%[w1], #20]\n\t"
            "stur q22, [%[w0], #30]\n\t"
            "stur q23, [%[w1], #30]\n\t"
            "stur q24, [%[w0], #40]\n\t"
            "stur q25, [%[w1], #40]"
            : [s] "+r"(s), "=m"(*reinterpret_cast<int16_t(*)[kWindowSlots]>(window0)),
              "=m"(*reinterpret_cast<int16_t(*)[kWindowSlots]>(window1))
            : [w0] "r"(window0), [w1] "r"(window1), [rowBytes] "r"(rowBytes),
              "m"(*reinterpret_cast<const int16_t(*)[16]>(src))
            : "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25");
}
#else
CNR_INLINE void loadWindows(const int16_t *src, int stride, int16_t *window0, int16_t *window1)
{
#pragma GCC unroll 5
    for (int i = 0; i < kWindowSide; ++i) {
        const int16x8x2_t px = vld2q_s16(src);  // val[0] channel 0, val[1] channel 1
        vst1q_s16(window0 + kWindowSide * i, px.val[0]);
        vst1q_s16(window1 + kWindowSide * i, px.val[1]);
        src += stride;
    }
}
#endif

// Range table indices of 8 positions, narrowed to bytes: |sample - centre| >> 2
// with unsigned saturation (the absolute difference of two 16-bit samples is
// exact as an unsigned 16-bit value); the caller caps them at the last table
// entry.
CNR_INLINE uint8x8_t rangeIndexBytes(int16x8_t v, int16x8_t centre)
{
    return vqshrn_n_u16(vreinterpretq_u16_s16(vabdq_s16(v, centre)), 2);
}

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
// position 24 is the caller's, in scalar arithmetic.
struct Weights {
    uint8x8_t a, b, c;
};

// The lookups: each weight is one single-byte load from the range table into
// its vector lane. What differs between the targets is how a load gets its
// address: the ARM forms take it from vector lanes into core registers with
// as few moves as the architecture allows (GCC spills the lanes to the stack
// for the same code in intrinsics), the portable form in intrinsics.
#if defined(__arm__)

// ARMv7: the 8 addresses table + index are formed in 32-bit lanes, and each
// vmov brings two of them into core registers.
struct RangeTable {
    uint32x4_t base;
    const uint8_t *table;
};

CNR_INLINE RangeTable rangeTable(const uint8_t *table)
{
    return {vdupq_n_u32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table))), table};
}

CNR_INLINE uint8x8_t lookUp8(const RangeTable &t, uint8x8_t bytes)
{
    const uint16x8_t index = vmovl_u8(bytes);
    const uint32x4_t lo = vaddw_u16(t.base, vget_low_u16(index));
    const uint32x4_t hi = vaddw_u16(t.base, vget_high_u16(index));
    uint8x8_t r;
    uint32_t p0, p1, p2, p3;
    __asm__("vmov %[p0], %[p1], %e[lo]\n\t"
            "vmov %[p2], %[p3], %f[lo]\n\t"
            "vld1.8 {%P[r][]}, [%[p0]]\n\t"
            "vld1.8 {%P[r][1]}, [%[p1]]\n\t"
            "vmov %[p0], %[p1], %e[hi]\n\t"
            "vld1.8 {%P[r][2]}, [%[p2]]\n\t"
            "vld1.8 {%P[r][3]}, [%[p3]]\n\t"
            "vmov %[p2], %[p3], %f[hi]\n\t"
            "vld1.8 {%P[r][4]}, [%[p0]]\n\t"
            "vld1.8 {%P[r][5]}, [%[p1]]\n\t"
            "vld1.8 {%P[r][6]}, [%[p2]]\n\t"
            "vld1.8 {%P[r][7]}, [%[p3]]"
            : [r] "=&w"(r), [p0] "=&r"(p0), [p1] "=&r"(p1), [p2] "=&r"(p2), [p3] "=&r"(p3)
            : [lo] "w"(lo), [hi] "w"(hi), "m"(*reinterpret_cast<const uint8_t(*)[kRangeLast + 1]>(t.table)));
    return r;
}

CNR_INLINE Weights lookUpWeights(int16x8_t a, int16x8_t b, int16x8_t c, int16x8_t centres, const RangeTable &t)
{
    const Indices i = rangeIndices(a, b, c, centres);
    return {lookUp8(t, vget_low_u8(i.ab)), lookUp8(t, vget_high_u8(i.ab)), lookUp8(t, i.c)};
}

#elif defined(__aarch64__)

// AArch64: addresses are 64 bits wide, twice the lanes to form. Instead, one
// pointer walks the table: each load adds the difference to the next index
// to it (post-index by register), so a lookup is one lane move of that
// difference and one load.
struct RangeTable {
    const uint8_t *table;
};

CNR_INLINE RangeTable rangeTable(const uint8_t *table)
{
    return {table};
}

// The 24 lookups of positions 0..23: p starts at position 0's entry, and
// step[k] = index[k + 1] - index[k] (as signed bytes; ab holds positions
// 0..15, c 16..23, the last step unused).
CNR_INLINE Weights lookUp24(const uint8_t *p, int8x16_t ab, int8x8_t c, const uint8_t *table)
{
    Weights r;
    int64_t t0, t1, t2, t3;
    __asm__("smov %[t0], %[ab].b[0]\n\t"
            "smov %[t1], %[ab].b[1]\n\t"
            "smov %[t2], %[ab].b[2]\n\t"
            "smov %[t3], %[ab].b[3]\n\t"
            "ld1r {%[wa].8b}, [%[p]], %[t0]\n\t"
            "smov %[t0], %[ab].b[4]\n\t"
            "ld1 {%[wa].b}[1], [%[p]], %[t1]\n\t"
            "smov %[t1], %[ab].b[5]\n\t"
            "ld1 {%[wa].b}[2], [%[p]], %[t2]\n\t"
            "smov %[t2], %[ab].b[6]\n\t"
            "ld1 {%[wa].b}[3], [%[p]], %[t3]\n\t"
            "smov %[t3], %[ab].b[7]\n\t"
            "ld1 {%[wa].b}[4], [%[p]], %[t0]\n\t"
            "smov %[t0], %[ab].b[8]\n\t"
            "ld1 {%[wa].b}[5], [%[p]], %[t1]\n\t"
            "smov %[t1], %[ab].b[9]\n\t"
            "ld1 {%[wa].b}[6], [%[p]], %[t2]\n\t"
            "smov %[t2], %[ab].b[10]\n\t"
            "ld1 {%[wa].b}[7], [%[p]], %[t3]\n\t"
            "smov %[t3], %[ab].b[11]\n\t"
            "ld1r {%[wb].8b}, [%[p]], %[t0]\n\t"
            "smov %[t0], %[ab].b[12]\n\t"
            "ld1 {%[wb].b}[1], [%[p]], %[t1]\n\t"
            "smov %[t1], %[ab].b[13]\n\t"
            "ld1 {%[wb].b}[2], [%[p]], %[t2]\n\t"
            "smov %[t2], %[ab].b[14]\n\t"
            "ld1 {%[wb].b}[3], [%[p]], %[t3]\n\t"
            "smov %[t3], %[ab].b[15]\n\t"
            "ld1 {%[wb].b}[4], [%[p]], %[t0]\n\t"
            "smov %[t0], %[c].b[0]\n\t"
            "ld1 {%[wb].b}[5], [%[p]], %[t1]\n\t"
            "smov %[t1], %[c].b[1]\n\t"
            "ld1 {%[wb].b}[6], [%[p]], %[t2]\n\t"
            "smov %[t2], %[c].b[2]\n\t"
            "ld1 {%[wb].b}[7], [%[p]], %[t3]\n\t"
            "smov %[t3], %[c].b[3]\n\t"
            "ld1r {%[wc].8b}, [%[p]], %[t0]\n\t"
            "smov %[t0], %[c].b[4]\n\t"
            "ld1 {%[wc].b}[1], [%[p]], %[t1]\n\t"
            "smov %[t1], %[c].b[5]\n\t"
            "ld1 {%[wc].b}[2], [%[p]], %[t2]\n\t"
            "smov %[t2], %[c].b[6]\n\t"
            "ld1 {%[wc].b}[3], [%[p]], %[t3]\n\t"
            "smov %[t3], %[c].b[7]\n\t"
            "ld1 {%[wc].b}[4], [%[p]], %[t0]\n\t"
            "ld1 {%[wc].b}[5], [%[p]], %[t1]\n\t"
            "ld1 {%[wc].b}[6], [%[p]], %[t2]\n\t"
            "ld1 {%[wc].b}[7], [%[p]], %[t3]\n\t"
            : [wa] "=&w"(r.a), [wb] "=&w"(r.b), [wc] "=&w"(r.c), [p] "+r"(p), [t0] "=&r"(t0), [t1] "=&r"(t1),
              [t2] "=&r"(t2), [t3] "=&r"(t3)
            : [ab] "w"(ab), [c] "w"(c), "m"(*reinterpret_cast<const uint8_t(*)[kRangeLast + 1]>(table)));
    return r;
}

CNR_INLINE Weights lookUpWeights(int16x8_t a, int16x8_t b, int16x8_t c, int16x8_t centres, const RangeTable &t)
{
    const uint8x16_t iab =
        vminq_u8(vcombine_u8(rangeIndexBytes(a, centres), rangeIndexBytes(b, centres)), vdupq_n_u8(kRangeLast));
    // c's indices in the low half of a full register (the narrowing clears the high half)
    const uint8x16_t icq = vminq_u8(vcombine_u8(rangeIndexBytes(c, centres), vdup_n_u8(0)), vdupq_n_u8(kRangeLast));
    const int8x16_t sab = vreinterpretq_s8_u8(vsubq_u8(vextq_u8(iab, icq, 1), iab));
    const int8x8_t sc = vreinterpret_s8_u8(vget_low_u8(vsubq_u8(vextq_u8(icq, icq, 1), icq)));
    return lookUp24(t.table + vgetq_lane_u8(iab, 0), sab, sc, t.table);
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

// The spatial weights of one channel, kept in registers over a whole layer.
struct Spatial {
    uint8x8_t a, b, c;  // positions 0..23
    uint32_t last;      // position 24
};

CNR_INLINE Spatial loadSpatial(const uint8_t *table)
{
    return {vld1_u8(table), vld1_u8(table + kGroupLanes), vld1_u8(table + 2 * kGroupLanes), table[kVectorTaps]};
}

// Weighted sums and weight sums of positions 0..23 of one channel, four
// lanes each. Weighted samples are sample (read as unsigned 16 bits) times
// combined weight (range weight times spatial weight, 0..65025), four lanes
// at a time; the weight sums add adjacent 16-bit weights into 32-bit lanes.
struct LaneSums {
    uint32x4_t n, s;
};

CNR_INLINE LaneSums channelSums(int16x8_t a, int16x8_t b, int16x8_t c, const Weights &r, const Spatial &spatial)
{
    const uint16x8_t ga = vmull_u8(r.a, spatial.a);
    const uint16x8_t gb = vmull_u8(r.b, spatial.b);
    const uint16x8_t gc = vmull_u8(r.c, spatial.c);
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
    int16_t centre;
    uint16_t last;  // position 24, as the 16 bits it enters the weighted sum with
};

CNR_INLINE Window loadWindow(const int16_t *window)
{
#if defined(__aarch64__)
    const int16x8x2_t ab = vld1q_s16_x2(window);  // one load of both groups
    const int16x8_t a = ab.val[0], b = ab.val[1];
#else
    const int16x8_t a = vld1q_s16(window), b = vld1q_s16(window + kGroupLanes);
#endif
    return {a, b, vld1q_s16(window + 2 * kGroupLanes), vld1q_dup_s16(window + kWindowCentre), window[kWindowCentre],
            reinterpret_cast<const uint16_t *>(window)[kVectorTaps]};
}

CNR_INLINE LaneSums windowSums(const Window &w, const RangeTable &t, const Spatial &spatial)
{
    return channelSums(w.a, w.b, w.c, lookUpWeights(w.a, w.b, w.c, w.centres, t), spatial);
}

// The four lanes of each sum added together.
struct Sums {
    uint32_t n, s;
};

#if defined(__aarch64__)
// Both channels at once (AArch64 has the registers to hold both).
struct PairSums {
    Sums c0, c1;
};

CNR_INLINE PairSums addLanes(const LaneSums &c0, const LaneSums &c1)
{
    const uint32x4_t t = vpaddq_u32(vpaddq_u32(c0.n, c0.s), vpaddq_u32(c1.n, c1.s));
    return {{vgetq_lane_u32(t, 0), vgetq_lane_u32(t, 1)}, {vgetq_lane_u32(t, 2), vgetq_lane_u32(t, 3)}};
}
#else
CNR_INLINE Sums addLanes(const LaneSums &c)
{
    const uint32x2_t ns = vpadd_u32(vadd_u32(vget_low_u32(c.n), vget_high_u32(c.n)),
                                    vadd_u32(vget_low_u32(c.s), vget_high_u32(c.s)));
    return {vget_lane_u32(ns, 0), vget_lane_u32(ns, 1)};
}
#endif

// The filtered value of one channel from the sums of positions 0..23:
// position 24 added in scalar arithmetic, then the rounded division. Returned
// as the 16 bits to store.
template <typename Divide>
CNR_INLINE uint32_t channelResult(Sums sums, const Window &w, const uint8_t *range, const Spatial &spatial,
                                  Divide divide)
{
    uint32_t n = sums.n, s = sums.s;
    // |centre - last| is the magnitude of last - centre
    const int d = w.centre - static_cast<int16_t>(w.last);
    const uint32_t g = static_cast<uint32_t>(range[rangeIndexOne(d)]) * spatial.last;
    n += static_cast<uint32_t>(w.last) * g;
    s += g;
    // As weightedMeanOne: a window without weight keeps its centre.
    if (s == 0) {
        return static_cast<uint16_t>(w.centre);
    }
    return divide(n + s / 2, s);
}

}  // namespace

// Range weights of a 25-sample window: positions 0..23 in three groups of 8
// lanes, |sample - centre| >> 2 capped at the last table entry; position 24
// by the scalar rule. Each weight is one byte load from the table.
void genWeight(const int16_t *window, uint8_t **weights, const uint8_t *table, int center)
{
    uint8_t *const out = *weights;
    const int c = centreOne(center);
    const Weights r = lookUpWeights(vld1q_s16(window), vld1q_s16(window + kGroupLanes),
                                    vld1q_s16(window + 2 * kGroupLanes), vdupq_n_s16(static_cast<int16_t>(c)),
                                    rangeTable(table));
    vst1_u8(out, r.a);
    vst1_u8(out + kGroupLanes, r.b);
    vst1_u8(out + 2 * kGroupLanes, r.c);
    out[kVectorTaps] = table[rangeIndexOne(window[kVectorTaps] - c)];
}

// 5x5 bilateral filter of mirror[layer] into ll[layer], both channels of a
// pixel pair in one pass. Combined weights are 8x8 -> 16-bit products (at most
// 65025), weighted samples 16x16 -> 32-bit products; for samples of 0..255 the
// sums stay below 2^29. Every pixel pair is one vector step; its row loads
// reach 6 elements past the window, which for the last pairs of the last row
// lies in ll[layer], the next buffer of the workspace block. The range weights
// stay in registers from their lookups to the sums.
int filter(const CnrTuning *tuning, int layer, WltLayers *layers)
{
    uint8_t *const scratch = static_cast<uint8_t *>(cnrMalloc(kScratchBytes));
    if (scratch == nullptr) {
        CNR_LOG("filter: malloc fail.\n");
        return -1;
    }
    int16_t *const window0 = reinterpret_cast<int16_t *>(scratch);
    int16_t *const window1 = reinterpret_cast<int16_t *>(scratch + kWindowBytes);

    const int w = layers->width[layer];
    const int h = layers->height[layer];
    const int stride = w + 8;
    const int16_t *const mirror = layers->mirror[layer];
    int16_t *const ll = layers->ll[layer];
    const Spatial spatial0 = loadSpatial(tuning->spatial0[layer - 2]);
    const Spatial spatial1 = loadSpatial(tuning->spatial1[layer - 2]);
    const uint8_t *const range0 = tuning->range0[layer - 2];
    const uint8_t *const range1 = tuning->range1[layer - 2];
    const RangeTable table0 = rangeTable(range0), table1 = rangeTable(range1);
    const auto divide = cnrDivider();

    for (int y = 0; y < h; ++y) {
        const int16_t *const src = mirror + y * stride;
        int16_t *const dst = ll + y * w;
        for (int e = 0; e < w; e += 2) {
            loadWindows(src + e, stride, window0, window1);
            const Window win0 = loadWindow(window0);
#if defined(__aarch64__)
            const LaneSums sums0 = windowSums(win0, table0, spatial0);
            const Window win1 = loadWindow(window1);
            const PairSums sums = addLanes(sums0, windowSums(win1, table1, spatial1));
            dst[e] = static_cast<int16_t>(channelResult(sums.c0, win0, range0, spatial0, divide));
            dst[e + 1] = static_cast<int16_t>(channelResult(sums.c1, win1, range1, spatial1, divide));
#else
            // one channel at a time: fewer vector registers live (ARMv7 has 16)
            dst[e] = static_cast<int16_t>(
                channelResult(addLanes(windowSums(win0, table0, spatial0)), win0, range0, spatial0, divide));
            const Window win1 = loadWindow(window1);
            dst[e + 1] = static_cast<int16_t>(
                channelResult(addLanes(windowSums(win1, table1, spatial1)), win1, range1, spatial1, divide));
#endif
        }
    }
    cnrFree(scratch);
    return 0;
}
