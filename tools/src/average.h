// SPDX-License-Identifier: BSD-2-Clause
// `cnrtool average`: the clean reference of a calibration pair from a burst
// of a static scene, the per-byte mean (or trimmed mean) of its frames, and
// how much noise that leaves.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "cnr_desk.h"

namespace cnrtool {

using namespace cnrdesk;

struct AverageOptions {
    std::vector<std::string> inputs;
    std::string output;
    std::optional<int> width, height;
    std::string format, inputFormat, outputFormat;  // "nv21", "nv12", "png" or empty
    int trim = 0;
    Colour colour;  // of PNG inputs and output
};

// Most values left out at each end by --trim.
constexpr int kMaxTrim = 8;
// Most frames averaged (the running sums of squares are 32-bit).
constexpr size_t kMaxAveragedFrames = 65536;

// The spread of the frames and the noise left in their average, per plane:
// [0] luma, [1] chroma channel 0, [2] chroma channel 1; stds in code values.
struct AverageNoise {
    double frame[3];     // one frame's noise: the std of the frames about their per-byte mean
    double left[3];      // the noise left in the average, before rounding
    double rounded[3];   // and in the written frame, rounded to whole code values
};

// Running per-byte sums of frames of one size and layout: memory 8 bytes per
// frame byte (10 + 2 * trim with a trim), whatever the number of frames.
class FrameAverage {
  public:
    FrameAverage(int width, int height, Format layout, int trim);

    // Adds a frame of the same size (the caller checks) and layout.
    void add(const Frame &frame);
    size_t frames() const { return frames_; }

    // The per-byte mean, rounded to the nearest (halves up); with trim, of
    // the values left when the trim lowest and trim highest of each byte
    // are left out. Needs more than 2 * trim frames and at least 2.
    Frame mean() const;
    AverageNoise noise() const;

  private:
    int width_, height_;
    Format layout_;
    int trim_;
    int listed_;  // trim + 1 with a trim (the last is the nearest value kept), else 0
    size_t frames_ = 0;
    std::vector<uint32_t> sum_, squares_;
    // Per byte, the listed_ highest values seen (descending) and the listed_
    // lowest (ascending).
    std::vector<uint8_t> high_, low_;
};

// The command: averages every frame of every input into the output and
// prints the noise report (to standard output, or standard error when the
// output is standard output). Input errors (fewer than 2 frames, frames of
// different sizes) leave nothing written.
int averageCommand(const AverageOptions &options);

}  // namespace cnrtool
