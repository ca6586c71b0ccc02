// SPDX-License-Identifier: BSD-2-Clause
// The image readers on fuzzed bytes: the walk of an input's structure
// (imageLayout, which plans a batch's images before any is decoded) and the
// decoding reader (ImageReader) must agree. Whatever the reader reads whole,
// the walk finds image for image, at the same sizes, and each image decoded
// alone from the walk's place is the frame the reader gave.
#include <stdlib.h>

#include <new>
#include <vector>

#include "cnr_desk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<cnrdesk::ImageInfo> layout;
    bool laid = true;
    try {
        layout = cnrdesk::imageLayout(data, size, "in");
    } catch (const cnrdesk::Failure &) {
        laid = false;
    }
    std::vector<cnrdesk::Frame> frames;
    try {
        cnrdesk::ImageReader reader(data, size, "in");
        cnrdesk::Frame frame;
        while (reader.next(frame)) {
            frames.push_back(std::move(frame));
        }
    } catch (const cnrdesk::Failure &) {
        return 0;  // refused with a message: the outcome for bad input
    } catch (const std::bad_alloc &) {
        return 0;
    }
    // The reader read the input whole: so must the walk have.
    if (!laid || frames.size() != layout.size()) {
        abort();
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        const cnrdesk::Frame &frame = frames[i];
        const cnrdesk::ImageInfo &image = layout[i];
        if (cnrdesk::visibleWidth(frame) != image.width || cnrdesk::visibleHeight(frame) != image.height ||
            image.alpha != !frame.alpha.empty()) {
            abort();
        }
        const cnrdesk::Frame alone = cnrdesk::decodeImage(data, image, "in");
        if (alone.luma != frame.luma || alone.chroma != frame.chroma || alone.alpha != frame.alpha) {
            abort();
        }
    }
    return 0;
}
