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

}  // namespace cnrtune
