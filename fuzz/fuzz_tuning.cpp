// The tuning file parser on arbitrary bytes. A document is either refused
// with cnrtool's input error or accepted; an accepted tuning has tables of
// the lengths the library reads, its record points at them, and what
// writeTuning makes of it parses back to the same tuning.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "cnr_desk.h"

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

std::string written(const Tuning &t)
{
    char *text = nullptr;
    size_t length = 0;
    FILE *memory = open_memstream(&text, &length);
    if (memory == nullptr) {
        fail("open_memstream failed");
    }
    cnrdesk::writeTuning(memory, t);
    fclose(memory);
    std::string s(text, length);
    free(text);
    return s;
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
        return 0;
    }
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
        again = cnrdesk::parseTuning(written(t), "rewritten");
    } catch (const cnrdesk::Failure &e) {
        fprintf(stderr, "%s\n", e.what());
        fail("writeTuning's output of an accepted tuning is refused");
    }
    if (!sameTuning(t, again)) {
        fail("writeTuning's output parses back to another tuning");
    }
    return 0;
}
