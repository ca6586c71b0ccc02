// SPDX-License-Identifier: BSD-2-Clause
// How cnr() cuts a frame's chroma plane into stripes, which rows of its
// stripe each stripe writes back, and the frame sizes that the 16-bit stripe
// fields can hold. The library, the tests and the benchmarks all take the
// split from here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cnr.h"

// A frame of at most this many chroma rows is denoised as one stripe.
constexpr int kOneStripeRows = 256;
// Each of two stripes reaches this many rows past the cut into the other's
// half; the two overlap by twice as many rows.
constexpr int kHalfOverlap = 64;
constexpr int kMaxStripes = 2;

// Rows [begin, end) of something: stripe rows, or frame rows.
struct RowSpan {
    int begin;
    int end;
};

// One frame cut into stripes. Stripe i starts at frame row first[i] and has
// rows[i] rows; a frame of one stripe uses entry 0.
struct StripeSplit {
    int count;
    int cut;  // frame row at which the second stripe's own rows start (0: one stripe)
    int first[kMaxStripes];
    int rows[kMaxStripes];
};

// The split of a frame of h luma rows (h / 2 chroma rows). With two stripes
// the cut S is (h >> 2) with its low six bits cleared, kept to 16 bits: a
// multiple of 64, 64 * floor(rows / 128), at least 128 and at or below the
// middle. The first stripe is rows 0 to S + 63, the second S - 64 to the end.
constexpr StripeSplit splitFrame(int h)
{
    const int rows = h / 2;
    if (rows <= kOneStripeRows) {
        return StripeSplit{1, 0, {0, 0}, {rows, 0}};
    }
    const int cut = static_cast<int16_t>((h >> 2) & ~63);
    return StripeSplit{2, cut, {0, cut - kHalfOverlap}, {cut + kHalfOverlap, rows + kHalfOverlap - cut}};
}

// The rows of its own stripe that stripe `part` of `stripes` writes back,
// for a stripe of `rows` rows: all of them when it is the only one; else
// each stripe leaves out the kHalfOverlap rows that reach past a cut. Empty
// for a part outside the frame or a stripe too short to own a row.
constexpr RowSpan ownedRows(int stripes, int part, int rows)
{
    int begin = 0;
    int end = 0;
    if (stripes == 1) {
        end = rows;
    } else if (part == 0) {
        end = rows - kHalfOverlap;
    } else if (part > 0 && part < stripes - 1) {
        begin = kHalfOverlap;
        end = rows - kHalfOverlap;
    } else if (part == stripes - 1) {
        begin = kHalfOverlap;
        end = rows;
    }
    return RowSpan{begin, end < begin ? begin : end};
}

// The stripe record's width and rows and the workspace's geometry are 16-bit
// signed fields (at most 32767). The widest frame is therefore the largest
// multiple of 8 below that, and the tallest the largest even h whose second,
// larger stripe still has at most 32767 rows: h = 130686 gives 65343 chroma
// rows, a cut at 32640 and a second stripe of 32767 rows; h = 130688 would
// give it 32768.
constexpr int kMaxStripeField = INT16_MAX;
constexpr int kMaxWidth = CNR_MAX_WIDTH;
constexpr int kMaxHeight = CNR_MAX_HEIGHT;

static_assert(kMaxWidth == kMaxStripeField / 8 * 8, "the widest frame");
static_assert(splitFrame(kMaxHeight).rows[1] == kMaxStripeField, "the tallest frame fills the second stripe's field");
static_assert(splitFrame(kMaxHeight + 2).rows[1] > kMaxStripeField, "one row pair more does not fit");

// Whether cnr() accepts a frame of w x h pixels: w a positive multiple of 8,
// h positive and even, and both within the 16-bit stripe fields.
constexpr bool frameSizeFits(int w, int h)
{
    return w > 0 && h > 0 && w % 8 == 0 && h % 2 == 0 && w <= kMaxWidth && h <= kMaxHeight;
}

// Whether rows `stride` bytes apart suit a frame of w x h pixels that fits:
// at least a row's w bytes, and the last row's end within the address space
// (h / 2 - 1 strides and w bytes past the first byte).
constexpr bool frameStrideFits(int w, int h, size_t stride)
{
    const size_t width = static_cast<size_t>(w);
    const size_t gaps = static_cast<size_t>(h / 2 - 1);
    return stride >= width && (gaps == 0 || stride <= (static_cast<size_t>(PTRDIFF_MAX) - width) / gaps);
}
