// SPDX-License-Identifier: BSD-2-Clause
#include <stddef.h>
#include <stdint.h>
#include <string.h>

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

// The analysis of stripe rows [first, first + count) of the plane, whose rows
// lie `stride` bytes apart. The analysis reads a piece's rows `width` bytes
// apart: rows without a gap between them are read in place, others a row
// pair at a time from a packed copy of the pair in the layer-0 mirror buffer,
// which no stage uses (and which is larger than two rows).
void analysePlaneRows(const uint8_t *plane, int width, size_t stride, int first, int count, const WltLayers *layers)
{
    if (stride == static_cast<size_t>(width)) {
        analysePiece(plane + static_cast<size_t>(first) * stride, first, count, layers);
        return;
    }
    uint8_t *const pair = reinterpret_cast<uint8_t *>(layers->mirror[0]);
    const size_t bytes = static_cast<size_t>(width);
    for (int r = first; r < first + count; r += 2) {
        const int pairRows = first + count - r < 2 ? 1 : 2;
        for (int i = 0; i < pairRows; ++i) {
            memcpy(pair + static_cast<size_t>(i) * bytes, plane + static_cast<size_t>(r + i) * stride, bytes);
        }
        analysePiece(pair, r, pairRows, layers);
    }
}

// Layer 1 of the stripe from the plane, except for the rows that `source`
// holds a copy of.
void analyseFirstLayer(const uint8_t *plane, int width, int rows, size_t stride, const StripeSource *source,
                       WltLayers *layers)
{
    if ((source == nullptr || source->count <= 0) && stride == static_cast<size_t>(width)) {
        wltDecomposeUVFirst(plane, 1, layers);
        return;
    }
    if (source == nullptr || source->count <= 0) {
        analysePlaneRows(plane, width, stride, 0, rows, layers);
        return;
    }
    // Where the copied rows fall in this stripe, clipped to it.
    const long offset = static_cast<long>((source->first - plane) / static_cast<ptrdiff_t>(stride));
    const int begin = static_cast<int>(offset < 0 ? 0 : (offset > rows ? rows : offset));
    const long endRow = offset + source->count;
    const int end = static_cast<int>(endRow < begin ? begin : (endRow > rows ? rows : endRow));
    analysePlaneRows(plane, width, stride, 0, begin, layers);
    analysePiece(source->rows + (begin - offset) * width, begin, end - begin, layers);
    analysePlaneRows(plane, width, stride, end, rows - end, layers);
}

// The stripe's rows [own.begin, own.end) of the reconstruction, saturated to
// 8 bits, into the plane.
void writeOwnRows(const int16_t *reconstruction, uint8_t *plane, int width, size_t stride, RowSpan own)
{
    if (stride == static_cast<size_t>(width)) {
        writeBack(reconstruction + own.begin * width, plane + static_cast<size_t>(own.begin) * stride, width,
                  own.end - own.begin);
        return;
    }
    for (int r = own.begin; r < own.end; ++r) {
        writeBack(reconstruction + r * width, plane + static_cast<size_t>(r) * stride, width, 1);
    }
}

}  // namespace

int denoiseStripe(uint8_t *plane, int width, int rows, size_t stride, const CnrTuning *tuning, int16_t part,
                  int stripes, const StripeSource *source)
{
    WltLayers layers;
    if (allocMemory(width, rows, &layers) != 0) {
        CNR_LOG_FOR("cnr_function", "decomposeLayer error.\n");
        return -1;
    }
    CNR_LOG_FOR("cnr_function", "decomposeLayer success.\n");

    analyseFirstLayer(plane, width, rows, stride, source, &layers);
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

    writeOwnRows(layers.ll[0], plane, width, stride, ownedRows(stripes, part, rows));
    freeMemory(&layers);
    return 0;
}

int cnr_function(uint8_t *plane, int width, int rows, const CnrTuning *tuning, int16_t part)
{
    return denoiseStripe(plane, width, rows, static_cast<size_t>(width), tuning, part, libraryThreadNum(), nullptr);
}
