// SPDX-License-Identifier: BSD-2-Clause
// The parametric search of a fit (the search space, approximating a given
// tuning on it, the starting scan and the coordinate search), and the free
// search run after it.
#include "search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "free_search.h"

namespace cnrtool {

namespace {

// The bounds and unit are in grid steps, not in real values. For a range sigma, index 40 stands
// for 40 / 4 = 10 levels, and the coarse unit of 2 moves it by 0.5.
Axis axisOf(Kind kind, int layer, int channel)
{
    switch (kind) {
    case Kind::Threshold:
        return Axis{kind, layer, channel, 1, 0, 64, 1};
    case Kind::SpatialSigma:
        return Axis{kind, layer, channel, 20, 0, 160, 2};  // 0 .. 8 pixels by 0.05
    case Kind::RangeSigma:
        return Axis{kind, layer, channel, 4, 0, 800, 2};  // 0 .. 200 levels by 0.25
    case Kind::RangeShape:
    default:
        return Axis{kind, layer, channel, 8, static_cast<int>(kMinRangeShape * 8), static_cast<int>(kMaxRangeShape * 8),
                    2};  // 0.5 .. 8 by 0.125
    }
}

// Gives 13 axes for shared channels (4 thresholds and 3 layers of 3 filter parameters) and 26 per
// channel. The order fixes the meaning of a Point, since x[i] belongs to axes[i] everywhere.
std::vector<Axis> searchAxes(bool perChannel, int point)
{
    std::vector<Axis> axes;
    const std::vector<int> channels = perChannel ? std::vector<int>{0, 1} : std::vector<int>{-1};
    for (int c : channels) {
        for (int layer = 1; layer <= 4; ++layer) {
            axes.push_back(axisOf(Kind::Threshold, layer, c));
        }
        for (Kind kind : {Kind::SpatialSigma, Kind::RangeSigma, Kind::RangeShape}) {
            for (int layer = 2; layer <= 4; ++layer) {
                axes.push_back(axisOf(kind, layer, c));
            }
        }
    }
    for (Axis &a : axes) {
        a.point = point;
    }
    return axes;
}

// The filter arrays begin at layer 2, hence the offset. Thresholds have an array of their own, so
// callers must handle Kind::Threshold before coming here; it would otherwise land in the shape.
double &fieldOf(TuningParameters &p, Kind kind, int layer, int c)
{
    switch (kind) {
    case Kind::SpatialSigma:
        return p.spatialSigma[c][layer - 2];
    case Kind::RangeSigma:
        return p.rangeSigma[c][layer - 2];
    case Kind::RangeShape:
    default:
        return p.rangeShape[c][layer - 2];
    }
}

// Sets the coordinates of `point` in x from p.
void setPoint(const std::vector<Axis> &axes, const TuningParameters &p, int point, Point &x)
{
    // Resizing keeps the coordinates already set, so calls for one ladder point after another fill
    // a single vector.
    x.resize(axes.size());
    for (size_t i = 0; i < axes.size(); ++i) {
        const Axis &a = axes[i];
        if (a.point != point) {
            continue;
        }
        // A shared axis (channel -1) reads channel 0, which suffices because the shared parameters
        // are equal in both channels.
        const int c = std::max(a.channel, 0);
        const double v = a.kind == Kind::Threshold ? p.threshold[c][a.layer - 1]
                                                   : fieldOf(const_cast<TuningParameters &>(p), a.kind, a.layer, c);
        // Rounds to the nearest grid index and keeps it within the axis: a spatial sigma of 2
        // becomes 40, and one of 9 would give 180 and be held at 160.
        x[i] = std::clamp(static_cast<int>(std::lround(v * a.scale)), a.lo, a.hi);
    }
}

double tableDistance(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t n)
{
    double d = 0;
    for (size_t i = 0; i < n; ++i) {
        const double e = static_cast<double>(a[i]) - b[i];
        d += e * e;
    }
    return d;
}

// Range sigma and shape indices (scales 4 and 8) closest to the tables of
// `channels`, coarse to fine.
std::pair<int, int> closestRange(const Tuning &t, int layer, const std::vector<int> &channels)
{
    const Axis sa = axisOf(Kind::RangeSigma, layer, -1), pa = axisOf(Kind::RangeShape, layer, -1);
    // Summing over the channels lets one filter serve both in a shared fit; with a single channel
    // in the list it is a plain least-squares match.
    const auto distance = [&](int s, int p) {
        const std::vector<uint8_t> table = rangeTable(static_cast<double>(s) / sa.scale, static_cast<double>(p) / pa.scale);
        double d = 0;
        for (int c : channels) {
            d += tableDistance(table, t.range[c][layer - 2], kRangeEntries);
        }
        return d;
    };
    std::pair<int, int> best{0, 16};
    double bestD = std::numeric_limits<double>::max();
    // The coarse pass moves sigma by 2 levels and shape by 0.5, since building a table for every
    // pair of grid values would cost far more.
    for (int s = sa.lo; s <= sa.hi; s += 8) {
        for (int p = pa.lo; p <= pa.hi; p += 4) {
            const double d = distance(s, p);
            if (d < bestD) {
                bestD = d;
                best = {s, p};
            }
        }
    }
    // The centre is copied because best changes inside the fine loops, whose bounds are evaluated
    // again on each round; using best there would let the window drift.
    const std::pair<int, int> coarse = best;
    for (int s = std::max(sa.lo, coarse.first - 8); s <= std::min(sa.hi, coarse.first + 8); ++s) {
        for (int p = std::max(pa.lo, coarse.second - 4); p <= std::min(pa.hi, coarse.second + 4); ++p) {
            const double d = distance(s, p);
            if (d < bestD) {
                bestD = d;
                best = {s, p};
            }
        }
    }
    return best;
}

// One parameter is cheap enough to try at all 161 grid values. The strict comparison keeps the
// smallest sigma among equals.
int closestSpatial(const Tuning &t, int layer, const std::vector<int> &channels)
{
    const Axis a = axisOf(Kind::SpatialSigma, layer, -1);
    int best = 0;
    double bestD = std::numeric_limits<double>::max();
    for (int s = a.lo; s <= a.hi; ++s) {
        const std::vector<uint8_t> table = spatialTable(static_cast<double>(s) / a.scale);
        double d = 0;
        for (int c : channels) {
            d += tableDistance(table, t.spatial[c][layer - 2], kSpatialEntries);
        }
        if (d < bestD) {
            bestD = d;
            best = s;
        }
    }
    return best;
}

// The tunings come in point order, which is the order in which scoreAll assigns them to the tuned
// ladder points.
std::vector<Tuning> candidateAt(const SearchSpace &space, const Point &x)
{
    std::vector<Tuning> c;
    for (int j = 0; j < space.points; ++j) {
        c.push_back(makeTuning(parametersAt(space.axes, x, j)));
    }
    return c;
}

// The parametric search's result: its point, the objective there and the
// scores per pair.
struct Parametric {
    Point best;
    double bestScore;
    std::vector<double> bestPairs;
};

// The starting scan and the coordinate search from space.start, for at
// most `maxSteps` steps; the mean score after each goes on `history`.
Parametric parametricSearch(const SearchSpace &space, int maxSteps, double epsilon, Scoring &scoring,
                            std::vector<double> &history)
{
    const std::vector<Axis> &axes = space.axes;
    const bool ssim = scoring.ssim();
    const char *unit = scoring.unit();
    Point best = space.start;
    // Starting scan: the start's thresholds and sigmas scaled up and down
    // together, in case the start is far too weak or too strong.
    std::map<Point, double> seen;
    // The factor 1.0 puts the start itself on the grid into the scan. A threshold of 8 is tried as
    // 3, 4, 6, 8, 11, 16 and 22.
    const std::vector<double> factors{0.35, 0.5, 0.7, 1.0, 1.4, 2.0, 2.8};
    std::vector<Point> scan;
    for (double f : factors) {
        Point x = best;
        for (size_t i = 0; i < axes.size(); ++i) {
            // Range shapes keep their start value, as they describe the form of the curve and not
            // its strength.
            if (axes[i].kind != Kind::RangeShape) {
                x[i] = std::clamp(static_cast<int>(std::lround(best[i] * f)), axes[i].lo, axes[i].hi);
            }
        }
        // Rounding and clamping can make two factors give the same point, for instance when all
        // scaled values are 0; it is scored just once.
        if (std::find(scan.begin(), scan.end(), x) == scan.end()) {
            scan.push_back(x);
        }
    }
    std::vector<std::vector<Tuning>> candidates;
    for (const Point &x : scan) {
        candidates.push_back(candidateAt(space, x));
    }
    std::vector<std::vector<double>> scanScores = scoring.scoreAll(candidates);
    // bestScore is the best objective; the history and the table show the
    // mean score of the tuning it picks.
    double bestScore = -std::numeric_limits<double>::max();
    std::vector<double> bestPairs;
    for (size_t k = 0; k < scan.size(); ++k) {
        const double m = scoring.objective(scanScores[k]);
        seen[scan[k]] = m;
        // bestScore starts at the lowest finite value, so the first ordinary objective is accepted
        // and bestPairs is filled before its mean is taken.
        if (m > bestScore) {
            bestScore = m;
            best = scan[k];
            bestPairs = scanScores[k];
        }
    }
    history.push_back(mean(bestPairs));
    fprintf(stderr, "tuning fit: scan: best %s %s%s, %zu tunings, %.0f s\n", formatScore(history.back(), ssim).c_str(),
            unit, scoring.guardNote(bestPairs).c_str(), scoring.tried(), scoring.elapsed());

    // Greedy coordinate search: every coordinate moved alone by 1 to 32
    // units either way, all moves scored in one batch and the best taken,
    // until no move gains; then polishing: single grid steps of one
    // coordinate and unit steps of two at once.
    const std::vector<int> multiples{1, 2, 3, 4, 6, 8, 12, 16, 24, 32};
    bool polishing = false;
    for (int step = 1; step <= maxSteps; ++step) {
        std::vector<Point> moves;
        // Drops moves that clamping brought back to best, points already scored, and repeats
        // within this step. Skipping scored points loses nothing that counts: each one gained at
        // most epsilon over the best of its time or lost to the move taken, and the best only
        // rises.
        const auto consider = [&](const Point &x) {
            if (x != best && !seen.count(x) && std::find(moves.begin(), moves.end(), x) == moves.end()) {
                moves.push_back(x);
            }
        };
        for (size_t i = 0; i < axes.size(); ++i) {
            // In the coarse phase the largest move of a range sigma is 32 * 2 = 64 grid steps, or
            // 16 levels; while polishing it is one step, 0.25 levels.
            const int stride = polishing ? 1 : axes[i].unit;
            for (int m : polishing ? std::vector<int>{1} : multiples) {
                for (int sign : {1, -1}) {
                    Point x = best;
                    // A move past a limit lands on the limit, so the end values stay reachable;
                    // consider() removes the repeats this causes.
                    x[i] = std::clamp(x[i] + sign * m * stride, axes[i].lo, axes[i].hi);
                    consider(x);
                }
            }
        }
        // Coupled parameters (a threshold and its layer's filter, the two
        // sigmas of a filter) gain together where neither gains alone.
        for (size_t i = 0; polishing && i < axes.size(); ++i) {
            // Only axes of the same ladder point are paired. Stopping at the first other point
            // works because searchSpace appends the axes point by point. With 13 axes this makes
            // 78 pairs of 4 sign combinations, at most 312 moves.
            for (size_t j = i + 1; j < axes.size() && axes[j].point == axes[i].point; ++j) {
                for (int si : {1, -1}) {
                    for (int sj : {1, -1}) {
                        Point x = best;
                        // Pairs move by the axis unit, not by a single grid step: 0.1 pixel for a
                        // spatial sigma, 0.5 levels for a range sigma.
                        x[i] = std::clamp(x[i] + si * axes[i].unit, axes[i].lo, axes[i].hi);
                        x[j] = std::clamp(x[j] + sj * axes[j].unit, axes[j].lo, axes[j].hi);
                        consider(x);
                    }
                }
            }
        }
        // moves.size() stands for "no move gained". It holds for an empty list too, where both
        // sides of the later test are 0.
        size_t pick = moves.size();
        if (!moves.empty()) {
            candidates.clear();
            for (const Point &x : moves) {
                candidates.push_back(candidateAt(space, x));
            }
            const std::vector<std::vector<double>> scores = scoring.scoreAll(candidates);
            // The bar begins epsilon above the current best and rises with each better move, so
            // the largest gain wins and changes within epsilon cannot keep the search going.
            double pickScore = bestScore + epsilon;
            for (size_t k = 0; k < moves.size(); ++k) {
                const double m = scoring.objective(scores[k]);
                seen[moves[k]] = m;
                if (m > pickScore) {
                    pickScore = m;
                    pick = k;
                }
            }
            if (pick < moves.size()) {
                best = moves[pick];
                bestScore = pickScore;
                bestPairs = scores[pick];
            }
        }
        // The first step without a gain switches to polishing, which lasts until the end; a step
        // without a gain while polishing ends the search. The switching step uses up one of
        // maxSteps and still adds its unchanged score to the history, whereas the final one adds
        // nothing.
        if (pick == moves.size()) {
            if (polishing) {
                break;
            }
            polishing = true;
        }
        history.push_back(mean(bestPairs));
        fprintf(stderr, "tuning fit: step %d%s: best %s %s (%+.*f over the start)%s, %zu tunings, %.0f s\n", step,
                polishing ? " (polishing)" : "", formatScore(history.back(), ssim).c_str(), unit, ssim ? 5 : 3,
                history.back() - history[0], scoring.guardNote(bestPairs).c_str(), scoring.tried(),
                scoring.elapsed());
    }
    return Parametric{best, bestScore, bestPairs};
}

}  // namespace

// The way back from setPoint: index / scale, with a shared axis written to both channels.
// Coordinates of other ladder points are skipped, and parameters without an axis keep their
// defaults.
TuningParameters parametersAt(const std::vector<Axis> &axes, const Point &x, int point)
{
    TuningParameters p;
    for (size_t i = 0; i < axes.size(); ++i) {
        const Axis &a = axes[i];
        if (a.point != point) {
            continue;
        }
        for (int c = 0; c < 2; ++c) {
            if (a.channel >= 0 && a.channel != c) {
                continue;
            }
            if (a.kind == Kind::Threshold) {
                // The threshold scale is 1, so the index is the value itself.
                p.threshold[c][a.layer - 1] = x[i];
            } else {
                fieldOf(p, a.kind, a.layer, c) = static_cast<double>(x[i]) / a.scale;
            }
        }
    }
    return p;
}

// Each channel is fitted to its own tables, or with `shared` both to the pooled tables. The shared
// case thus computes the same result twice, and the two channels come out equal, as setPoint
// expects.
TuningParameters approximateTuning(const Tuning &t, bool shared)
{
    TuningParameters p;
    for (int c = 0; c < 2; ++c) {
        const std::vector<int> channels = shared ? std::vector<int>{0, 1} : std::vector<int>{c};
        for (int layer = 1; layer <= 4; ++layer) {
            int sum = 0;
            for (int k : channels) {
                // The tuning stores its thresholds from layer 4 down: layer 1 is at index 3 and
                // layer 4 at index 0.
                sum += t.thr[k][4 - layer];
            }
            // Integer average with halves rounded up: 5 and 8 give (13 + 1) / 2 = 7. For a single
            // channel the added term is 0 and the value passes unchanged.
            p.threshold[c][layer - 1] = (sum + static_cast<int>(channels.size()) / 2) / static_cast<int>(channels.size());
        }
        for (int layer = 2; layer <= 4; ++layer) {
            p.spatialSigma[c][layer - 2] =
                static_cast<double>(closestSpatial(t, layer, channels)) / axisOf(Kind::SpatialSigma, layer, -1).scale;
            const std::pair<int, int> range = closestRange(t, layer, channels);
            p.rangeSigma[c][layer - 2] = static_cast<double>(range.first) / axisOf(Kind::RangeSigma, layer, -1).scale;
            p.rangeShape[c][layer - 2] = static_cast<double>(range.second) / axisOf(Kind::RangeShape, layer, -1).scale;
        }
    }
    return p;
}

SearchSpace searchSpace(bool perChannel, int points, std::vector<Tuning> &startTunings)
{
    SearchSpace space;
    space.points = points;
    std::vector<Axis> &axes = space.axes;
    Point &best = space.start;
    // All axes must exist before the first setPoint call, which sizes the start point by their
    // number.
    for (int j = 0; j < points; ++j) {
        const std::vector<Axis> more = searchAxes(perChannel, j);
        axes.insert(axes.end(), more.begin(), more.end());
    }
    for (int j = 0; j < points; ++j) {
        TuningParameters startParameters;
        // Start tunings that are given are indexed by point, so there must be one for each point.
        if (!startTunings.empty()) {
            startParameters = approximateTuning(startTunings[static_cast<size_t>(j)], !perChannel);
        } else {
            for (int c = 0; c < 2; ++c) {
                startParameters.threshold[c] = {8, 6, 2, 0};
                startParameters.spatialSigma[c] = {2, 2, 1};
                startParameters.rangeSigma[c] = {10, 4, 3};
            }
            // Handing the built-in tuning back lets the caller score it as the start, which
            // searchTunings needs for its comparisons.
            startTunings.push_back(makeTuning(startParameters));
        }
        setPoint(axes, startParameters, j, best);
    }
    return space;
}

// Runs the parametric search, then either the free search or the check against the start. The
// tunings, their pair scores and their objective are replaced together at each stage, so that they
// describe the same result.
SearchResult searchTunings(const FitOptions &o, const SearchSpace &space, const std::vector<Tuning> &startTunings,
                           const std::vector<double> &startScores, Scoring &scoring)
{
    const bool ssim = scoring.ssim();
    const char *unit = scoring.unit();
    // Entry 0 is the start's mean, against which the progress lines print their gains;
    // parametricSearch appends the scan as entry 1.
    std::vector<double> history{mean(startScores)};
    const double epsilon = ssim ? 1e-7 : 1e-5;  // the least gain that counts
    const Parametric parametric = parametricSearch(space, o.maxSteps, epsilon, scoring, history);
    const Point &best = parametric.best;
    double bestScore = parametric.bestScore;
    std::vector<double> bestPairs = parametric.bestPairs;

    std::vector<Tuning> fitted = candidateAt(space, best);
    // The free search: from the parametric result, or from the start where
    // that scores better (a start the families cannot express).
    const double parametricMean = mean(bestPairs);
    std::optional<double> freeFrom;
    int freeStepsRun = 0;
    if (o.search == "free") {
        FreeState state{fitted, bestPairs, bestScore};
        // Compares objectives, not means, so a start with a higher mean still loses if its guard
        // penalty outweighs that.
        const bool fromStart = scoring.objective(startScores) > bestScore;
        if (fromStart) {
            state = FreeState{startTunings, startScores, scoring.objective(startScores)};
        }
        // Besides being reported, a set freeFrom tells the check further down that the free search
        // ran.
        freeFrom = mean(state.scores);
        fprintf(stderr, "tuning fit: free search from the %s: %s %s\n", fromStart ? "start" : "parametric result",
                formatScore(*freeFrom, ssim).c_str(), unit);
        // Free moves go through the same Scoring object, so the count of tunings tried and the
        // guard carry on from the parametric search.
        const auto scoreFree = [&](const std::vector<Candidate> &batch) { return scoring.scoreAll(batch); };
        const auto objective = [&](const std::vector<double> &scores) { return scoring.objective(scores); };
        // Called by the free search after a step. It keeps the latest step number and extends the
        // history; `size` indexes the three names and must be 0 to 2.
        const auto progress = [&](int step, int size, size_t moves, size_t taken, const FreeState &s) {
            freeStepsRun = step;
            history.push_back(mean(s.scores));
            static const char *const sizes[] = {"coarse", "medium", "fine"};
            fprintf(stderr, "tuning fit: free step %d (%s moves): best %s %s (%+.*f over the start)%s, %zu moves, %zu "
                            "taken, %zu tunings, %.0f s\n",
                    step, sizes[size], formatScore(history.back(), ssim).c_str(), unit, ssim ? 5 : 3,
                    history.back() - history[0], scoring.guardNote(s.scores).c_str(), moves, taken, scoring.tried(),
                    scoring.elapsed());
        };
        state = freeSearch(state, o.freeSteps, epsilon, scoreFree, objective, progress);
        fitted = state.tunings;
        bestPairs = state.scores;
        bestScore = state.objective;
    }
    // A start whose tables the families cannot express can score better than
    // the parametric result: the fit never writes a tuning worse than its
    // start (the free search already starts from the better of the two).
    bool keptStart = false;
    if (!freeFrom && scoring.objective(startScores) > bestScore) {
        keptStart = true;
        fitted = startTunings;
        bestPairs = startScores;
        bestScore = scoring.objective(startScores);
        fprintf(stderr, "tuning fit: the start scores better than the parametric result; writing the start\n");
    }
    // `best` remains the parametric point even where `fitted` comes from the free search or the
    // start, so the two need not describe the same tuning.
    return SearchResult{best, fitted, bestPairs, history, parametricMean, freeFrom, freeStepsRun, keptStart};
}

}  // namespace cnrtool
