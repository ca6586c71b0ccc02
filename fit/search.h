// SPDX-License-Identifier: BSD-2-Clause
// The searches of `cnrtool tuning fit` (fit.h tells what they walk), each
// maximising the guarded objective of scoring.h. The parametric search
// moves the family parameters on grids (Axis): a starting scan scales the
// start up and down, then a greedy coordinate search takes the best move
// until none gains. With --search free, the free search of free_search.h
// then moves the tables themselves.
#pragma once

#include <optional>
#include <vector>

#include "cnr_desk.h"
#include "fit.h"
#include "scoring.h"

namespace cnrtool {

enum class Kind { Threshold, SpatialSigma, RangeSigma, RangeShape };

// One coordinate of the search: its value is index / scale.
struct Axis {
    Kind kind;
    int layer;    // 1..4 for thresholds, 2..4 for the filter
    int channel;  // 0, 1, or -1 for both
    int scale, lo, hi, unit;  // unit: the coarse search's step, in grid steps
    int point = 0;            // the ladder point whose tuning it sets
};

using Point = std::vector<int>;

// The parameters of ladder point `point` at `x`.
TuningParameters parametersAt(const std::vector<Axis> &axes, const Point &x, int point = 0);

// The family parameters whose tables lie closest to `tuning`'s (least
// squares per table; thresholds as they are), on the grids of the search.
// With `shared`, one set for both channels.
TuningParameters approximateTuning(const Tuning &tuning, bool shared);

// The axes of a fit of `points` tunings (one, or one per tuned ladder
// point), and where the search starts: the family parameters closest to
// each start tuning, or without start tunings the built-in moderate
// parameters (whose tuning is then added to `startTunings`).
struct SearchSpace {
    std::vector<Axis> axes;
    Point start;
    int points = 1;
};
SearchSpace searchSpace(bool perChannel, int points, std::vector<Tuning> &startTunings);

// What the searches found.
struct SearchResult {
    Point best;                      // the parametric search's point
    std::vector<Tuning> fitted;      // the tunings to write, one per point
    std::vector<double> scores;      // of `fitted`, per pair
    std::vector<double> history;     // the mean score after each step (0: the start, 1: the scan)
    double parametricMean = 0;       // the parametric search's mean score
    std::optional<double> freeFrom;  // where the free search started, when it ran
    int freeStepsRun = 0;
    bool keptStart = false;  // the start scored better than the parametric result and is written
};

// Runs the searches from the start tunings, whose scores are
// `startScores`, with a line per step on standard error. The result never
// scores worse than the start.
SearchResult searchTunings(const FitOptions &options, const SearchSpace &space,
                           const std::vector<Tuning> &startTunings, const std::vector<double> &startScores,
                           Scoring &scoring);

}  // namespace cnrtool
