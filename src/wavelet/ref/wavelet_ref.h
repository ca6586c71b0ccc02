// SPDX-License-Identifier: BSD-2-Clause
// Scalar references of the wavelet kernels: the definition each vector kernel
// is tested against, element by element, in plain loops.
#pragma once

#include <stdint.h>

#include "cnr_kernels.h"

void wltDecomposeUVFirstRef(const uint8_t *plane, int layer, WltLayers *layers);
void wltDecomposeUVRef(int layer, WltLayers *layers);
void wltComposeUVRef(int layer, WltLayers *layers);
