// SPDX-License-Identifier: BSD-2-Clause
#include "wavelet/ref/haar_ref.h"
#include "wavelet/ref/wavelet_ref.h"

// Layers 2 to 4: from the low band of the layer above.
void wltDecomposeUVRef(int layer, WltLayers *layers)
{
    haarAnalyzeRef(static_cast<const int16_t *>(layers->ll[layer - 1]), layer, layers);
}
