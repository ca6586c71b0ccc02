/*
 * Turns tunings between JSON text, the in-memory Tuning, the CnrTuning record and a readable
 * description, and builds new ones from sigmas. readTuning loads a file and hands its text to
 * parseTuning, which checks the whole document before it returns a Tuning; writeTuning prints the
 * same six fields, so its output can be parsed again. makeTuning fills a Tuning from parameters
 * through spatialTable and rangeTable. Two index rules hold throughout: table k belongs to layer k
 * + 2, while thresholds are stored from layer 4 down to layer 1.
 */
#include "tuning_file.h"

#include <errno.h>
#include <string.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "failure.h"

namespace cnrtool {

namespace {

using nlohmann::json;

// parseTuning accepts exactly these names, and reports the first missing one in this order.
const char *const kFields[] = {"thr0", "thr1", "spatial0", "spatial1", "range0", "range1"};

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string withoutExceptionTag(const std::string &what)
{
    const size_t end = what.find("] ");
    // rfind with position 0 matches only at the very start, so a message without the tag is
    // returned unchanged.
    return (what.rfind("[json.", 0) == 0 && end != std::string::npos) ? what.substr(end + 2) : what;
}

// Calls can be nested to name a table entry: "range1", then 2, then 0 gives "range1[2][0]".
std::string indexed(const std::string &field, size_t i)
{
    return field + "[" + std::to_string(i) + "]";
}

uint8_t byteValue(const json &v, const std::string &where, const std::string &name)
{
    // The parser holds 5.0 and 1e2 as floating point, so they are refused although their values
    // are whole.
    if (!v.is_number_integer()) {
        inputError(name + ": " + where + " is " + v.dump() + ": every value must be an integer from 0 to 255");
    }
    // nlohmann stores parsed integers of zero or more as unsigned, so only the signed kind can be
    // negative. The sign is tested first because -1 read as uint64_t would become a huge number.
    const bool negative = v.is_number_unsigned() ? false : v.get<int64_t>() < 0;
    if (negative || v.get<uint64_t>() > 255) {
        inputError(name + ": " + where + " is " + v.dump() + ": out of range 0..255");
    }
    return static_cast<uint8_t>(v.get<uint64_t>());
}

// An array of exactly `count` bytes (at least `count` when !exact).
std::vector<uint8_t> byteArray(const json &v, const std::string &where, size_t count, bool exact,
                               const std::string &name)
{
    // Thresholds and spatial tables need the exact count. Range tables may be longer, and their
    // extra values are checked and kept as well.
    const std::string need = (exact ? "" : "at least ") + std::to_string(count) + " values";
    if (!v.is_array()) {
        inputError(name + ": " + where + " must be an array of " + need + ", not " + v.dump());
    }
    if (exact ? v.size() != count : v.size() < count) {
        inputError(name + ": " + where + " has " + std::to_string(v.size()) + " values; it needs " + need);
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < v.size(); ++i) {
        out.push_back(byteValue(v[i], indexed(where, i), name));
    }
    return out;
}

// The three tables of a table field, for layers 2, 3 and 4.
std::array<std::vector<uint8_t>, 3> tableField(const json &v, const std::string &field, size_t count, bool exact,
                                               const std::string &name)
{
    if (!v.is_array() || v.size() != 3) {
        inputError(name + ": " + field + " must be an array of 3 tables (layers 2, 3, 4), not " +
                   (v.is_array() ? std::to_string(v.size()) + " tables" : v.dump()));
    }
    std::array<std::vector<uint8_t>, 3> tables;
    for (size_t k = 0; k < 3; ++k) {
        tables[k] = byteArray(v[k], indexed(field, k), count, exact, name);
    }
    return tables;
}

// Covers the values from `from` up to but not including `to`, each right-aligned in four columns
// so that rows line up.
void appendRow(std::ostringstream &out, const std::vector<uint8_t> &values, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) {
        char cell[8];
        snprintf(cell, sizeof cell, "%4u", static_cast<unsigned>(values[i]));
        out << cell;
    }
    out << "\n";
}

void writeArray(FILE *file, const std::vector<uint8_t> &values)
{
    fputc('[', file);
    for (size_t i = 0; i < values.size(); ++i) {
        fprintf(file, i == 0 ? "%u" : ", %u", static_cast<unsigned>(values[i]));
    }
    fputc(']', file);
}

}  // namespace

// The record's table pointers lead into this Tuning's own vectors, so it can be used only while
// the Tuning lives and its tables are not resized or replaced.
CnrTuning Tuning::record() const
{
    CnrTuning r;
    for (int i = 0; i < 4; ++i) {
        r.thr0[i] = thr[0][i];
        r.thr1[i] = thr[1][i];
    }
    for (int k = 0; k < 3; ++k) {
        r.spatial0[k] = spatial[0][k].data();
        r.spatial1[k] = spatial[1][k].data();
        r.range0[k] = range[0][k].data();
        r.range1[k] = range[1][k].data();
    }
    return r;
}

Tuning parseTuning(const std::string &text, const std::string &name)
{
    std::set<std::string> seen;
    std::string repeated;
    // Notes a key given twice at the top level, which the parser would
    // otherwise settle silently.
    json::parser_callback_t noteRepeats = [&](int depth, json::parse_event_t event, json &parsed) {
        // Keys of the outermost object arrive at depth 1. insert() reports false for a name
        // already seen, and only the first repeat is kept; it is reported after parsing, so a
        // syntax error takes precedence.
        if (depth == 1 && event == json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second &&
            repeated.empty()) {
            repeated = parsed.get<std::string>();
        }
        // Returning false would drop the element from the parsed document.
        return true;
    };
    json doc;
    try {
        doc = json::parse(text, noteRepeats);
    } catch (const json::exception &e) {
        inputError(name + ": not valid JSON: " + withoutExceptionTag(e.what()));
    }
    if (!doc.is_object()) {
        inputError(name + ": a tuning must be a JSON object with the fields thr0, thr1, spatial0, spatial1, "
                          "range0, range1");
    }
    if (!repeated.empty()) {
        inputError(name + ": field \"" + repeated + "\" is given twice");
    }
    // Unknown names are looked for before missing ones, so a misspelt "thr_0" is reported as
    // itself and not as a missing "thr0".
    for (const auto &item : doc.items()) {
        bool known = false;
        for (const char *field : kFields) {
            known = known || item.key() == field;
        }
        if (!known) {
            inputError(name + ": unknown field \"" + item.key() + "\"");
        }
    }
    for (const char *field : kFields) {
        if (!doc.contains(field)) {
            inputError(name + ": field \"" + field + "\" is missing");
        }
    }
    Tuning t;
    for (int c = 0; c < 2; ++c) {
        const std::string thrField = c == 0 ? "thr0" : "thr1";
        const std::vector<uint8_t> thr = byteArray(doc[thrField], thrField, 4, true, name);
        std::copy(thr.begin(), thr.end(), t.thr[c].begin());
    }
    for (int c = 0; c < 2; ++c) {
        const std::string field = c == 0 ? "spatial0" : "spatial1";
        t.spatial[c] = tableField(doc[field], field, kSpatialEntries, true, name);
    }
    for (int c = 0; c < 2; ++c) {
        const std::string field = c == 0 ? "range0" : "range1";
        t.range[c] = tableField(doc[field], field, kRangeEntries, false, name);
    }
    // The centre's own weight is part of every weight sum of the filter.
    for (int c = 0; c < 2; ++c) {
        for (size_t k = 0; k < 3; ++k) {
            // Range entry 0 is the weight for no difference, which is what the centre has against
            // itself. With that product at 0, a sum whose other weights are also 0 would be 0.
            if (t.range[c][k][0] == 0 || t.spatial[c][k][kSpatialCentre] == 0) {
                const std::string r = indexed(indexed("range" + std::to_string(c), k), 0);
                const std::string s = indexed(indexed("spatial" + std::to_string(c), k), kSpatialCentre);
                inputError(name + ": " + r + " * " + s + " is 0 (layer " + std::to_string(k + 2) + ", channel " +
                           std::to_string(c) + "): the centre weight must not be zero");
            }
        }
    }
    return t;
}

Tuning readTuning(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        inputError(path + ": cannot read the tuning: " + strerror(errno));
    }
    std::ostringstream text;
    // An empty file leaves the text empty, and parseTuning then refuses it as invalid JSON.
    text << in.rdbuf();
    if (in.bad()) {
        inputError(path + ": cannot read the tuning: " + strerror(errno));
    }
    return parseTuning(text.str(), path);
}

// Write errors are not checked here; they stay in the stream's error flag, which Output::commit()
// tests for its own file.
void writeTuning(FILE *file, const Tuning &tuning)
{
    fprintf(file, "{\n");
    for (int c = 0; c < 2; ++c) {
        fprintf(file, "  \"thr%d\": ", c);
        writeArray(file, std::vector<uint8_t>(tuning.thr[c].begin(), tuning.thr[c].end()));
        fprintf(file, ",\n");
    }
    const char *names[] = {"spatial", "range"};
    for (int f = 0; f < 2; ++f) {
        for (int c = 0; c < 2; ++c) {
            const auto &tables = f == 0 ? tuning.spatial[c] : tuning.range[c];
            fprintf(file, "  \"%s%d\": [\n", names[f], c);
            for (int k = 0; k < 3; ++k) {
                fprintf(file, "    ");
                writeArray(file, tables[k]);
                fprintf(file, k < 2 ? ",\n" : "\n");
            }
            // JSON allows no comma after the last field, which is range1.
            fprintf(file, (f == 1 && c == 1) ? "  ]\n" : "  ],\n");
        }
    }
    fprintf(file, "}\n");
}

std::string describeTuning(const Tuning &tuning)
{
    std::ostringstream out;
    out << "detail thresholds (coefficients of smaller magnitude are cleared):\n";
    out << "  layer         1   2   3   4\n";
    for (int c = 0; c < 2; ++c) {
        out << "  channel " << c << "  ";
        std::vector<uint8_t> byLayer;
        for (int layer = 1; layer <= 4; ++layer) {
            // Layer 1 sits at index 3 and layer 4 at index 0, so this puts the row in the order of
            // its heading.
            byLayer.push_back(tuning.thr[c][4 - layer]);
        }
        appendRow(out, byLayer, 0, 4);
    }
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 2; ++c) {
            const std::vector<uint8_t> &s = tuning.spatial[c][k];
            const std::vector<uint8_t> &r = tuning.range[c][k];
            // Both tables must match for the short form; if only one differs, channel 1 is printed
            // in full.
            if (c == 1 && s == tuning.spatial[0][k] && r == tuning.range[0][k]) {
                out << "layer " << k + 2 << ", channel 1: the same filter tables as channel 0\n";
                continue;
            }
            size_t last = 0;
            // Finds the last non-zero entry, whatever zeros lie before it. Entry i covers
            // differences 4i to 4i + 3, so a last entry of 10 is shown as 43.
            for (size_t i = 0; i < kRangeEntries; ++i) {
                last = r[i] != 0 ? i : last;
            }
            out << "layer " << k + 2 << ", channel " << c << ": low-band filter\n";
            out << "  spatial weights (5x5, centre " << static_cast<unsigned>(s[kSpatialCentre]) << "):\n";
            for (int row = 0; row < 5; ++row) {
                out << "    ";
                appendRow(out, s, 5 * row, 5 * row + 5);
            }
            out << "  range weights by |difference| / 4 (non-zero up to |difference| " << 4 * last + 3 << "):\n";
            for (size_t row = 0; row < kRangeEntries; row += 16) {
                char head[24];
                // Sixteen entries of four differences each make a row of 64: the row from entry 16
                // is headed 64-127.
                snprintf(head, sizeof head, "    %3zu-%3zu:", 4 * row, 4 * row + 63);
                out << head;
                appendRow(out, r, row, row + 16);
            }
        }
    }
    return out.str();
}

// A 5x5 Gaussian stored row by row, scaled so that the centre is 255. With sigma 1 the direct
// neighbours get 155 and the corners 5.
std::vector<uint8_t> spatialTable(double sigma)
{
    std::vector<uint8_t> table(kSpatialEntries, 0);
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const double d2 = dx * dx + dy * dy;
            // The centre is settled before sigma is used, so a sigma of 0 or less divides by
            // nothing and leaves only the centre weight.
            const double w = d2 == 0 ? 1.0 : (sigma > 0 ? std::exp(-d2 / (2 * sigma * sigma)) : 0.0);
            table[5 * (dy + 2) + dx + 2] = static_cast<uint8_t>(std::lround(255 * w));
        }
    }
    return table;
}

// Each entry stands for four neighbouring differences and is computed at their mean, 4i + 1.5. The
// falloff is measured from entry 0's mean, 1.5, so the curve starts at exactly 255. The shape must
// be positive, which keeps the falloff from going below 0 and the weight within a byte.
std::vector<uint8_t> rangeTable(double sigma, double shape)
{
    std::vector<uint8_t> table(kRangeEntries, 0);
    table[0] = 255;
    // No spread at all: only differences below 4 keep a weight.
    if (sigma <= 0) {
        return table;
    }
    const double d0 = 1.5;
    for (int i = 1; i < kRangeEntries; ++i) {
        const double d = 4 * i + 1.5;
        // Shape 2 is the Gaussian, and the general formula gives the same curve there. With sigma
        // 10, entry 5 has d = 21.5 and falloff 460 / 200 = 2.3, so its weight is 26.
        const double falloff = shape == 2 ? (d * d - d0 * d0) / (2 * sigma * sigma)
                                          : (std::pow(d / sigma, shape) - std::pow(d0 / sigma, shape)) / 2;
        long w = std::lround(255 * std::exp(-falloff));
        // Keeps every difference within 3 sigma in the filter. It matters for steep shapes: with
        // shape 4, at 2 sigma, 255 * exp(-8) is about 0.09 and would round to 0.
        if (w == 0 && d <= 3 * sigma) {
            w = 1;
        }
        table[i] = static_cast<uint8_t>(w);
    }
    return table;
}

// Both table builders put 255 at the centre, so the result meets parseTuning's rule on centre
// weights.
Tuning makeTuning(const TuningParameters &p)
{
    Tuning t;
    for (int c = 0; c < 2; ++c) {
        for (int layer = 1; layer <= 4; ++layer) {
            // The parameters list layer 1 first and the Tuning stores it last. The cast keeps only
            // the low byte, so thresholds must already lie in 0..255.
            t.thr[c][4 - layer] = static_cast<uint8_t>(p.threshold[c][layer - 1]);
        }
        for (int k = 0; k < 3; ++k) {
            t.spatial[c][k] = spatialTable(p.spatialSigma[c][k]);
            t.range[c][k] = rangeTable(p.rangeSigma[c][k], p.rangeShape[c][k]);
        }
    }
    return t;
}

}  // namespace cnrtool
