// SPDX-License-Identifier: BSD-2-Clause
// The frames of `denoise` (and `convert`) from their inputs to their
// outputs: read in order, denoised in this process or shared out across
// worker processes, and written in order, each output whole or not at all.
#pragma once

#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

#include "cnr_desk.h"

namespace cnrtool {

using namespace cnrdesk;

// One input and the output made of it.
struct BatchItem {
    std::string input, output;   // "-": standard input, standard output
    Format inFormat = Format::Nv21, outFormat = Format::Nv21;
    bool file = false;            // a regular file (raw frames read at any offset), not a stream
    std::vector<ImageInfo> images;  // an image file's images (a stream's are found as it is read)
    size_t first = 0;             // frames passed over at the start (--frames A)
    std::optional<size_t> count;  // frames taken from there (a stream that ends before
                                  // is refused); none: to the end of a stream
};

struct Batch {
    std::vector<BatchItem> items;
    std::optional<int> width, height;  // of raw inputs (and, when given, of image inputs)
    int quality = kDefaultJpegQuality;  // of JPEG outputs
    // How frames are denoised: with a tuning file's tuning, with the tuning
    // the auto tuner chooses for each, or (neither: convert) not at all.
    const Tuning *tuning = nullptr;
    AutoTuner *autoTuner = nullptr;
    bool verbose = false;  // the library's lines as they come
    int jobs = 1;          // worker processes; 1: all in this process
    std::string frames;    // the --frames text, for messages
    Colour colour;         // of the frames: images converted in it, raw frames estimated in its range
};

struct BatchResult {
    size_t frames = 0;
    int width = 0, height = 0;   // of the last frame
    double denoiserSeconds = 0;  // in cnr(), summed over the processes
    bool switchedOff = false;    // the library's switch left the frames as they are
    int workers = 0;             // worker processes that ran (0: none)
};

// Refuses an image of width x height when --width or --height says otherwise.
void checkGivenSize(const std::string &input, int width, int height, const std::optional<int> &givenWidth,
                  const std::optional<int> &givenHeight);

// Runs the batch: every frame of every item, in order. Input errors and
// failures are thrown (cnrdesk::Failure); an output is committed when its
// last frame is written, so a failure leaves the outputs before it whole and
// none after. `progress` counts the frames written.
BatchResult runBatch(const Batch &batch, Progress &progress);

}  // namespace cnrtool
