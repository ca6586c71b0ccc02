// SPDX-License-Identifier: BSD-2-Clause
// The tuning ladder parser on arbitrary bytes. A document is refused with a
// one-line message, or accepted as a ladder whose points ascend strictly by
// noise, whose tuned points keep non-zero centre weights, and from which
// every noise level gives either "off" or a tuning with non-zero centre
// products and thresholds between those of the two points it comes from;
// each tuned point's tuning, as the tool writes a tuning file
// (cnrdesk::writeTuning), reads back as a tuning document to the same
// tuning.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cnr_desk.h"
#include "cnr_tune.h"

namespace {

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "fuzz_ladder: %s\n", what.c_str());
    abort();
}

// Runs before the other checks, which index points by count: once count is known to lie between 1
// and CNR_LADDER_MAX_POINTS, both points[i] and points[count - 1] are valid.
void checkPoints(const CnrLadder &ladder)
{
    if (ladder.count < 1 || ladder.count > CNR_LADDER_MAX_POINTS) {
        fail("an accepted ladder has " + std::to_string(ladder.count) + " points");
    }
    for (int i = 0; i < ladder.count; ++i) {
        const CnrLadderPoint &p = ladder.points[i];
        // Equal neighbours fail too, since the order must be strict: 2 then 2 is rejected, 2 then
        // 3 passes. Point 0 has no predecessor, so only its finiteness is tested.
        if (!std::isfinite(p.noise) || (i > 0 && !(p.noise > ladder.points[i - 1].noise))) {
            fail("point " + std::to_string(i) + ": noise not finite or not ascending");
        }
        // The search is bounded by the array's size, so a label that lacks its zero is caught
        // without reading past it.
        if (memchr(p.label, '\0', sizeof p.label) == nullptr) {
            fail("point " + std::to_string(i) + ": label without its terminating zero");
        }
        if (p.off) {
            continue;
        }
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 3; ++k) {
                // Entry 12 is the middle of a 25-entry spatial table (row 2, column 2 of 5 x 5).
                // Each factor is tested alone here, whereas checkTuning tests their product.
                if (p.tables.spatial[c][k][12] == 0 || p.tables.range[c][k][0] == 0) {
                    fail("point " + std::to_string(i) + ": a zero centre weight was accepted");
                }
            }
        }
    }
}

// A tuned point's tuning through the tool's writer and back through the
// tuning document reader.
void checkWritten(const CnrLadderPoint &p, int i)
{
    cnrdesk::Tuning t;
    for (int c = 0; c < 2; ++c) {
        std::copy(p.thr[c], p.thr[c] + 4, t.thr[c].begin());
        for (int k = 0; k < 3; ++k) {
            t.spatial[c][k].assign(p.tables.spatial[c][k], p.tables.spatial[c][k] + CNR_TUNE_SPATIAL_ENTRIES);
            t.range[c][k].assign(p.tables.range[c][k], p.tables.range[c][k] + CNR_TUNE_RANGE_ENTRIES);
        }
    }
    const std::string text = cnrdesk::tuningText(t);
    CnrTuning back;
    CnrTuneTables tables;
    char error[256];
    const int rc = cnr_tune_parse_tuning(text.data(), text.size(), &back, &tables, error, sizeof error);
    if (rc != 0) {
        fail("point " + std::to_string(i) + ": its tuning as written is refused: " + error);
    }
    // Thresholds and table bytes are compared, not the table pointers inside the two records,
    // because equal tunings may well sit at different addresses.
    if (memcmp(back.thr0, p.thr[0], 4) != 0 || memcmp(back.thr1, p.thr[1], 4) != 0 ||
        memcmp(&tables, &p.tables, sizeof tables) != 0) {
        fail("point " + std::to_string(i) + ": its tuning as written reads back as another");
    }
}

// The ladder's answer for one noise level.
void checkTuning(const CnrLadder &ladder, float noise)
{
    CnrTuning tuning;
    CnrTuneTables tables;
    CnrLadderChoice choice;
    const int result = cnr_ladder_tuning(&ladder, noise, &tuning, &tables, &choice);
    const std::string at = "noise " + std::to_string(noise);
    // NaN is the one level that must be refused. Returning here keeps the outputs of a refused
    // call from being read below.
    if (std::isnan(noise)) {
        if (result != -1) {
            fail("a NaN noise level is not refused");
        }
        return;
    }
    if (result == CNR_LADDER_OFF) {
        return;
    }
    if (result != CNR_LADDER_TUNED) {
        fail(at + ": cnr_ladder_tuning returned " + std::to_string(result));
    }
    // These tests together put both indexes within the ladder, which the references below rely on;
    // lower may equal upper. The weight's range is written as a negated condition so that a NaN
    // weight fails as well.
    if (choice.lower < 0 || choice.upper >= ladder.count || choice.lower > choice.upper ||
        !(choice.weight >= 0.0f && choice.weight <= 1.0f)) {
        fail(at + ": choice out of range");
    }
    const CnrLadderPoint &lo = ladder.points[choice.lower], &hi = ladder.points[choice.upper];
    for (int k = 0; k < 3; ++k) {
        const uint8_t *s[2] = {tuning.spatial0[k], tuning.spatial1[k]};
        const uint8_t *r[2] = {tuning.range0[k], tuning.range1[k]};
        for (int c = 0; c < 2; ++c) {
            if (s[c] == nullptr || r[c] == nullptr) {
                fail(at + ": a table pointer is null");
            }
            // The bytes are multiplied as int, so the product cannot wrap to zero: 16 * 16 gives
            // 256, not 0. It is zero only when a factor is.
            if (s[c][12] * r[c][0] == 0) {
                fail(at + ": a zero centre product");
            }
        }
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t got[2] = {tuning.thr0[i], tuning.thr1[i]};
        for (int c = 0; c < 2; ++c) {
            // An off point counts as threshold 0, so between an off point and one with 40 anything
            // from 0 to 40 is accepted. Min and max are needed because thresholds may fall as
            // noise rises.
            const int a = lo.off ? 0 : lo.thr[c][i], b = hi.off ? 0 : hi.thr[c][i];
            if (got[c] < std::min(a, b) || got[c] > std::max(a, b)) {
                fail(at + ": a threshold outside the two points' values");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static CnrLadder ladder;
    char error[256];
    // Filled with a non-zero byte that is not a newline, so a parser that refuses without writing
    // a message leaves no terminator, and the check below notices.
    memset(error, 0x5A, sizeof error);
    const int result = cnr_ladder_parse(reinterpret_cast<const char *>(data), size, &ladder, error, sizeof error);
    if (result != 0) {
        if (result != -1) {
            fail("cnr_ladder_parse returned " + std::to_string(result));
        }
        const char *end = static_cast<const char *>(memchr(error, '\0', sizeof error));
        // The null test must come first, as the later ones use end. An empty message counts as a
        // failure, just like one with a line break.
        if (end == nullptr || end == error || memchr(error, '\n', static_cast<size_t>(end - error)) != nullptr) {
            fail("a refusal without a one-line message");
        }
        return 0;
    }
    checkPoints(ladder);
    for (int i = 0; i < ladder.count; ++i) {
        if (!ladder.points[i].off) {
            checkWritten(ladder.points[i], i);
        }
    }
    // Fixed levels far below and above usual noise, plus NaN. The loop adds every point's own
    // level, where a choice may switch, and the midpoint of each neighbouring pair: 2 and 6 add 4.
    std::vector<float> levels = {-1e30f, -1.0f, 0.0f, NAN, 1e30f};
    for (int i = 0; i < ladder.count; ++i) {
        levels.push_back(ladder.points[i].noise);
        if (i + 1 < ladder.count) {
            levels.push_back((ladder.points[i].noise + ladder.points[i + 1].noise) / 2);
        }
    }
    // Lies past the last point whenever that point's noise is above -1: 10 gives 21.
    levels.push_back(ladder.points[ladder.count - 1].noise * 2 + 1);
    for (float noise : levels) {
        checkTuning(ladder, noise);
    }
    return 0;
}
