// Side-by-side montages of frame crops, upscaled, with a label above each
// column, for looking at denoising results.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "frame.h"

namespace cnrtool {

// A region in luma pixels.
struct Crop {
    int x = 0, y = 0, width = 0, height = 0;
};

// The crop of `--crop X,Y,W,H`: four whole numbers, each rounded down to an
// even value, W and H positive, the region inside a frame of frameWidth x
// frameHeight. Anything else is an input error that quotes the text.
Crop parseCrop(const std::string &text, int frameWidth, int frameHeight);

// One column: a frame and up to two label lines.
struct Panel {
    const Frame *frame;
    std::string title;
    std::string caption;
};

// Two crops of `reference` of width x height pixels (clipped to the frame):
// the one with the most chroma detail, then the flattest one, where chroma
// noise shows most.
std::vector<Crop> chooseCrops(const Frame &reference, int width, int height);

// RGB image: one column per panel, one row per crop, each crop upscaled
// `zoom` times by pixel replication.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
// Draws `text` in light grey with its top-left corner at (x, y), cut at
// maxWidth pixels; a line is 20 pixels high, a character 12 wide.
void drawText(Image &image, int x, int y, const std::string &text, int maxWidth);

Image renderMontage(const std::vector<Panel> &panels, const std::vector<Crop> &crops, int zoom);

}  // namespace cnrtool
