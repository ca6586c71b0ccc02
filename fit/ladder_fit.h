// SPDX-License-Identifier: BSD-2-Clause
// `cnrtool tuning fit --ladder`: the tunings of a ladder's points fitted
// together, as --tuning auto applies them. Each point takes the pairs at its
// level (or every pair at the listed levels), and each pair is denoised
// with the tuning the ladder gives for its noise estimate; the output is the
// ladder's own document with the fitted tunings.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cnr_desk.h"
#include "cnr_tune.h"
#include "fit.h"
#include "pairs.h"

namespace cnrtool {

// The ladder being fitted: its points, which of them carry a tuning, and
// its document (kept to be written back with the fitted tunings).
struct LadderFit {
    CnrLadder ladder;
    std::vector<int> tuned;  // indices of the points that are not "off"
    nlohmann::json doc;
};

// The ladder of `path`; an input error unless some point carries a tuning
// and every such point names its level.
LadderFit loadLadder(const std::string &path);

// The tunings of the tuned points, in the ladder's order.
std::vector<Tuning> ladderTunings(const LadderFit &ladder);

// The pairs of a ladder fit from --pairs, each with its noise estimate:
// with --level, every listed level of every file; else the frames at each
// tuned point's level.
std::vector<Pair> loadLadderPairs(const FitOptions &options, const LadderFit &ladder);

// Sets the thresholds and tables of `point` to those of `t`.
void setPointTuning(CnrLadderPoint &point, const Tuning &t);

// Writes the ladder's document with `fitted` (one tuning per tuned point).
void writeLadder(FILE *out, LadderFit &ladder, const std::vector<Tuning> &fitted);

}  // namespace cnrtool
