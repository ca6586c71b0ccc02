// SPDX-License-Identifier: BSD-2-Clause
// Ladder fits: the ladder read and written back with the fitted tunings,
// the tunings of its points, and the pairs of each point's level with
// their noise estimates.
#include "ladder_fit.h"

#include <algorithm>

namespace cnrtool {

namespace {

using nlohmann::json;

// Carries tunings between the library's ladder record, the Tuning objects that the search changes
// and the JSON that is written. loadLadder keeps the ladder both as a record and as a parsed
// document, and lists in tuned the indices of the points to fit. The vectors of tunings run
// parallel to that list: entry j belongs to point tuned[j]. writeLadder replaces just those
// tunings in the document, so the rest of its content is carried over.
Tuning tuningOf(const CnrLadderPoint &point)
{
    Tuning t;
    for (int c = 0; c < 2; ++c) {
        std::copy(point.thr[c], point.thr[c] + 4, t.thr[c].begin());
        for (int k = 0; k < 3; ++k) {
            t.spatial[c][k].assign(point.tables.spatial[c][k], point.tables.spatial[c][k] + kSpatialEntries);
            t.range[c][k].assign(point.tables.range[c][k], point.tables.range[c][k] + kRangeEntries);
        }
    }
    return t;
}

// A point's tuning as the tuning file writer writes it.
json tuningJson(const Tuning &t)
{
    return json::parse(tuningText(t));
}

}  // namespace

LadderFit loadLadder(const std::string &path)
{
    LadderFit f;
    char error[256];
    if (cnr_ladder_load(path.c_str(), &f.ladder, error, sizeof error) != 0) {
        inputError(error);
    }
    // Read again as JSON because writeLadder edits this document instead of rebuilding one from
    // the record.
    const std::string text = readWhole(path, "cannot read the ladder");
    try {
        f.doc = json::parse(text);
    } catch (const json::exception &e) {
        inputError(path + ": not valid JSON: " + e.what());
    }
    for (int i = 0; i < f.ladder.count; ++i) {
        if (!f.ladder.points[i].off) {
            // Checked even when --level is given, before the pairs are looked at.
            if (f.ladder.points[i].label[0] == '\0') {
                inputError(path + ": point " + std::to_string(i) +
                           " has no \"level\": a ladder fit takes its pairs from the level of each point");
            }
            // Stores the index in the full ladder: with point 1 of three off, tuned is 0, 2.
            f.tuned.push_back(i);
        }
    }
    if (f.tuned.empty()) {
        inputError(path + ": every point is \"off\": nothing to fit");
    }
    return f;
}

std::vector<Tuning> ladderTunings(const LadderFit &ladder)
{
    std::vector<Tuning> tunings;
    for (size_t j = 0; j < ladder.tuned.size(); ++j) {
        tunings.push_back(tuningOf(ladder.ladder.points[ladder.tuned[j]]));
    }
    return tunings;
}

std::vector<Pair> loadLadderPairs(const FitOptions &o, const LadderFit &ladder)
{
    const std::vector<PairsFile> files = readPairsFiles(o.pairs);
    std::vector<Pair> pairs;
    if (!o.level.empty()) {
        // Every listed level of every file, each frame denoised with
        // what the ladder gives for its own estimate.
        pairs = loadPairsFiles(files, levelsOf(o.level, files), true);
    } else {
        // The frames at each point's level.
        for (size_t j = 0; j < ladder.tuned.size(); ++j) {
            const std::string label = ladder.ladder.points[ladder.tuned[j]].label;
            // One file with the level is enough; the others may lack it.
            if (std::none_of(files.begin(), files.end(), [&](const PairsFile &f) {
                    return std::find(f.levels.begin(), f.levels.end(), label) != f.levels.end();
                })) {
                inputError(o.ladder + ": point " + std::to_string(ladder.tuned[j]) + " is at level \"" + label +
                           "\", but no pairs file has a noisy frame at that level (give --level for other levels)");
            }
            // The loaded vector is a temporary that lives until the loop ends, so its pairs can be
            // moved out instead of copying their frames.
            for (Pair &p : loadPairsFiles(files, {label}, true)) {
                pairs.push_back(std::move(p));
            }
        }
    }
    for (Pair &p : pairs) {
        CnrNoiseEstimate e;
        // A luma plane with fewer than width * height bytes, such as an empty one, is passed as
        // null so that no pointer to too little data is handed over. The cast does the product in
        // size_t, where large frames do not overflow an int.
        const uint8_t *luma = p.noisy.luma.size() >= static_cast<size_t>(p.noisy.width) * p.noisy.height
                                  ? p.noisy.luma.data()
                                  : nullptr;
        CnrNoiseProfile profile;
        if (cnr_tune_estimate_frame(luma, p.noisy.chroma.data(), p.noisy.width, p.noisy.height, &e, &profile) !=
            0) {
            inputError("pair " + p.name + ": the noise of a " + std::to_string(p.noisy.width) + "x" +
                       std::to_string(p.noisy.height) + " frame cannot be estimated");
        }
        p.estimate = cnr_tune_level(&e, &profile);  // as --tuning auto chooses by it
    }
    return pairs;
}

// The reverse of tuningOf. The point's arrays have a fixed size, so a spatial table must not be
// longer than its array, and a range table must have at least kRangeEntries entries.
void setPointTuning(CnrLadderPoint &point, const Tuning &t)
{
    for (int c = 0; c < 2; ++c) {
        std::copy(t.thr[c].begin(), t.thr[c].end(), point.thr[c]);
        for (int k = 0; k < 3; ++k) {
            std::copy(t.spatial[c][k].begin(), t.spatial[c][k].end(), point.tables.spatial[c][k]);
            std::copy(t.range[c][k].begin(), t.range[c][k].begin() + kRangeEntries, point.tables.range[c][k]);
        }
    }
}

void writeLadder(FILE *out, LadderFit &ladder, const std::vector<Tuning> &fitted)
{
    for (size_t j = 0; j < ladder.tuned.size(); ++j) {
        // Needs one fitted tuning per tuned point, in the same order. The index fits the
        // document's "points" array because the record and the document were read from the same
        // path.
        ladder.doc["points"][static_cast<size_t>(ladder.tuned[j])]["tuning"] = tuningJson(fitted[j]);
    }
    fprintf(out, "%s\n", ladder.doc.dump(1).c_str());
}

}  // namespace cnrtool
