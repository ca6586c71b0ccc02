// SPDX-License-Identifier: BSD-2-Clause
// The tuning file parser on arbitrary bytes. A document is either refused
// with cnrtool's input error or accepted; an accepted tuning has tables of
// the lengths the library reads, its record points at them, and what
// writeTuning makes of it parses back to the same tuning. The same text as
// the tuning of a ladder's point is refused or accepted alike, as the same
// tuning: one set of rules for both.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string.h>

#include <string>

#include "cnr_desk.h"
#include "cnr_tune.h"

using cnrdesk::Tuning;

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_tuning: %s\n", what);
    abort();
}

bool sameTuning(const Tuning &a, const Tuning &b)
{
    for (int c = 0; c < 2; ++c) {
        if (a.thr[c] != b.thr[c] || a.spatial[c] != b.spatial[c] || a.range[c] != b.range[c]) {
            return false;
        }
    }
    return true;
}

// The text as the tuning of a ladder's one point, against what the tuning
// file's reader made of it (null: refused). Text the file's reader found not
// to be JSON is left out, as is text with a zero byte (which ends a document
// as its end does): in a ladder either could end the point and go on.
void checkInLadder(const std::string &text, const Tuning *accepted, const std::string &refusal)
{
    if (refusal.find("not valid JSON") != std::string::npos || text.find('\0') != std::string::npos) {
        return;
    }
    const std::string bom = "\xEF\xBB\xBF";  // a document may begin with one; a value may not
    const std::string value = text.compare(0, bom.size(), bom) == 0 ? text.substr(bom.size()) : text;
    const std::string ladder = "{\"points\": [{\"noise\": 1, \"tuning\": " + value + "}]}";
    static CnrLadder parsed;
    char error[256];
    const int rc = cnr_ladder_parse(ladder.data(), ladder.size(), &parsed, error, sizeof error);
    if (rc == 0 && parsed.points[0].off) {
        return;  // the text was "off"
    }
    if (accepted == nullptr) {
        if (rc == 0) {
            fprintf(stderr, "%s\n", refusal.c_str());
            fail("a tuning refused in a file is accepted in a ladder");
        }
        return;
    }
    if (rc != 0) {
        fprintf(stderr, "%s\n", error);
        fail("a tuning file's tuning is refused in a ladder");
    }
    const CnrLadderPoint &p = parsed.points[0];
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 3; ++k) {
            if (memcmp(p.tables.spatial[c][k], accepted->spatial[c][k].data(), CNR_TUNE_SPATIAL_ENTRIES) != 0 ||
                memcmp(p.tables.range[c][k], accepted->range[c][k].data(), CNR_TUNE_RANGE_ENTRIES) != 0 ||
                memcmp(p.thr[c], accepted->thr[c].data(), 4) != 0) {
                fail("a ladder reads another tuning from the same text");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    Tuning t;
    try {
        t = cnrdesk::parseTuning(text, "input");
    } catch (const cnrdesk::Failure &e) {
        if (e.status != cnrdesk::kExitInput) {
            fail("a bad tuning is not reported as an input error");
        }
        checkInLadder(text, nullptr, e.what());
        return 0;
    }
    checkInLadder(text, &t, "");
    const CnrTuning record = t.record();
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 3; ++k) {
            if (t.spatial[c][k].size() != cnrdesk::kSpatialEntries ||
                t.range[c][k].size() < static_cast<size_t>(cnrdesk::kRangeEntries)) {
                fail("an accepted table is shorter than the library reads");
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (record.spatial0[k] != t.spatial[0][k].data() || record.spatial1[k] != t.spatial[1][k].data() ||
            record.range0[k] != t.range[0][k].data() || record.range1[k] != t.range[1][k].data()) {
            fail("the record does not point at the tuning's tables");
        }
    }
    (void)cnrdesk::describeTuning(t);
    Tuning again;
    try {
        again = cnrdesk::parseTuning(cnrdesk::tuningText(t), "rewritten");
    } catch (const cnrdesk::Failure &e) {
        fprintf(stderr, "%s\n", e.what());
        fail("writeTuning's output of an accepted tuning is refused");
    }
    if (!sameTuning(t, again)) {
        fail("writeTuning's output parses back to another tuning");
    }
    return 0;
}
