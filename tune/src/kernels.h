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

}  // namespace cnrtune
