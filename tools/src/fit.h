// cnrtool tuning fit: searches the tuning that maximises the mean chroma
// PSNR (or SSIM) of denoised noisy frames against their clean references.
// The frames are denoised by the library itself, in worker processes (the
// library denoises one frame at a time per process).
//
// The search walks parametric families, never single table entries: per
// layer the detail threshold, and for layers 2 to 4 the spatial Gaussian
// sigma and the range sigma and shape of the low-band filter (see
// rangeTable). By default both channels share every parameter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tuning_file.h"

namespace CLI {
class App;
}

namespace cnrtool {

struct FitOptions {
    std::string pairs, level;                    // a pairs file and the noise level to fit, or
    std::vector<std::string> references, noisy;  // pairs given one by one
    std::optional<int> width, height;            // of raw pairs given one by one
    std::string format;
    std::string output, start, metric = "psnr", report;
    std::string ladder;  // fit the tunings of this ladder's points together
    bool perChannel = false;
    int jobs = 0;        // worker processes; 0: one per core
    int maxSteps = 400;  // search steps after the starting scan
};

// Adds the "fit" subcommand to `tuning`; its options land in `options`.
CLI::App *addFitCommand(CLI::App *tuning, FitOptions &options);
int fitTuning(const FitOptions &options);

// `cnrtool tuning make` arguments that make the tuning of `parameters`
// (shared-channel options when both channels agree).
std::string makeArguments(const TuningParameters &parameters);

// The family parameters whose tables lie closest to `tuning`'s (least
// squares per table; thresholds as they are), on the grids of the search.
// With `shared`, one set for both channels.
TuningParameters approximateTuning(const Tuning &tuning, bool shared);

}  // namespace cnrtool
