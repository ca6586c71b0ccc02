// SPDX-License-Identifier: BSD-2-Clause
#include "cnr_desk.h"

#include <string.h>

#include <cmath>
#include <string>
#include <vector>

namespace cnrdesk {
namespace {

// Formats through snprintf, which is bounded by the 32-byte buffer, so a longer result is cut
// rather than written past the end.
std::string fixed(double v, int digits)
{
    char text[32];
    snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}



// An unlabelled point leaves the quoted part out, so output reads `point 3 "night" (noise 4.20,
// off)` or `point 3 (noise 4.20)`. The index is used unchecked and must lie within the ladder's
// points.
std::string describePoint(const CnrLadder &ladder, int i)
{
    const CnrLadderPoint &p = ladder.points[i];
    std::string text = "point " + std::to_string(i);
    if (p.label[0] != 0) {
        text += std::string(" \"") + p.label + "\"";
    }
    return text + " (noise " + fixed(p.noise, 2) + (p.off ? ", off)" : ")");
}

// What the stream did with a frame, in --verbose.
const char *streamEvent(int event)
{
    switch (event) {
    case CNR_TUNE_STREAM_FIRST:
        return "first frame";
    case CNR_TUNE_STREAM_HELD:
        return "held";
    case CNR_TUNE_STREAM_MOVED:
        return "moved";
    case CNR_TUNE_STREAM_SETTLING:
        return "settling";
    case CNR_TUNE_STREAM_RESTARTED:
        return "scene change";
    case CNR_TUNE_STREAM_SKIPPED:
        return "estimate left out";
    default:
        return "none";
    }
}

}  // namespace

const char *channelName(Format layout, int channel)
{
    // Comparing the two booleans swaps the names for NV12: channel 0 gives true == false there,
    // hence "U", and channel 1 gives false == false, hence "V". Any other layout has V as channel
    // 0.
    const bool vFirst = layout != Format::Nv12;
    return (channel == 0) == vFirst ? "V" : "U";
}

std::string describeEstimate(const CnrNoiseEstimate &e, Format layout)
{
    return "noise " + fixed(e.overall, 2) + " (" + channelName(layout, 0) + " " + fixed(e.channel[0], 2) + ", " +
           channelName(layout, 1) + " " + fixed(e.channel[1], 2) + ")";
}

CnrNoiseEstimate estimateFrame(const Frame &frame, const std::string &what, CnrNoiseProfile *profile, Range range)
{
    // A luma plane with fewer than width x height bytes is passed on as null, so the estimate then
    // has only chroma to go by. The cast widens the product before it is multiplied, which keeps
    // it out of int arithmetic.
    const uint8_t *luma = frame.luma.size() >= static_cast<size_t>(frame.width) * frame.height ? frame.luma.data()
                                                                                                  : nullptr;
    return estimatePlanes(luma, frame.chroma.data(), frame.width, frame.height, what, profile, range);
}

CnrNoiseEstimate estimatePlanes(const uint8_t *luma, const uint8_t *chroma, int width, int height,
                                const std::string &what, CnrNoiseProfile *profile, Range range)
{
    CnrNoiseEstimate e;
    // The estimator takes widths that are multiples of 4: a frame of another
    // even width is estimated without its last column pair.
    std::vector<uint8_t> lumaCut, chromaCut;
    int w = width;
    // Width 1282 becomes 1280, while a width of 4 or less goes through unchanged and is never
    // rounded down to 0. Chroma rows are as many bytes wide as luma rows, with half as many of
    // them, and a cut at a multiple of 4 keeps each V/U pair whole.
    if (width > 4 && width % 4 != 0 && height > 0) {
        w = width / 4 * 4;
        const size_t from = static_cast<size_t>(width), to = static_cast<size_t>(w);
        chromaCut.resize(to * static_cast<size_t>(height / 2));
        for (size_t y = 0; y < static_cast<size_t>(height / 2); ++y) {
            memcpy(&chromaCut[y * to], chroma + y * from, to);
        }
        // From here the pointers refer to the local vectors, which are declared outside this block
        // so that they outlive it and last through the estimator call.
        chroma = chromaCut.data();
        if (luma != nullptr) {
            lumaCut.resize(to * static_cast<size_t>(height));
            for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
                memcpy(&lumaCut[y * to], luma + y * from, to);
            }
            luma = lumaCut.data();
        }
    }
    // The estimator gets the cut width, but the message reports the caller's own. Nothing below
    // handles a failure, so the code relies on inputError not returning.
    if (cnr_tune_estimate_frame(luma, chroma, w, height, &e, profile) != 0) {
        inputError(what + ": " + std::to_string(width) + "x" + std::to_string(height) +
                   " is too small to estimate the noise of (it needs at least " +
                   std::to_string(CNR_TUNE_MIN_WIDTH) + "x" + std::to_string(CNR_TUNE_MIN_HEIGHT) + ")");
    }
    // Limited-range chroma noise is stretched by 255/224, so 2.24 becomes 2.55, and one ladder can
    // serve both ranges. Full range is left untouched, and a null profile is accepted.
    estimateOnFullScale(range, &e, profile);
    return e;
}

AutoTuner::AutoTuner(const std::string &ladderPath, bool verbose) : path_(ladderPath), verbose_(verbose)
{
    char error[512];
    if (cnr_ladder_set_load(ladderPath.c_str(), &set_, error, sizeof error) != 0) {
        inputError(std::string("tuning ladder ") + error);
    }
    cnr_tune_stream_reset(&stream_, nullptr);
    if (verbose_) {
        fprintf(stderr, "cnrtool: tuning ladder %s: %d points", printable(ladderPath).c_str(), set_.fine.count);
        if (set_.coarse.count > 0) {
            fprintf(stderr, ", %d for coarse noise", set_.coarse.count);
        }
        fprintf(stderr, "\n");
    }
}

void AutoTuner::startInput(bool stream)
{
    // Smoothing needs both the caller's request and the tuner's own setting. The reset below runs
    // either way, so no noise history passes from one input to the next; call this before an
    // input's first frame.
    streaming_ = stream && smoothing_;
    cnr_tune_stream_reset(&stream_, nullptr);
}

namespace {

// One ladder's part of a choice, for --verbose.
std::string describeChoice(const CnrLadder &ladder, const CnrLadderChoice &choice)
{
    // Equal indices mean a single point was chosen. Otherwise weight is the upper point's share:
    // 0.25 prints as 0.75 of the lower and 0.25 of the upper.
    if (choice.lower == choice.upper) {
        return "of " + describePoint(ladder, choice.lower);
    }
    return fixed(1 - choice.weight, 2) + " of " + describePoint(ladder, choice.lower) + " and " +
           fixed(choice.weight, 2) + " of " + describePoint(ladder, choice.upper);
}

}  // namespace

const CnrTuning *AutoTuner::choose(const Frame &frame, const std::string &what)
{
    CnrNoiseProfile profile;
    const CnrNoiseEstimate e = estimateFrame(frame, what, &profile, range_);
    return choose(e, profile, frame.layout, what);
}

const CnrTuning *AutoTuner::choose(const CnrNoiseEstimate &e, const CnrNoiseProfile &profile, Format layout,
                                   const std::string &what)
{
    float level, fineLevel, coarseLevel, coarseness;
    if (streaming_) {
        // The level, the busy factors and the coarseness held together while
        // the scene's noise does not change.
        CnrTuneStreamChoice held;
        // This call updates stream_, so a stream's frames should come here once each and in order.
        // The level below, and the event in the verbose text, are read from stream_ only
        // afterwards.
        cnr_tune_stream_choose(&stream_, &e, &profile, &held);
        level = stream_.level;
        fineLevel = held.fine_noise;
        coarseLevel = held.coarse_noise;
        coarseness = held.coarseness;
    } else {
        // A busy scene takes a weaker tuning, for fine-grained noise soonest.
        level = e.overall;
        // Both factors scale the same unreduced level: at level 4.0, a fine factor of 0.5 gives
        // 2.0, whatever the coarse factor is.
        fineLevel = level * cnr_tune_busy_factor(level, CNR_TUNE_BUSY_FINE, &profile);
        coarseLevel = level * cnr_tune_busy_factor(level, CNR_TUNE_BUSY_COARSE, &profile);
        coarseness = cnr_tune_coarseness(&profile);
    }
    CnrLadderSetChoice choice;
    // The result goes into the member tuning_, so the pointer returned at the end stays valid with
    // this object, but its contents change at the next choose.
    const int rc = cnr_ladder_set_tuning(&set_, fineLevel, coarseLevel, coarseness, &tuning_, &tables_, &choice);
    if (rc < 0) {
        processingError(what + ": no tuning for noise " + fixed(level, 2));
    }
    if (verbose_) {
        std::string how = rc == CNR_LADDER_OFF ? "off, the frame is left as it is (" : "tuning ";
        // Coarseness decides which ladders are described: 0 only the fine one, 1 only the coarse
        // one, and 0.30 both, with the coarse part introduced by its share. When the result is
        // off, just the lower point of each is named, without blend weights.
        if (choice.coarseness < 1) {
            how += rc == CNR_LADDER_OFF ? describePoint(set_.fine, choice.fine.lower) : describeChoice(set_.fine, choice.fine);
        }
        if (choice.coarseness > 0) {
            how += (choice.coarseness < 1 ? "; coarse noise " + fixed(choice.coarseness, 2) + ": " : "coarse noise: ") +
                   (rc == CNR_LADDER_OFF ? describePoint(set_.coarse, choice.coarse.lower)
                                         : describeChoice(set_.coarse, choice.coarse));
        }
        if (rc == CNR_LADDER_OFF) {
            how += ")";
        }
        if (rc == CNR_LADDER_TUNED) {
            // The thresholds finest first, as `tuning make --threshold` takes them.
            for (int c = 0; c < 2; ++c) {
                const uint8_t *thr = c == 0 ? tuning_.thr0 : tuning_.thr1;
                // The thresholds are stored coarsest first, so index 3 is printed as L1 and index
                // 0 as L4.
                how += std::string(c == 0 ? "; thresholds L1..L4 " : ", ") + channelName(layout, c) + " " +
                       std::to_string(thr[3]) + "," + std::to_string(thr[2]) + "," + std::to_string(thr[1]) + "," +
                       std::to_string(thr[0]);
            }
        }
        // These are the frame's own measurements; when streaming, the level added after them can
        // differ because it is held across frames.
        std::string noise = describeEstimate(e, layout);
        if (streaming_) {
            noise += ", smoothed " + fixed(stream_.smoothed, 2) + ", level " + fixed(level, 2) + " (" +
                     streamEvent(stream_.event) + ")";
        }
        if (fineLevel < level) {
            noise += ", busy scene: tuned as " + fixed(fineLevel, 2) + " (fine), " + fixed(coarseLevel, 2) + " (coarse)";
        }
        // The ladder's labels and the file name are the user's text: shown, not sent.
        fprintf(stderr, "cnrtool: %s: %s: %s\n", printable(what).c_str(), noise.c_str(), printable(how).c_str());
    }
    // Null tells the caller to leave the frame as it is; it is not an error, since failures have
    // already gone to processingError.
    return rc == CNR_LADDER_OFF ? nullptr : &tuning_;
}

}  // namespace cnrdesk
