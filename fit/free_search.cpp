// SPDX-License-Identifier: BSD-2-Clause
#include "free_search.h"

#include <algorithm>
#include <cmath>

namespace cnrtool {

namespace {

// Climbs from a start state by trying small edits of thresholds and tables. allMoves lists the
// edits once for the whole search; a move names a coordinate and a direction, while its amount
// depends on the size given to apply. In each step freeSearch applies the moves to separate copies
// of the best tunings, drops those that change nothing and scores the rest in one batch through
// the caller's callback. The gaining moves are then combined and scored again, and the winner is
// the base of the next step.
enum class MoveKind { Threshold, Spatial, RangeKnot, RangeStretch };

struct Move {
    MoveKind kind;
    int point;    // which tuning of the candidate
    int channel;  // 0 or 1
    int layer;    // 1..4 for thresholds, 2..4 for the tables
    // Stays 0 for thresholds and stretches, which have a single coordinate per layer.
    int index;    // spatial: distance class 1..5; range knot: its entry
    int sign;     // +1 stronger filtering / higher weight, -1 the other way
};

// The size index in freeSearch picks one entry from each of the tables below, and reaching kSizes
// ends the search.
constexpr int kSizes = 3;
constexpr int kThresholdStep[kSizes] = {4, 2, 1};
constexpr double kSpatialFactor[kSizes] = {1.6, 1.25, 1.08};
// The least change keeps small weights moving: at the finest size a weight of 2 times 1.08 rounds
// back to 2, but the minimum of 1 takes it to 3.
constexpr int kSpatialMin[kSizes] = {8, 3, 1};
constexpr double kKnotFraction[kSizes] = {0.35, 0.15, 0.05};
constexpr int kKnotMin[kSizes] = {8, 3, 1};
constexpr double kStretch[kSizes] = {1.25, 1.1, 1.03};

// The range table's knots: every entry up to 6, then spans that widen
// towards the end of the table.
const std::vector<int> &knots()
{
    // Must stay strictly increasing, because a bump divides by the distances to its neighbouring
    // knots. Entry 0 is left out so that no move edits it.
    static const std::vector<int> k{1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 18, 22, 27, 33, 40, 50, 63};
    return k;
}

// The distance class (squared distance 0, 1, 2, 4, 5, 8 -> 0..5) of each
// entry of the 5x5 window.
int distanceClass(int position)
{
    // Position 12 is the centre. Position 7 has dx 0 and dy -1, so class 1; position 0 has dx and
    // dy of -2, so squared distance 8, which falls to the default.
    const int dx = position % 5 - 2, dy = position / 5 - 2;
    switch (dx * dx + dy * dy) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    case 5:
        return 4;
    default:
        return 5;
    }
}

uint8_t clampByte(long v)
{
    // Clamped before the cast, which would wrap: 260 would become 4 and -1 would become 255.
    return static_cast<uint8_t>(std::clamp(v, 0L, 255L));
}

// Lowers every entry that rises above the one before it.
void makeMonotone(std::vector<uint8_t> &table)
{
    // Going left to right compares each entry with one already lowered: 200, 190, 195, 192 becomes
    // 200, 190, 190, 190.
    for (size_t e = 1; e < table.size(); ++e) {
        table[e] = std::min(table[e], table[e - 1]);
    }
}

// Applies `m` at move size `size`; false when it changes nothing.
bool apply(const Move &m, int size, Candidate &c)
{
    Tuning &t = c[static_cast<size_t>(m.point)];
    switch (m.kind) {
    case MoveKind::Threshold: {
        // Thresholds are stored from layer 4 down, so layer 4 is entry 0 and layer 1 is entry 3.
        // The tables run the other way, with layer 2 at entry 0.
        uint8_t &v = t.thr[m.channel][4 - m.layer];
        const uint8_t n = clampByte(static_cast<long>(v) + m.sign * kThresholdStep[size]);
        // Happens at the ends of the range: 255 raised by 4 is clamped back to 255, and scoring it
        // would only repeat the current best.
        if (n == v) {
            return false;
        }
        v = n;
        return true;
    }
    case MoveKind::Spatial: {
        std::vector<uint8_t> &table = t.spatial[m.channel][m.layer - 2];
        int position = 0;
        // The first entry of the class stands for all of them; the loop below gives the whole
        // class one value, which keeps the profile radial.
        while (distanceClass(position) != m.index) {
            ++position;
        }
        const int v = table[static_cast<size_t>(position)];
        // The larger of the two changes wins. At the coarse size 100 goes up to 160 by the factor,
        // while 4 goes up to 12 by the minimum; downwards 160 becomes 100, and 4 becomes -4,
        // clamped to 0.
        const long n = m.sign > 0 ? std::max<long>(v + kSpatialMin[size], std::lround(v * kSpatialFactor[size]))
                                  : std::min<long>(v - kSpatialMin[size], std::lround(v / kSpatialFactor[size]));
        bool changed = false;
        for (int p = 0; p < kSpatialEntries; ++p) {
            if (distanceClass(p) == m.index && table[static_cast<size_t>(p)] != clampByte(n)) {
                table[static_cast<size_t>(p)] = clampByte(n);
                changed = true;
            }
        }
        return changed;
    }
    case MoveKind::RangeKnot: {
        std::vector<uint8_t> &table = t.range[m.channel][m.layer - 2];
        const std::vector<int> &k = knots();
        // The index comes from knots() in allMoves, so the search finds it.
        const size_t i = static_cast<size_t>(std::find(k.begin(), k.end(), m.index) - k.begin());
        const int left = i == 0 ? 0 : k[i - 1], right = i + 1 < k.size() ? k[i + 1] : kRangeEntries;
        const double amount =
            m.sign * std::max<double>(kKnotMin[size], kKnotFraction[size] * table[static_cast<size_t>(m.index)]);
        const std::vector<uint8_t> before = table;
        for (int e = left + 1; e < right; ++e) {
            // The weight is 1 at the knot and falls linearly to 0 at its neighbours, which stay
            // put: for knot 10, between 8 and 12, entries 9 and 11 get half the amount.
            const double hat = e <= m.index ? static_cast<double>(e - left) / (m.index - left)
                                            : static_cast<double>(right - e) / (right - m.index);
            table[static_cast<size_t>(e)] = clampByte(std::lround(table[static_cast<size_t>(e)] + hat * amount));
        }
        makeMonotone(table);
        // Compared after the lowering, which can undo a bump: raising a knot inside a flat stretch
        // gives the old table back. Lowering a knot can also pull down entries beyond its span.
        return table != before;
    }
    case MoveKind::RangeStretch:
    default: {
        std::vector<uint8_t> &table = t.range[m.channel][m.layer - 2];
        const double f = m.sign > 0 ? kStretch[size] : 1 / kStretch[size];
        // The loop reads old entries on both sides of the one it writes, so it needs an untouched
        // copy.
        const std::vector<uint8_t> before = table;
        for (int e = 1; e < kRangeEntries; ++e) {
            // A stretch of 1.25 gives entry 10 the old entry 8, which widens the curve; the
            // opposite move reads position 12.5, halfway between entries 12 and 13. Positions past
            // the end are held at the last entry.
            const double x = std::min<double>(e / f, kRangeEntries - 1);
            const int lo = static_cast<int>(x);
            const int hi = std::min(lo + 1, kRangeEntries - 1);
            const double w = x - lo;
            table[static_cast<size_t>(e)] = clampByte(std::lround((1 - w) * before[static_cast<size_t>(lo)] +
                                                                  w * before[static_cast<size_t>(hi)]));
        }
        makeMonotone(table);
        return table != before;
    }
    }
}

// For each tuning, channel and sign there are 4 thresholds and, in each of 3 layers, 5 spatial
// classes, 17 knots and 1 stretch: 73 moves, or 292 per tuning. The order is fixed, and it settles
// ties between equal gains.
std::vector<Move> allMoves(int points)
{
    std::vector<Move> moves;
    for (int j = 0; j < points; ++j) {
        for (int c = 0; c < 2; ++c) {
            for (int sign : {1, -1}) {
                for (int layer = 1; layer <= 4; ++layer) {
                    moves.push_back({MoveKind::Threshold, j, c, layer, 0, sign});
                }
                for (int layer = 2; layer <= 4; ++layer) {
                    for (int q = 1; q <= 5; ++q) {
                        moves.push_back({MoveKind::Spatial, j, c, layer, q, sign});
                    }
                    for (int k : knots()) {
                        moves.push_back({MoveKind::RangeKnot, j, c, layer, k, sign});
                    }
                    moves.push_back({MoveKind::RangeStretch, j, c, layer, 0, sign});
                }
            }
        }
    }
    return moves;
}

// Moves that set the same coordinate (either direction) are not combined.
bool sameCoordinate(const Move &a, const Move &b)
{
    return a.kind == b.kind && a.point == b.point && a.channel == b.channel && a.layer == b.layer &&
           a.index == b.index;
}

}  // namespace

bool rangeTablesMonotone(const Tuning &t)
{
    for (int c = 0; c < 2; ++c) {
        for (const std::vector<uint8_t> &table : t.range[c]) {
            // Read from the end, a non-increasing table is in ascending order; equal neighbours
            // pass.
            if (!std::is_sorted(table.rbegin(), table.rend())) {
                return false;
            }
        }
    }
    return true;
}

// The start is not scored again, so its objective must come from the same objective function as
// the candidates'. The score callback must return one row per candidate, in order. With maxSteps 0
// the start is returned as it is.
FreeState freeSearch(const FreeState &start, int maxSteps, double epsilon, const ScoreCandidates &score,
                     const Objective &objective, const FreeProgress &progress)
{
    FreeState best = start;
    const std::vector<Move> moves = allMoves(static_cast<int>(start.tunings.size()));
    int size = 0;
    for (int step = 1; step <= maxSteps; ++step) {
        std::vector<Candidate> candidates;
        std::vector<size_t> moveOf;  // the move of each candidate
        for (size_t m = 0; m < moves.size(); ++m) {
            Candidate c = best.tunings;
            // Dropped moves make candidate numbers differ from move numbers, and moveOf leads back
            // from one to the other.
            if (apply(moves[m], size, c)) {
                candidates.push_back(std::move(c));
                moveOf.push_back(m);
            }
        }
        std::vector<std::vector<double>> scores = score(candidates);
        // The moves that gained, best first (ties: in the moves' order).
        std::vector<size_t> gained;
        for (size_t k = 0; k < candidates.size(); ++k) {
            if (objective(scores[k]) > best.objective + epsilon) {
                gained.push_back(k);
            }
        }
        std::stable_sort(gained.begin(), gained.end(),
                         [&](size_t a, size_t b) { return objective(scores[a]) > objective(scores[b]); });
        size_t taken = 0;
        if (gained.empty()) {
            if (progress) {
                progress(step, size, candidates.size(), 0, best);
            }
            // A step without gain still counts towards maxSteps, and the size does not return to a
            // coarser one after a later gain.
            if (++size == kSizes) {
                break;
            }
            continue;
        }
        // Combinations of the gaining moves: all of them, and the best quarter.
        std::vector<Candidate> combined;
        std::vector<size_t> combinedCount;
        // Twelve gaining moves give limits of 12 and 3; five give 5 and 2.
        for (const size_t limit : {gained.size(), std::max<size_t>(2, gained.size() / 4)}) {
            if (limit < 2 || limit > gained.size() ||
                std::find(combinedCount.begin(), combinedCount.end(), limit) != combinedCount.end()) {
                continue;
            }
            Candidate c = best.tunings;
            std::vector<const Move *> used;
            size_t count = 0;
            for (size_t g = 0; g < limit; ++g) {
                const Move &m = moves[moveOf[gained[g]]];
                // The list is sorted by gain, so when both directions of a coordinate gained, the
                // better one is already in use.
                if (std::any_of(used.begin(), used.end(), [&](const Move *u) { return sameCoordinate(*u, m); })) {
                    continue;
                }
                // Here the move meets a candidate changed by earlier moves, so it may no longer
                // change anything and is then not counted.
                if (apply(m, size, c)) {
                    used.push_back(&m);
                    ++count;
                }
            }
            // With fewer than two moves applied, this would be the best single move, which has
            // already been scored.
            if (count >= 2) {
                combined.push_back(std::move(c));
                combinedCount.push_back(count);
            }
        }
        // The batch can be empty, for instance when only one move gained, and the callback has to
        // accept that.
        const std::vector<std::vector<double>> combinedScores = score(combined);
        // The best single move already beats the current state by more than epsilon, so the step
        // improves it even if the combinations score worse.
        FreeState next{candidates[gained[0]], scores[gained[0]], objective(scores[gained[0]])};
        taken = 1;
        for (size_t k = 0; k < combined.size(); ++k) {
            const double o = objective(combinedScores[k]);
            if (o > next.objective) {
                next = FreeState{combined[k], combinedScores[k], o};
                taken = combinedCount[k];
            }
        }
        best = std::move(next);
        if (progress) {
            progress(step, size, candidates.size() + combined.size(), taken, best);
        }
    }
    return best;
}

}  // namespace cnrtool
