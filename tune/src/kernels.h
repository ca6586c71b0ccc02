// SPDX-License-Identifier: BSD-2-Clause
// Kernels of the noise estimate (internal to libcnrtune; tests compare them
// with their references).
#pragma once

#include <stdint.h>

namespace cnrtune {

// First Haar level of two chroma rows of `elems` bytes (a multiple of 4; the
// channels alternate byte by byte). For the 2x2 block p of each channel c,
// element 2p + c of `sum` and `energy` receives what haarOne gives for it:
// elems / 2 elements each.
void haarRows(const uint8_t *row0, const uint8_t *row1, int elems, uint16_t *sum, uint32_t *energy);

// The plain scalar form of haarRows: its definition.
void haarRowsRef(const uint8_t *row0, const uint8_t *row1, int elems, uint16_t *sum, uint32_t *energy);

// Second-difference energy of a band of block sums (two channels
// interleaved, at most 16320 each): for each element e of [0, elems),
// energy[e] = secondDiffOne(mid[e - 2], mid[e], mid[e + 2], up[e], down[e]).
// mid[-2], mid[-1], mid[elems] and mid[elems + 1] are read.
void secondDiffRows(const uint16_t *up, const uint16_t *mid, const uint16_t *down, int elems, uint32_t *energy);

// The plain scalar form of secondDiffRows: its definition.
void secondDiffRowsRef(const uint16_t *up, const uint16_t *mid, const uint16_t *down, int elems, uint32_t *energy);

// Moments of the 8-pixel runs of one row, for the brightness-binned measure:
// for each run b of 8 samples v0..v7, the sum, the sum of squares and the
// first moment along the row, sum of (2x - 7) * v_x, so that a plane can be
// fitted to a block of such runs. For a chroma row (`chromaRowMoments`) each
// run is 16 interleaved bytes, and out[6b .. 6b + 5] receives channel 0's
// sum, squares and moment, then channel 1's. For a luma row pair
// (`lumaRowMoments`) each run is 16 bytes of both rows, its samples the sums
// of the 2x2 luma pixels above each chroma pixel (0..1020), and out[3b ..
// 3b + 2] receives their sum, squares and moment. Exact in 32 bits: at most
// 8 * 1020^2 for the squares, 16 * 1020 * 7 for a moment's magnitude.
void chromaRowMoments(const uint8_t *row, int runs, int32_t *out);
void lumaRowMoments(const uint8_t *row0, const uint8_t *row1, int runs, int32_t *out);

// The plain scalar forms: their definitions.
void chromaRowMomentsRef(const uint8_t *row, int runs, int32_t *out);
void lumaRowMomentsRef(const uint8_t *row0, const uint8_t *row1, int runs, int32_t *out);

}  // namespace cnrtune
