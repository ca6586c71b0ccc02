// SPDX-License-Identifier: BSD-2-Clause
#include "wavelet/ref/haar_ref.h"
#include "wavelet/ref/wavelet_ref.h"

// Layer 1: from the chroma plane itself.
void wltDecomposeUVFirstRef(const uint8_t *plane, int layer, WltLayers *layers)
{
    haarAnalyzeRef(plane, layer, layers);
}
