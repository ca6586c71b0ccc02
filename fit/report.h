// SPDX-License-Identifier: BSD-2-Clause
// What `cnrtool tuning fit` shows of its result: the picture of --report
// (the score against the search step, and per layer the fitted range and
// spatial curves of both channels over the starting ones), and the table
// it prints: a row per frame, the means, the guard, and the `cnrtool
// tuning make` arguments of the parametric result.
#pragma once

#include <string>
#include <vector>

#include "cnr_desk.h"
#include "ladder_fit.h"
#include "pairs.h"
#include "scoring.h"
#include "search.h"

namespace cnrtool {

// `history[s]` is the best score after step s (0: the start); `unit` names it.
Image renderFitReport(const std::vector<double> &history, const std::string &unit, const Tuning &start,
                      const Tuning &fitted);

// Writes the picture of the fit to `report`: one per fitted tuning, one
// above the other. `ladder`: the ladder of a ladder fit, else null.
void writeReport(Output &report, const SearchResult &result, const std::vector<Tuning> &startTunings, bool ssim,
                 const LadderFit *ladder);

// `cnrtool tuning make` arguments that make the tuning of `parameters`
// (shared-channel options when both channels agree).
std::string makeArguments(const TuningParameters &parameters);

// Prints the table of the fit on standard output.
void printSummary(const std::vector<Pair> &pairs, const std::vector<double> &startScores, const SearchResult &result,
                  const SearchSpace &space, const Scoring &scoring, const LadderFit *ladder);

}  // namespace cnrtool
