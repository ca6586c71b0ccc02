#include "cnr_desk.h"

#include <errno.h>
#include <string.h>

#include <cmath>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>


namespace cnrdesk {

namespace {

using nlohmann::json;

const char *const kFields[] = {"thr0", "thr1", "spatial0", "spatial1", "range0", "range1"};

// Tables sit three levels deep (document, field, table); anything nested
// much deeper is refused while parsing, before a deep value exists.
constexpr int kMaxDepth = 8;
constexpr size_t kQuoteLength = 32;

// A text cut to a few dozen characters for a message.
std::string clipped(const std::string &text)
{
    return text.size() <= kQuoteLength ? text : text.substr(0, kQuoteLength - 3) + "...";
}

// nlohmann's messages start with "[json.exception.parse_error.101] " and may
// quote the token last read, which can be as long as the file; it is cut short.
std::string parseMessage(const std::string &what)
{
    const size_t end = what.find("] ");
    std::string message = (what.rfind("[json.", 0) == 0 && end != std::string::npos) ? what.substr(end + 2) : what;
    const std::string lead = "last read: '";
    const size_t from = message.find(lead);
    if (from != std::string::npos) {
        const size_t start = from + lead.size();
        const size_t close = message.find("'; ", start);
        const size_t stop = close != std::string::npos ? close : message.rfind('\'');
        if (stop != std::string::npos && stop >= start) {
            message = message.substr(0, start) + clipped(message.substr(start, stop - start)) + message.substr(stop);
        }
    }
    return message;
}

std::string indexed(const std::string &field, size_t i)
{
    return field + "[" + std::to_string(i) + "]";
}

// A value as messages quote it: a scalar as written (cut short), an array or
// object by its size, never its whole contents.
std::string shortForm(const json &v)
{
    if (v.is_array()) {
        return "an array of " + std::to_string(v.size()) + " values";
    }
    if (v.is_object()) {
        return "an object of " + std::to_string(v.size()) + " fields";
    }
    return clipped(v.dump());
}

std::string quotedKey(const std::string &key)
{
    return "\"" + clipped(key) + "\"";
}

uint8_t byteValue(const json &v, const std::string &where, const std::string &name)
{
    if (!v.is_number_integer()) {
        inputError(name + ": " + where + " is " + shortForm(v) + ": every value must be an integer from 0 to 255");
    }
    const bool negative = v.is_number_unsigned() ? false : v.get<int64_t>() < 0;
    if (negative || v.get<uint64_t>() > 255) {
        inputError(name + ": " + where + " is " + shortForm(v) + ": out of range 0..255");
    }
    return static_cast<uint8_t>(v.get<uint64_t>());
}

// An array of exactly `count` bytes.
std::vector<uint8_t> byteArray(const json &v, const std::string &where, size_t count, const std::string &name)
{
    const std::string need = std::to_string(count) + " values";
    if (!v.is_array()) {
        inputError(name + ": " + where + " must be an array of " + need + ", not " + shortForm(v));
    }
    if (v.size() != count) {
        inputError(name + ": " + where + " has " + std::to_string(v.size()) + " values; it needs " + need);
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < v.size(); ++i) {
        out.push_back(byteValue(v[i], indexed(where, i), name));
    }
    return out;
}

// The three tables of a table field, for layers 2, 3 and 4.
std::array<std::vector<uint8_t>, 3> tableField(const json &v, const std::string &field, size_t count,
                                               const std::string &name)
{
    if (!v.is_array() || v.size() != 3) {
        inputError(name + ": " + field + " must be an array of 3 tables (layers 2, 3, 4), not " +
                   (v.is_array() ? std::to_string(v.size()) + " tables" : shortForm(v)));
    }
    std::array<std::vector<uint8_t>, 3> tables;
    for (size_t k = 0; k < 3; ++k) {
        tables[k] = byteArray(v[k], indexed(field, k), count, name);
    }
    return tables;
}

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
    bool tooDeep = false;
    // Notes a key given twice at the top level, which the parser would
    // otherwise settle silently, and drops whatever lies too deep.
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json &parsed) {
        if (depth > kMaxDepth) {
            tooDeep = true;
            return false;
        }
        if (depth == 1 && event == json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second &&
            repeated.empty()) {
            repeated = parsed.get<std::string>();
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(text, watch);
    } catch (const json::exception &e) {
        inputError(name + ": not valid JSON: " + parseMessage(e.what()));
    }
    if (tooDeep) {
        inputError(name + ": values are nested more than " + std::to_string(kMaxDepth) + " deep");
    }
    if (!doc.is_object()) {
        inputError(name + ": a tuning must be a JSON object with the fields thr0, thr1, spatial0, spatial1, "
                          "range0, range1");
    }
    if (!repeated.empty()) {
        inputError(name + ": field " + quotedKey(repeated) + " is given twice");
    }
    for (const auto &item : doc.items()) {
        bool known = false;
        for (const char *field : kFields) {
            known = known || item.key() == field;
        }
        if (!known) {
            inputError(name + ": unknown field " + quotedKey(item.key()));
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
        const std::vector<uint8_t> thr = byteArray(doc[thrField], thrField, 4, name);
        std::copy(thr.begin(), thr.end(), t.thr[c].begin());
    }
    for (int c = 0; c < 2; ++c) {
        const std::string field = c == 0 ? "spatial0" : "spatial1";
        t.spatial[c] = tableField(doc[field], field, kSpatialEntries, name);
    }
    for (int c = 0; c < 2; ++c) {
        const std::string field = c == 0 ? "range0" : "range1";
        t.range[c] = tableField(doc[field], field, kRangeEntries, name);
    }
    // The centre's own weight is part of every weight sum of the filter.
    for (int c = 0; c < 2; ++c) {
        for (size_t k = 0; k < 3; ++k) {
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
    return parseTuning(readWhole(path, "cannot read the tuning"), path);
}

void writeTuning(FILE *file, const Tuning &tuning)
{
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
        if (value.at(0).is_array()) {
            text += "[\n";
            for (size_t k = 0; k < value.size(); ++k) {
                text += "    " + value[k].dump() + (k + 1 < value.size() ? ",\n" : "\n");
            }
            text += "  ]";
        } else {
            text += value.dump();
        }
        text += ++field < doc.size() ? ",\n" : "\n";
    }
    text += "}\n";
    fputs(text.c_str(), file);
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
            byLayer.push_back(tuning.thr[c][4 - layer]);
        }
        appendRow(out, byLayer, 0, 4);
    }
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 2; ++c) {
            const std::vector<uint8_t> &s = tuning.spatial[c][k];
            const std::vector<uint8_t> &r = tuning.range[c][k];
            if (c == 1 && s == tuning.spatial[0][k] && r == tuning.range[0][k]) {
                out << "layer " << k + 2 << ", channel 1: the same filter tables as channel 0\n";
                continue;
            }
            size_t last = 0;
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
    if (sigma <= 0) {
        return table;
    }
    const double d0 = 1.5;
    for (int i = 1; i < kRangeEntries; ++i) {
        const double d = 4 * i + 1.5;
        const double falloff = shape == 2 ? (d * d - d0 * d0) / (2 * sigma * sigma)
                                          : (std::pow(d / sigma, shape) - std::pow(d0 / sigma, shape)) / 2;
        long w = std::lround(255 * std::exp(-falloff));
        if (w == 0 && d <= 3 * sigma) {
            w = 1;
        }
        table[i] = static_cast<uint8_t>(w);
    }
    return table;
}

Tuning makeTuning(const TuningParameters &p)
{
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 3; ++k) {
            for (const double sigma : {p.spatialSigma[c][k], p.rangeSigma[c][k]}) {
                if (!std::isfinite(sigma) || sigma < 0) {
                    inputError("a filter sigma of layer " + std::to_string(k + 2) + ", channel " + std::to_string(c) +
                               " is " + std::to_string(sigma) + ": it must be a finite number, 0 or more");
                }
            }
            const double shape = p.rangeShape[c][k];
            if (!(shape >= kMinRangeShape && shape <= kMaxRangeShape)) {
                inputError("the range shape of layer " + std::to_string(k + 2) + ", channel " + std::to_string(c) +
                           " is " + std::to_string(shape) + ": it must lie from 0.5 to 8");
            }
        }
    }
    Tuning t;
    for (int c = 0; c < 2; ++c) {
        for (int layer = 1; layer <= 4; ++layer) {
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
