// SPDX-License-Identifier: BSD-2-Clause
#include "average.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "cnr_desk.h"

namespace cnrtool {

namespace {


std::string sizeText(int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

// Keeps, for each byte position of a frame, a sum, a sum of squares and, when trimming, two short
// sorted lists, so memory grows with the frame size and trim but not with the number of frames.
// The lists hold one value more than is trimmed: entry trim is the nearest value kept, which
// noise() needs.
FrameAverage::FrameAverage(int width, int height, Format layout, int trim)
    : width_(width), height_(height), layout_(layout), trim_(trim), listed_(trim > 0 ? trim + 1 : 0)
{
    // One slot per byte, luma first and chroma after it; add, mean and noise all index by this
    // order.
    const size_t bytes = rawFrameBytes(width, height);
    sum_.assign(bytes, 0);
    squares_.assign(bytes, 0);
    // Placeholders that any value displaces: once more than 2 * trim frames
    // are in, the lists hold only values of frames (a placeholder equal to a
    // value it stands beside counts the same).
    high_.assign(bytes * static_cast<size_t>(listed_), 0);
    low_.assign(bytes * static_cast<size_t>(listed_), 255);
}

// The frame must already have the size and layout given to the constructor. averageCommand
// compares the size and converts the layout before it calls this.
void FrameAverage::add(const Frame &frame)
{
    const size_t lumaBytes = frame.luma.size();
    const int k = listed_;
    const auto addPlane = [&](const uint8_t *plane, size_t count, size_t offset) {
        for (size_t i = 0; i < count; ++i) {
            const uint32_t v = plane[i];
            const size_t at = offset + i;
            sum_[at] += v;
            squares_[at] += v * v;
            if (k == 0) {
                continue;
            }
            uint8_t *high = &high_[at * static_cast<size_t>(k)];
            // Inserts v into a list sorted from the highest down: 7 into {9, 5} gives {9, 7}. A
            // repeated value takes an entry of its own, 9 into {9, 5} giving {9, 9}, so an extreme
            // is trimmed as often as it occurred.
            if (v > high[k - 1]) {
                int j = k - 1;
                for (; j > 0 && high[j - 1] < v; --j) {
                    high[j] = high[j - 1];
                }
                high[j] = static_cast<uint8_t>(v);
            }
            uint8_t *low = &low_[at * static_cast<size_t>(k)];
            // The mirror image, sorted from the lowest up.
            if (v < low[k - 1]) {
                int j = k - 1;
                for (; j > 0 && low[j - 1] > v; --j) {
                    low[j] = low[j - 1];
                }
                low[j] = static_cast<uint8_t>(v);
            }
        }
    };
    addPlane(frame.luma.data(), lumaBytes, 0);
    addPlane(frame.chroma.data(), frame.chroma.size(), lumaBytes);
    ++frames_;
}

Frame FrameAverage::mean() const
{
    Frame out;
    out.width = width_;
    out.height = height_;
    out.layout = layout_;
    const size_t lumaBytes = static_cast<size_t>(width_) * height_;
    out.luma.resize(lumaBytes);
    out.chroma.resize(sum_.size() - lumaBytes);
    // Needs more than 2 * trim frames, or the count would be zero or wrap around; averageCommand
    // checks this first.
    const uint64_t kept = frames_ - 2 * static_cast<uint64_t>(trim_);
    for (size_t i = 0; i < sum_.size(); ++i) {
        uint64_t s = sum_[i];
        // Stops before entry trim, which is a kept value and has to stay in the sum.
        for (int j = 0; j < trim_; ++j) {
            s -= high_[i * listed_ + j] + low_[i * listed_ + j];
        }
        // Rounds to the nearest integer, halves up, without floating point. The values 10, 20, 21
        // and 90 with a trim of 1 leave s = 41 and kept = 2, so (82 + 2) / 4 = 21 for a mean of
        // 20.5.
        const uint8_t v = static_cast<uint8_t>((2 * s + kept) / (2 * kept));
        (i < lumaBytes ? out.luma[i] : out.chroma[i - lumaBytes]) = v;
    }
    return out;
}

AverageNoise FrameAverage::noise() const
{
    const size_t lumaBytes = static_cast<size_t>(width_) * height_;
    const double n = static_cast<double>(frames_), k = trim_;
    const double kept = n - 2 * k;
    // Index 0 is luma, 1 the even chroma bytes and 2 the odd ones. Variances are summed here, and
    // the root is taken once per plane at the end.
    double spread[3] = {}, left[3] = {}, rounding[3] = {};
    size_t count[3] = {};
    for (size_t i = 0; i < sum_.size(); ++i) {
        const int plane = i < lumaBytes ? 0 : 1 + static_cast<int>((i - lumaBytes) % 2);
        const double s = sum_[i], q = squares_[i];
        // The sample variance of one byte over the frames, from its two sums: 10 and 12 give s =
        // 22 and q = 244, so (244 - 242) / 1 = 2. It needs at least two frames.
        spread[plane] += (q - s * s / n) / (n - 1);
        double keptSum = s;
        if (trim_ == 0) {
            // The variance of a plain mean is that of one frame divided by n.
            left[plane] += (q - s * s / n) / (n - 1) / n;
        } else {
            // The trimmed mean's variance from the winsorised variance
            // (Tukey and McLaughlin): the values left out replaced by the
            // nearest kept one at each end.
            double w = s, w2 = q;
            const double top = high_[i * listed_ + trim_], bottom = low_[i * listed_ + trim_];
            for (int j = 0; j < trim_; ++j) {
                const double h = high_[i * listed_ + j], l = low_[i * listed_ + j];
                // Swaps one trimmed pair for the nearest kept values: 10, 20, 21, 90 with a trim
                // of 1 becomes 20, 20, 21, 21, and w goes from 141 to 82.
                w += top + bottom - h - l;
                w2 += top * top + bottom * bottom - h * h - l * l;
                keptSum -= h + l;
            }
            left[plane] += (w2 - w * w / n) / (n - 1) / (n * (kept / n) * (kept / n));
        }
        // Repeats the rounding of mean(), so that the error is that of the byte actually written.
        // Change both together.
        const uint64_t rounded = (2 * static_cast<uint64_t>(keptSum) + static_cast<uint64_t>(kept)) /
                                 (2 * static_cast<uint64_t>(kept));
        const double error = static_cast<double>(rounded) - keptSum / kept;
        rounding[plane] += error * error;
        ++count[plane];
    }
    AverageNoise out;
    for (int p = 0; p < 3; ++p) {
        const double c = static_cast<double>(count[p]);
        // Rounding in the subtractions above can leave a tiny negative variance; the clamp to zero
        // keeps sqrt from returning NaN.
        out.frame[p] = std::sqrt(std::max(0.0, spread[p] / c));
        out.left[p] = std::sqrt(std::max(0.0, left[p] / c));
        out.rounded[p] = std::sqrt(std::max(0.0, (left[p] + rounding[p]) / c));
    }
    return out;
}

int averageCommand(const AverageOptions &o)
{
    const std::optional<Format> both = formatNamed(o.format);
    const Format outFormat = outputFormatOf(o.output, o.outputFormat.empty() ? both : formatNamed(o.outputFormat));
    // Output other than NV12, images included, is averaged in NV21 order.
    const Format layout = outFormat == Format::Nv12 ? Format::Nv12 : Format::Nv21;
    int fromStandardInput = 0;
    for (const std::string &input : o.inputs) {
        refuseClobber(input, o.output);
        // Standard input can be read through only once, so a second "-" is refused before any
        // frame is read.
        fromStandardInput += input == "-";
    }
    if (fromStandardInput > 1) {
        inputError("average: standard input is given more than once");
    }

    std::optional<FrameAverage> average;
    std::string first;
    int width = 0, height = 0;
    const auto take = [&](Frame &frame, const std::string &what) {
        // The first frame fixes the size for the whole run, and its name is kept for the message
        // about a later frame that differs.
        if (!average) {
            average.emplace(frame.width, frame.height, layout, o.trim);
            width = frame.width;
            height = frame.height;
            first = what;
        } else if (frame.width != width || frame.height != height) {
            inputError(what + " is " + sizeText(frame.width, frame.height) + ", not the " + sizeText(width, height) +
                       " of " + first + ": the frames of an average must all have one size");
        }
        if (average->frames() == kMaxAveragedFrames) {
            inputError(what + ": more than " + std::to_string(kMaxAveragedFrames) + " frames to average");
        }
        // Frames of different layouts can be mixed, but V must be added to V and U to U, so the
        // chroma order is made equal before the sums.
        convertLayout(frame, layout);
        average->add(frame);
    };
    for (const std::string &input : o.inputs) {
        const Format format = inputFormatOf(input, o.inputFormat.empty() ? both : formatNamed(o.inputFormat));
        const std::string name = displayName(input, false);
        if (isImage(format)) {
            Frame frame = readPng(input, o.colour);
            // A PNG brings its own size, so a given width or height is only checked against it,
            // each by itself. value_or fills in the one not given for the message.
            if ((o.width && *o.width != frame.width) || (o.height && *o.height != frame.height)) {
                inputError(name + ": the PNG is " + sizeText(frame.width, frame.height) + ", not the " +
                           sizeText(o.width.value_or(frame.width), o.height.value_or(frame.height)) + " given");
            }
            take(frame, name);
            continue;
        }
        if (!o.width || !o.height) {
            inputError(name + ": raw " + std::string(formatName(format)) + " input needs --width and --height (or --size WxH)");
        }
        RawReader reader(input, *o.width, *o.height, format);
        Frame frame;
        for (size_t i = 1; reader.next(frame); ++i) {
            take(frame, name + ": frame " + std::to_string(i));
        }
    }
    const size_t frames = average ? average->frames() : 0;
    const std::string held = std::to_string(frames) + " frame" + (frames == 1 ? "" : "s");
    if (frames < 2) {
        inputError("average: needs at least 2 frames of a static scene; the input" +
                   std::string(o.inputs.size() == 1 ? " holds " : "s hold ") + held);
    }
    // Guarantees that at least one value per byte is kept: a trim of 2 needs 5 frames.
    if (frames <= 2 * static_cast<size_t>(o.trim)) {
        inputError("average: --trim " + std::to_string(o.trim) + " needs more than " + std::to_string(2 * o.trim) +
                   " frames; the inputs hold " + held);
    }

    const Frame mean = average->mean();
    const AverageNoise noise = average->noise();
    // Opened only after the checks and the averaging are done, so a refused input does not get as
    // far as the output.
    Output out(o.output);
    if (isImage(outFormat)) {
        writeImage(out.file(), out.name(), mean, outFormat, kDefaultJpegQuality, o.colour);
    } else {
        writeRaw(out.file(), out.name(), mean);
    }
    out.commit();

    // With the picture going to standard output, the report moves to standard error so that the
    // two do not mix.
    FILE *report = o.output == "-" ? stderr : stdout;
    const auto line = [&](const char *what, const double *v) {
        // The root mean square of the two channels: 3 and 4 give sqrt(12.5), about 3.54.
        const double chroma = std::sqrt((v[1] * v[1] + v[2] * v[2]) / 2);
        fprintf(report, "  %-34s %s %6.2f  %s %6.2f  chroma %6.2f  luma %6.2f\n", what, channelName(layout, 0), v[1],
                channelName(layout, 1), v[2], chroma, v[0]);
    };
    fprintf(report, "cnrtool: averaged %s of %s from %zu input%s into %s", held.c_str(),
            sizeText(width, height).c_str(), o.inputs.size(), o.inputs.size() == 1 ? "" : "s", out.name().c_str());
    if (o.trim > 0) {
        fprintf(report, ", leaving out the %d lowest and %d highest values of each byte", o.trim, o.trim);
    }
    fprintf(report, "\nnoise (std, code values):\n");
    line("one frame (the frames' spread)", noise.frame);
    // The 1/sqrt(n) rule holds for the plain mean only, so a trimmed average leaves it out. The
    // temporary string lives until the call returns, which keeps its c_str() valid.
    line(o.trim > 0 ? "left in the average"
                    : ("left in the average (1/sqrt(" + std::to_string(frames) + "))").c_str(),
         noise.left);
    line("in the written frame (rounded)", noise.rounded);
    return 0;
}

}  // namespace cnrtool
