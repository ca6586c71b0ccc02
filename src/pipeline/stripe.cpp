#include <stdint.h>

#include "cnr_kernels.h"
#include "common/exported_data.h"
#include "pipeline/stripe.h"
#include "pipeline/stripe_geometry.h"
#include "pipeline/workspace.h"
#include "platform/platform.h"

namespace {

// First-layer analysis of input rows [first, first + count) of the stripe,
// read from `rows`. `first` is even, so the piece maps onto whole rows of
// the layer-1 bands.
void analysePiece(const uint8_t *rows, int first, int count, const WltLayers *layers)
{
    if (count <= 0) {
        return;
    }
    const int outRow = first / 2;
    const int w1 = layers->width[1];
    int16_t *ll[kLayers] = {nullptr, layers->ll[1] + outRow * w1};
    int16_t *hl[kLayers] = {nullptr, layers->hl[1] + outRow * w1};
    int16_t *lh[kLayers] = {nullptr, layers->lh[1] + outRow * w1};
    int16_t *hh[kLayers] = {nullptr, layers->hh[1] + outRow * w1};
    int16_t width[kLayers] = {layers->width[0], layers->width[1]};
    int16_t height[kLayers] = {static_cast<int16_t>(count), static_cast<int16_t>((count + 1) / 2)};
    WltLayers piece = {ll, layers->mirror, hl, hh, lh, width, height};
    wltDecomposeUVFirst(rows, 1, &piece);
}

// Layer 1 of the stripe from the plane, except for the rows that `source`
// holds a copy of.
void analyseFirstLayer(const uint8_t *plane, int width, int rows, const StripeSource *source, WltLayers *layers)
{
    if (source == nullptr || source->count <= 0) {
        wltDecomposeUVFirst(plane, 1, layers);
        return;
    }
    // Where the copied rows fall in this stripe, clipped to it.
    const long offset = (source->first - plane) / width;
    const int begin = static_cast<int>(offset < 0 ? 0 : (offset > rows ? rows : offset));
    const long endRow = offset + source->count;
    const int end = static_cast<int>(endRow < begin ? begin : (endRow > rows ? rows : endRow));
    analysePiece(plane, 0, begin, layers);
    analysePiece(source->rows + (begin - offset) * width, begin, end - begin, layers);
    analysePiece(plane + end * width, end, rows - end, layers);
}

}  // namespace

int denoiseStripe(uint8_t *plane, int width, int rows, const CnrTuning *tuning, int16_t part, int stripes,
                  const StripeSource *source)
{
    WltLayers layers;
    if (allocMemory(width, rows, &layers) != 0) {
        CNR_LOG_FOR("cnr_function", "decomposeLayer error.\n");
        return -1;
    }
    CNR_LOG_FOR("cnr_function", "decomposeLayer success.\n");

    analyseFirstLayer(plane, width, rows, source, &layers);
    wltDecomposeUV(2, &layers);
    wltDecomposeUV(3, &layers);
    wltDecomposeUV(4, &layers);
    for (int k = 4; k >= 2; --k) {
        edgeMirror(k, &layers);
        if (filter(tuning, k, &layers) != 0) {
            CNR_LOG_FOR("cnr_function", "filter error.\n");
            freeMemory(&layers);
            return -1;
        }
        shrinkage(k, tuning->thr0[4 - k], tuning->thr1[4 - k], &layers);
        wltComposeUV(k, &layers);
    }
    shrinkage(1, tuning->thr0[3], tuning->thr1[3], &layers);
    wltComposeUV(1, &layers);

    const RowSpan own = ownedRows(stripes, part, rows);
    writeBack(layers.ll[0] + own.begin * width, plane + own.begin * width, width, own.end - own.begin);
    freeMemory(&layers);
    return 0;
}

int cnr_function(uint8_t *plane, int width, int rows, const CnrTuning *tuning, int16_t part)
{
    return denoiseStripe(plane, width, rows, tuning, part, libraryThreadNum(), nullptr);
}
