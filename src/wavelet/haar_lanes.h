// SPDX-License-Identifier: BSD-2-Clause
// How the wavelet kernels' vector steps spread a band's elements over lanes.
//
// Every Haar step treats its lanes alike: the same sums, differences, shifts
// and caps for channel 0 and channel 1. So any split of a block's elements
// over two registers gives the same elements, as long as the loads and the
// stores of a step agree on it.
//
// On ARM the split is by channel: vld2q / vst2q separate and re-interleave
// the channels, and vld4 / vst4 also separate the left and right pixels of
// each 2x2 block. SIMDe emulates vld4 and vst4 element by element on other
// hosts (one 32-element vst4q_s16 executes a few hundred x86-64
// instructions), so there the split is by position: a register holds 8
// consecutive elements (4 pixels, both channels, as in memory), the left and
// right pixels of the blocks are 32-bit unzips (a pixel is one 32-bit word of
// a 16-bit band) and the finer rows 32-bit zips, which SIMDe compiles into
// one shuffle each.
#pragma once

#include <stdint.h>

#include "common/neon.h"

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#define CNR_HAAR_CHANNEL_LANES 1
#else
#define CNR_HAAR_CHANNEL_LANES 0
#endif

// Both halves of the 16 input pixels of one row, split into the even (left)
// and odd (right) pixels of each 2x2 block. On ARM part 0 is channel 0 and
// part 1 channel 1 (lane m of left0: channel 0 of pixel 2m); elsewhere part 0
// is output pixels 0..3 and part 1 output pixels 4..7, channels interleaved
// (lanes 2m and 2m + 1 of left0: both channels of pixel 2m).
template <typename V>
struct RowSplit {
    V left0, left1, right0, right1;
};

// 16 elements (8 pixels) of a band in two registers, in the split above:
// val[0] and val[1] are the two channels on ARM, elements 0..7 and 8..15
// elsewhere.
static inline int16x8x2_t haarLoadBlock(const int16_t *src)
{
#if CNR_HAAR_CHANNEL_LANES
    return vld2q_s16(src);
#else
    int16x8x2_t r;
    r.val[0] = vld1q_s16(src);
    r.val[1] = vld1q_s16(src + 8);
    return r;
#endif
}

// Stores 16 elements (8 output pixels) held in the split of haarLoadBlock.
static inline void haarStoreBlock(int16_t *dst, int16x8_t part0, int16x8_t part1)
{
#if CNR_HAAR_CHANNEL_LANES
    int16x8x2_t out;
    out.val[0] = part0;
    out.val[1] = part1;
    vst2q_s16(dst, out);
#else
    vst1q_s16(dst, part0);
    vst1q_s16(dst + 8, part1);
#endif
}

#if !CNR_HAAR_CHANNEL_LANES
// 32 consecutive elements of a row, 8 in each of q0..q3, split into the left
// and right pixels of the blocks: the even and odd 32-bit words (pixels).
static inline RowSplit<int16x8_t> haarSplitRow(int16x8_t q0, int16x8_t q1, int16x8_t q2, int16x8_t q3)
{
    const int32x4x2_t lo = vuzpq_s32(vreinterpretq_s32_s16(q0), vreinterpretq_s32_s16(q1));
    const int32x4x2_t hi = vuzpq_s32(vreinterpretq_s32_s16(q2), vreinterpretq_s32_s16(q3));
    return {vreinterpretq_s16_s32(lo.val[0]), vreinterpretq_s16_s32(hi.val[0]), vreinterpretq_s16_s32(lo.val[1]),
            vreinterpretq_s16_s32(hi.val[1])};
}
#endif

// 32 elements (16 pixels) of a 16-bit row, split into the left and right
// pixels of 8 blocks. On ARM two four-way de-interleaving loads: element
// 4m + j of the first 16 goes to lane m of val[j], of the next 16 to lane
// m + 4.
static inline RowSplit<int16x8_t> haarLoadRow(const int16_t *src)
{
#if CNR_HAAR_CHANNEL_LANES
    const int16x4x4_t lo = vld4_s16(src);
    const int16x4x4_t hi = vld4_s16(src + 16);
    return {vcombine_s16(lo.val[0], hi.val[0]), vcombine_s16(lo.val[1], hi.val[1]),
            vcombine_s16(lo.val[2], hi.val[2]), vcombine_s16(lo.val[3], hi.val[3])};
#else
    return haarSplitRow(vld1q_s16(src), vld1q_s16(src + 8), vld1q_s16(src + 16), vld1q_s16(src + 24));
#endif
}

// 32 finer elements of one finer row: for coarse pixel m, its left outputs
// (channel 0, channel 1) then its right outputs. `row` holds left part 0,
// left part 1, right part 0, right part 1 in the split of haarLoadBlock.
static inline void haarStoreFinerRow(int16_t *dst, const int16x8x4_t &row)
{
#if CNR_HAAR_CHANNEL_LANES
    vst4q_s16(dst, row);  // dst[4m + j] = lane m of val[j]
#else
    // a coarse pixel's left and right outputs are one 32-bit word each
    const int32x4x2_t lo = vzipq_s32(vreinterpretq_s32_s16(row.val[0]), vreinterpretq_s32_s16(row.val[2]));
    const int32x4x2_t hi = vzipq_s32(vreinterpretq_s32_s16(row.val[1]), vreinterpretq_s32_s16(row.val[3]));
    vst1q_s16(dst, vreinterpretq_s16_s32(lo.val[0]));
    vst1q_s16(dst + 8, vreinterpretq_s16_s32(lo.val[1]));
    vst1q_s16(dst + 16, vreinterpretq_s16_s32(hi.val[0]));
    vst1q_s16(dst + 24, vreinterpretq_s16_s32(hi.val[1]));
#endif
}
