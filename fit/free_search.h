// SPDX-License-Identifier: BSD-2-Clause
// The free search of `cnrtool tuning fit --search free`: a deterministic
// coordinate search on the tuning record itself, beyond the parametric
// families, to find how far the filter can go on a set of pairs.
//
// Its coordinates, per tuning and channel:
// - the detail threshold of each layer;
// - the spatial weights of each filtered layer, one per distinct distance
//   of the 5x5 window (1, sqrt 2, 2, sqrt 5, sqrt 8 pixels; the centre
//   stays as it is), so any radial profile, Gaussian or not;
// - the range table of each filtered layer, as any non-increasing shape:
//   bumps of the entries around knots (single entries near the start of the
//   table, where the weight falls fastest, wider spans further out), after
//   which entries that rise above the one before them are lowered to it,
//   and stretches of the whole table along the difference axis. Entry 0
//   stays as it is, so range entry 0 times spatial entry 12 keeps its value.
// Moves come in three sizes, coarse to fine. A step scores every move of the
// current size in one batch, then the combination of all the moves that
// gained (in order of their gain, each coordinate once) and of the best
// quarter of them, and takes the best of everything tried; a step without
// gain goes to the next finer size, and the finest ends the search.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cnr_desk.h"

namespace cnrtool {

using namespace cnrdesk;

// A candidate: one tuning per ladder point (one for a single fit).
using Candidate = std::vector<Tuning>;

// Per candidate, the scores of every pair.
using ScoreCandidates = std::function<std::vector<std::vector<double>>(const std::vector<Candidate> &)>;
// What the search maximises, from the scores of every pair.
using Objective = std::function<double(const std::vector<double> &)>;

struct FreeState {
    Candidate tunings;
    std::vector<double> scores;  // per pair
    double objective = 0;
};

// After each step: its number, the move size (0 coarse .. 2 fine), the moves
// tried, how many were combined into the step taken (0: none gained), and
// the state after it.
using FreeProgress = std::function<void(int step, int size, size_t moves, size_t taken, const FreeState &state)>;

// Searches from `start` for at most `maxSteps` steps; a move must gain more
// than `epsilon` to count. The result scores at least as well as the start.
FreeState freeSearch(const FreeState &start, int maxSteps, double epsilon, const ScoreCandidates &score,
                     const Objective &objective, const FreeProgress &progress);

// Whether every range table of `t` is non-increasing (the shapes the free
// search keeps).
bool rangeTablesMonotone(const Tuning &t);

}  // namespace cnrtool
