// SPDX-License-Identifier: BSD-2-Clause
// Tunings as JSON: the rules of a tuning object, for a tuning document of
// its own (cnr_tune_parse_tuning, the tool's tuning files) and for the
// tunings of a ladder's points alike.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include "json_reader.h"

namespace cnrtune {

namespace {

// The order matters: readTuning takes channel c of the thresholds, spatial and range tables from
// entries c, 2 + c and 4 + c.
const char *const kFields[] = {"thr0", "thr1", "spatial0", "spatial1", "range0", "range1"};
// Index of the centre's weight in a spatial table; in a range table the matching entry is index 0.
constexpr int kCentre = 12;

// A tuning document nests three containers deep (document, field, table);
// anything nested much deeper is refused while it is read. A tuning holds
// 552 values; a document of a million is refused before it is all held.
constexpr size_t kMaxDepth = 8;
constexpr size_t kMaxValues = size_t{1} << 20;

// A tuning's messages. One of its own names its fields alone and counts a
// table's values; a ladder's names them by their path in the ladder.
struct Naming {
    // Only a reference: the path must outlive the Naming. An empty path marks a tuning of its own.
    const std::string &path;
    bool own() const { return path.empty(); }
    std::string field(const char *name) const { return memberPath(path, name); }
};

// An integer 0..255 (3 and 3.0 alike).
bool byteOf(const Json &v, const std::string &where, uint8_t &out, std::string &fault)
{
    double x = 0;
    // Fractions are refused before the range is looked at: 2.5 and -1.5 are reported as not
    // integers, 300 as out of range. Both tests must pass before the cast, which is undefined for
    // a double that does not fit the byte.
    if (!numberOf(v, x) || x != floor(x)) {
        fault = where + " is " + shortForm(v) + ": every value must be an integer from 0 to 255";
        return false;
    }
    if (x < 0 || x > 255) {
        fault = where + " is " + shortForm(v) + ": out of range 0..255";
        return false;
    }
    out = static_cast<uint8_t>(x);
    return true;
}

// An array of exactly `count` bytes.
bool bytesOf(const Json &v, const std::string &where, size_t count, const Naming &naming, uint8_t *out,
             std::string &fault)
{
    const std::string need = std::to_string(count) + (naming.own() ? " values" : "");
    if (!v.is_array()) {
        fault = where + " must be an array of " + std::to_string(count) + " values, not " + shortForm(v);
        return false;
    }
    // A ladder's array that is too long is reported without its size; a short one, or any wrong
    // size in a tuning of its own, gives the number found.
    if (v.size() > count && !naming.own()) {
        fault = where + " has more than " + need + " values; it needs " + need;
        return false;
    }
    if (v.size() != count) {
        fault = where + " has " + std::to_string(v.size()) + " values; it needs " + need;
        return false;
    }
    // Stops at the first bad value, so the output may be partly written on failure.
    for (size_t i = 0; i < count; ++i) {
        if (!byteOf(v[i], elementPath(where, i), out[i], fault)) {
            return false;
        }
    }
    return true;
}

// The three tables of a table field, for layers 2, 3 and 4.
bool tablesOf(const Json &v, const std::string &where, size_t count, const Naming &naming, uint8_t *base,
              std::string &fault)
{
    if (!v.is_array() || v.size() != 3) {
        fault = where + " must be an array of 3 tables (layers 2, 3, 4), not " +
                (v.is_array() ? std::to_string(v.size()) + " tables" : shortForm(v));
        return false;
    }
    // Table k lands at base + count * k, so the caller's three tables must lie back to back with
    // exactly `count` bytes each.
    for (size_t k = 0; k < 3; ++k) {
        if (!bytesOf(v[k], elementPath(where, k), count, naming, base + count * k, fault)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks the shape first (an object, no unknown field, no missing one), then reads the values,
// then tests the centre weights. The first problem found ends the read with its message in fault.
// On failure out may be untouched or partly filled, so callers must use it only after true.
bool readTuning(const Json &value, const std::string &path, TuningValues &out, std::string &fault)
{
    const Naming naming{path};
    if (!value.is_object()) {
        fault = naming.own() ? "a tuning must be a JSON object with the fields thr0, thr1, spatial0, spatial1, range0, "
                               "range1"
                             : path + " must be a tuning object";
        return false;
    }
    // Unknown names are looked for before missing ones, so a misspelt "thr_0" is reported by the
    // name the document has and not as a missing thr0.
    for (const auto &item : value.items()) {
        if (std::find(std::begin(kFields), std::end(kFields), item.key()) == std::end(kFields)) {
            fault = naming.own() ? "unknown field \"" + memberPath("", item.key()) + "\""
                                 : memberPath(path, item.key()) +
                                       ": unknown field (a tuning has thr0, thr1, spatial0, spatial1, range0, range1)";
            return false;
        }
    }
    // Once this loop passes, the lookups by name below always find their field.
    for (const char *field : kFields) {
        if (!value.contains(field)) {
            fault = (naming.own() ? "field \"" + std::string(field) + "\"" : naming.field(field)) + " is missing";
            return false;
        }
    }
    memset(&out, 0, sizeof out);
    for (int c = 0; c < 2; ++c) {
        const char *f = kFields[c];
        if (!bytesOf(value[f], naming.field(f), 4, naming, out.thr[c], fault)) {
            return false;
        }
    }
    for (int c = 0; c < 2; ++c) {
        const char *f = kFields[2 + c];
        if (!tablesOf(value[f], naming.field(f), CNR_TUNE_SPATIAL_ENTRIES, naming, &out.tables.spatial[c][0][0],
                      fault)) {
            return false;
        }
    }
    for (int c = 0; c < 2; ++c) {
        const char *f = kFields[4 + c];
        if (!tablesOf(value[f], naming.field(f), CNR_TUNE_RANGE_ENTRIES, naming, &out.tables.range[c][0][0], fault)) {
            return false;
        }
    }
    // The centre's own weight is part of every weight sum of the filter.
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 3; ++k) {
            // The centre's weight is the product of its spatial entry and range entry 0, so one
            // zero in either is enough to refuse the tuning. For example, spatial0[1][12] = 0
            // fails at c = 0, k = 1 and is reported as layer 3.
            if (out.tables.spatial[c][k][kCentre] != 0 && out.tables.range[c][k][0] != 0) {
                continue;
            }
            char text[160];
            if (naming.own()) {
                snprintf(text, sizeof text, "range%d[%d][0] * spatial%d[%d][%d] is 0 (layer %d, channel %d)", c, k, c,
                         k, kCentre, k + 2, c);
            } else {
                // The path is cut to 100 characters so that the indices and the layer after it
                // still fit in the 160-byte text.
                snprintf(text, sizeof text, "%.100s: spatial%d[%d][%d] or range%d[%d][0] is 0 (layer %d)",
                         path.c_str(), c, k, kCentre, c, k, k + 2);
            }
            fault = std::string(text) + ": the centre weight must not be zero";
            return false;
        }
    }
    return true;
}

}  // namespace cnrtune

// Returns 0, or -1 with a message in error. The tuning is filled with pointers into *tables, so
// the tables must stay in place and outlive it; copying them elsewhere does not move those
// pointers.
extern "C" int cnr_tune_parse_tuning(const char *text, size_t length, CnrTuning *tuning, CnrTuneTables *tables,
                                     char *error, size_t error_size)
{
    using namespace cnrtune;
    // Replaces any text from an earlier call, so a success does not leave an old message behind.
    cnrtune::putMessage("", error, error_size);
    if (text == nullptr || tuning == nullptr || tables == nullptr) {
        putMessage("tuning: no text, tuning or tables given", error, error_size);
        return -1;
    }
    // Strings and the document can throw while memory is allocated, and C callers cannot handle an
    // exception, so everything that may throw stays inside the try.
    try {
        const ReadRules rules{"", kMaxDepth, kMaxValues, nullptr, nullptr};
        Json doc;
        Fault fault;
        if (!readDocument(text, length, rules, doc, fault)) {
            const std::string at = "not valid JSON at line " + std::to_string(fault.line) + ", column " +
                                   std::to_string(fault.column) + ": ";
            // Only a syntax fault is given its line and column; other faults from reading the
            // document, such as a broken limit, show their message alone.
            putMessage(fault.syntax ? at + fault.message : fault.message, error, error_size);
            return -1;
        }
        // Read into a local first: the caller's tuning and tables are written only after every
        // check has passed, so a failed call leaves both unchanged.
        TuningValues values;
        std::string message;
        if (!readTuning(doc, "", values, message)) {
            putMessage(message, error, error_size);
            return -1;
        }
        *tables = values.tables;
        // The thresholds are copied by value, unlike the tables below.
        for (int i = 0; i < 4; ++i) {
            tuning->thr0[i] = values.thr[0][i];
            tuning->thr1[i] = values.thr[1][i];
        }
        for (int k = 0; k < 3; ++k) {
            // These must point into the caller's tables, not into `values`, which is gone when the
            // function returns.
            tuning->spatial0[k] = tables->spatial[0][k];
            tuning->spatial1[k] = tables->spatial[1][k];
            tuning->range0[k] = tables->range[0][k];
            tuning->range1[k] = tables->range[1][k];
        }
        return 0;
    } catch (...) {
        putMessage("tuning: out of memory", error, error_size);
        return -1;
    }
}
