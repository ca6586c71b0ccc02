// Noise estimates of frames and the tuning a ladder gives for them: the
// `estimate` command and `denoise --tuning auto`, over libcnrtune.
#pragma once

#include <optional>
#include <string>

#include "cnr.h"
#include "cnr_tune.h"
#include "frame.h"

namespace cnrtool {

struct EstimateOptions {
    std::string input;
    int width = 0, height = 0;
    std::string format;  // empty: from the extension
    bool json = false;
    std::string plot;  // PNG of the noise against brightness; empty: none
};

// Prints the chroma noise estimate of every frame of the input (text, or one
// JSON document with --json); an input error for a bad input.
int estimateCommand(const EstimateOptions &options);

// The noise estimate of a frame, from its luma and chroma (and its noise
// against brightness in *profile when given); an input error naming `what`
// when the frame is too small to estimate.
CnrNoiseEstimate estimateFrame(const Frame &frame, const std::string &what, CnrNoiseProfile *profile = nullptr);

// The ladder `denoise --tuning auto` uses when none is given: the one
// installed with the tool (<prefix>/share/cnr/tunings/ladder.json beside
// <prefix>/bin/cnrtool), or, for a cnrtool that runs from its build folder,
// the source tree's tunings/ladder.json. An input error when there is none.
std::string defaultLadderPath();

// Chooses each frame's tuning from a ladder by the frame's noise estimate.
class AutoTuner {
  public:
    // Loads the ladder (an input error naming the fault if it is bad).
    AutoTuner(const std::string &ladderPath, bool verbose);

    // The tuning for the frame, pointing into this object's tables (valid
    // until the next call), or nullptr when the ladder says to leave the
    // frame as it is. With `verbose`, prints the estimate and the choice.
    const CnrTuning *choose(const Frame &frame, const std::string &what);

    // Starts an input. With `stream` (more than one frame, or a length not
    // known) the noise level goes through a CnrTuneStream from here on, so
    // that the tuning holds from frame to frame while the noise does (and
    // --verbose shows the smoothed estimate); without, each frame is tuned
    // for its own estimate.
    void startInput(bool stream);
    // With false, every frame is tuned for its own estimate even on a stream
    // (frames of unrelated scenes in one input).
    void setSmoothing(bool smoothing) { smoothing_ = smoothing; }

    const std::string &path() const { return path_; }

  private:
    std::string path_;
    bool verbose_;
    CnrLadderSet set_;
    CnrTuning tuning_;
    CnrTuneTables tables_;
    CnrTuneStream stream_;
    bool streaming_ = false;
    bool smoothing_ = true;
};

}  // namespace cnrtool
