// SPDX-License-Identifier: BSD-2-Clause
#include "cnr_desk.h"

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cnr_tune.h"

namespace cnrdesk {

namespace {

// Converts tunings between JSON text, the owning Tuning, the library's CnrTuning with its bare
// table pointers, and FlatTuning, which holds its tables inline. parseTuning() builds a Tuning
// from text and makeTuning() computes one from sigmas, shapes and thresholds; tuningText() writes
// it back as JSON, and describeTuning() prints it for people. Throughout, the first index is the
// channel, k = 0 to 2 means layers 2 to 4, and stored thresholds run from layer 4 down to layer 1.
void appendRow(std::ostringstream &out, const std::vector<uint8_t> &values, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) {
        char cell[8];
        snprintf(cell, sizeof cell, "%4u", static_cast<unsigned>(values[i]));
        out << cell;
    }
    out << "\n";
}

}  // namespace

// Thresholds are copied, but the tables are borrowed: the record is valid only while this Tuning
// lives and its vectors are neither resized nor replaced.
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

// A deep copy, independent of the storage behind t. Each table pointer in t must lead to a full
// kSpatialEntries or kRangeEntries bytes.
FlatTuning flatTuning(const CnrTuning &t)
{
    FlatTuning f;
    std::copy(t.thr0, t.thr0 + 4, f.thr[0]);
    std::copy(t.thr1, t.thr1 + 4, f.thr[1]);
    for (int k = 0; k < 3; ++k) {
        std::copy(t.spatial0[k], t.spatial0[k] + kSpatialEntries, f.tables.spatial[0][k]);
        std::copy(t.spatial1[k], t.spatial1[k] + kSpatialEntries, f.tables.spatial[1][k]);
        std::copy(t.range0[k], t.range0[k] + kRangeEntries, f.tables.range[0][k]);
        std::copy(t.range1[k], t.range1[k] + kRangeEntries, f.tables.range[1][k]);
    }
    return f;
}

// The reverse of flatTuning() without copying the tables: the pointers lead into f, which must
// outlive the record. Later changes to f's tables show through it; changes to its thresholds do
// not.
CnrTuning recordOf(const FlatTuning &f)
{
    CnrTuning t;
    std::copy(f.thr[0], f.thr[0] + 4, t.thr0);
    std::copy(f.thr[1], f.thr[1] + 4, t.thr1);
    for (int k = 0; k < 3; ++k) {
        t.spatial0[k] = f.tables.spatial[0][k];
        t.spatial1[k] = f.tables.spatial[1][k];
        t.range0[k] = f.tables.range[0][k];
        t.range1[k] = f.tables.range[1][k];
    }
    return t;
}

// The rules of a tuning document are libcnrtune's, for tuning files and a
// ladder's tunings alike (cnr_tune_parse_tuning).
Tuning parseTuning(const std::string &text, const std::string &name)
{
    CnrTuning record;
    CnrTuneTables tables;
    char error[512];
    if (cnr_tune_parse_tuning(text.data(), text.size(), &record, &tables, error, sizeof error) != 0) {
        inputError(name + ": " + error);
    }
    // Thresholds are taken from the record and the weights from the tables, all copied, so the
    // result keeps no pointer to these locals.
    Tuning t;
    for (int i = 0; i < 4; ++i) {
        t.thr[0][i] = record.thr0[i];
        t.thr[1][i] = record.thr1[i];
    }
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 3; ++k) {
            t.spatial[c][k].assign(tables.spatial[c][k], tables.spatial[c][k] + kSpatialEntries);
            t.range[c][k].assign(tables.range[c][k], tables.range[c][k] + kRangeEntries);
        }
    }
    return t;
}

Tuning readTuning(const std::string &path)
{
    // The path doubles as the name that parse errors start with.
    return parseTuning(readWhole(path, "cannot read the tuning"), path);
}

std::string tuningText(const Tuning &tuning)
{
    // The ordered variant keeps the fields as inserted: thresholds, spatial, range. Plain
    // nlohmann::json would sort the keys by name.
    nlohmann::ordered_json doc;
    for (int c = 0; c < 2; ++c) {
        doc["thr" + std::to_string(c)] = tuning.thr[c];
    }
    for (int c = 0; c < 2; ++c) {
        doc["spatial" + std::to_string(c)] = tuning.spatial[c];
    }
    for (int c = 0; c < 2; ++c) {
        doc["range" + std::to_string(c)] = tuning.range[c];
    }
    // nlohmann writes every value; the layout keeps one table a line, where
    // an indented dump would give every number a line of its own.
    std::string text = "{\n";
    size_t field = 0;
    for (const auto &item : doc.items()) {
        const nlohmann::ordered_json &value = item.value();
        text += "  " + nlohmann::ordered_json(item.key()).dump() + ": ";
        // Thresholds are one flat array, while the filter fields are arrays of tables; the first
        // element tells them apart.
        if (value.at(0).is_array()) {
            text += "[\n";
            for (size_t k = 0; k < value.size(); ++k) {
                text += "    " + value[k].dump() + (k + 1 < value.size() ? ",\n" : "\n");
            }
            text += "  ]";
        } else {
            text += value.dump();
        }
        // JSON allows no trailing comma, so the count of fields written so far decides whether one
        // follows.
        text += ++field < doc.size() ? ",\n" : "\n";
    }
    text += "}\n";
    return text;
}

void writeTuning(FILE *file, const Tuning &tuning)
{
    fputs(tuningText(tuning).c_str(), file);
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
            // Turns the stored order round for printing: layer 1 is read from index 3, layer 4
            // from index 0.
            byLayer.push_back(tuning.thr[c][4 - layer]);
        }
        appendRow(out, byLayer, 0, 4);
    }
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 2; ++c) {
            const std::vector<uint8_t> &s = tuning.spatial[c][k];
            const std::vector<uint8_t> &r = tuning.range[c][k];
            // Only channel 1 can be folded into channel 0, and only if both of its tables match.
            if (c == 1 && s == tuning.spatial[0][k] && r == tuning.range[0][k]) {
                out << "layer " << k + 2 << ", channel 1: the same filter tables as channel 0\n";
                continue;
            }
            size_t last = 0;
            for (size_t i = 0; i < kRangeEntries; ++i) {
                // Ends as the index of the last non-zero weight, or 0 if there is none.
                last = r[i] != 0 ? i : last;
            }
            out << "layer " << k + 2 << ", channel " << c << ": low-band filter\n";
            out << "  spatial weights (5x5, centre " << static_cast<unsigned>(s[kSpatialCentre]) << "):\n";
            for (int row = 0; row < 5; ++row) {
                out << "    ";
                appendRow(out, s, 5 * row, 5 * row + 5);
            }
            // Entry i covers differences 4i to 4i + 3, so a last index of 10 prints 43.
            out << "  range weights by |difference| / 4 (non-zero up to |difference| " << 4 * last + 3 << "):\n";
            for (size_t row = 0; row < kRangeEntries; row += 16) {
                char head[24];
                // Sixteen entries of four levels make a line: the one starting at entry 16 is
                // headed 64-127.
                snprintf(head, sizeof head, "    %3zu-%3zu:", 4 * row, 4 * row + 63);
                out << head;
                appendRow(out, r, row, row + 16);
            }
        }
    }
    return out.str();
}

std::vector<uint8_t> spatialTable(double sigma)
{
    std::vector<uint8_t> table(kSpatialEntries, 0);
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const double d2 = dx * dx + dy * dy;
            // The centre is handled apart, so it is 255 even for sigma 0, where the other weights
            // are 0 and no division by sigma takes place. For sigma 1 a direct neighbour gets 255
            // * exp(-0.5), rounded to 155.
            const double w = d2 == 0 ? 1.0 : (sigma > 0 ? std::exp(-d2 / (2 * sigma * sigma)) : 0.0);
            table[5 * (dy + 2) + dx + 2] = static_cast<uint8_t>(std::lround(255 * w));
        }
    }
    return table;
}

std::vector<uint8_t> rangeTable(double sigma, double shape)
{
    std::vector<uint8_t> table(kRangeEntries, 0);
    table[0] = 255;
    // With sigma 0 only entry 0 keeps a weight, so just differences of 0 to 3 count.
    if (sigma <= 0) {
        return table;
    }
    const double d0 = 1.5;
    for (int i = 1; i < kRangeEntries; ++i) {
        // The middle of the four differences that entry i covers: 20 to 23 for i = 5 gives 21.5.
        // Entry 0 has its middle at d0.
        const double d = 4 * i + 1.5;
        // Subtracting the term for d0 scales the curve so that entry 0 is exactly 255. Both
        // branches are the same formula, the first without pow(). With sigma 10 and shape 2, entry
        // 5 gets (462.25 - 2.25) / 200 = 2.3, a weight of 26.
        const double falloff = shape == 2 ? (d * d - d0 * d0) / (2 * sigma * sigma)
                                          : (std::pow(d / sigma, shape) - std::pow(d0 / sigma, shape)) / 2;
        long w = std::lround(255 * std::exp(-falloff));
        // Keeps differences within three sigmas from rounding to zero. For shape 2 the weight
        // there is still about 3, so this matters for steeper shapes such as 4.
        if (w == 0 && d <= 3 * sigma) {
            w = 1;
        }
        table[i] = static_cast<uint8_t>(w);
    }
    return table;
}

Tuning makeTuning(const TuningParameters &p)
{
    // All parameters are checked before any table is built; the messages give the layer as k + 2.
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 3; ++k) {
            for (const double sigma : {p.spatialSigma[c][k], p.rangeSigma[c][k]}) {
                if (!std::isfinite(sigma) || sigma < 0) {
                    inputError("a filter sigma of layer " + std::to_string(k + 2) + ", channel " + std::to_string(c) +
                               " is " + std::to_string(sigma) + ": it must be a finite number, 0 or more");
                }
            }
            const double shape = p.rangeShape[c][k];
            // Written as a negated range test so that NaN, which fails every comparison, is
            // rejected too.
            if (!(shape >= kMinRangeShape && shape <= kMaxRangeShape)) {
                inputError("the range shape of layer " + std::to_string(k + 2) + ", channel " + std::to_string(c) +
                           " is " + std::to_string(shape) + ": it must lie from 0.5 to 8");
            }
        }
    }
    Tuning t;
    for (int c = 0; c < 2; ++c) {
        for (int layer = 1; layer <= 4; ++layer) {
            // Parameters list thresholds from layer 1 up, and the tuning stores them from layer 4
            // down: layer 1 moves from index 0 to index 3.
            t.thr[c][4 - layer] = static_cast<uint8_t>(p.threshold[c][layer - 1]);
        }
        for (int k = 0; k < 3; ++k) {
            t.spatial[c][k] = spatialTable(p.spatialSigma[c][k]);
            t.range[c][k] = rangeTable(p.rangeSigma[c][k], p.rangeShape[c][k]);
        }
    }
    return t;
}

}  // namespace cnrdesk
