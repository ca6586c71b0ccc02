// SPDX-License-Identifier: BSD-2-Clause
// Tuning ladders: reading them, and the tuning of a noise level.
//
// A ladder document is read as JSON by the library's reader (json_reader.h),
// which keeps the lists of points and drops what the ladder does not use;
// each point's tuning follows the rules of a tuning document. The first
// fault is named by its path in the document, e.g.
// "points[2].tuning.range0[1][5] is 300: out of range 0..255".
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "cnr_tune.h"
#include "json_reader.h"

namespace cnrtune {

namespace {

constexpr int kCentre = 12;

// A ladder nests a point's tables six containers deep; what it does not use
// may nest deeper, to a point. Its two lists hold about 36,000 values at
// most; a document that would keep many more is refused as it is read.
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxValues = size_t{1} << 17;

// Where a message goes: a caller's buffer of `size` bytes (may be null).
struct Report {
    char *error;
    size_t size;
};

// A message quoting a path (of up to PATH_MAX bytes) and a ladder's message.
__attribute__((format(printf, 2, 3))) void fail(Report &report, const char *format, ...)
{
    char text[4096 + 512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    putMessage(text, report.error, report.size);
}

// What the reader keeps of a ladder document: "points", "coarse_points" when
// the caller reads them (context not null), and of each point its noise,
// tuning and level.
bool keepLadderMember(const void *context, size_t depth, const std::string &key)
{
    if (depth == 1) {
        return key == "points" || (context != nullptr && key == "coarse_points");
    }
    return depth != 3 || key == "noise" || key == "tuning" || key == "level";
}

bool readPoint(const Json &p, const std::string &path, CnrLadderPoint &point, std::string &fault)
{
    if (!p.is_object()) {
        fault = path + ": expected an object";
        return false;
    }
    const auto noise = p.find("noise");
    double v = 0;
    if (noise == p.end()) {
        fault = path + " has no noise";
        return false;
    }
    if (!numberOf(*noise, v)) {
        fault = memberPath(path, "noise") + ": expected a number";
        return false;
    }
    if (v < 0 || v > 1000) {
        fault = memberPath(path, "noise") + " is " + shortForm(*noise) + ": out of range 0..1000";
        return false;
    }
    point.noise = static_cast<float>(v);
    const auto tuning = p.find("tuning");
    if (tuning == p.end()) {
        fault = path + " has no tuning";
        return false;
    }
    const std::string *word = tuning->get_ptr<const std::string *>();
    if (tuning->is_object()) {
        TuningValues values;
        if (!readTuning(*tuning, memberPath(path, "tuning"), values, fault)) {
            return false;
        }
        memcpy(point.thr, values.thr, sizeof point.thr);
        point.tables = values.tables;
    } else if (word != nullptr && *word == "off") {
        point.off = 1;
    } else {
        fault = memberPath(path, "tuning") + " must be \"off\" or a tuning object";
        return false;
    }
    const auto level = p.find("level");
    if (level != p.end()) {
        const std::string *label = level->get_ptr<const std::string *>();
        if (label == nullptr) {
            fault = memberPath(path, "level") + ": expected a string";
            return false;
        }
        if (label->size() >= sizeof point.label) {
            fault = memberPath(path, "level") + " is " + std::to_string(label->size()) + " bytes long: it holds at most " +
                    std::to_string(sizeof point.label - 1);
            return false;
        }
        memcpy(point.label, label->data(), label->size());
    }
    return true;
}

// One list of points, `list` under `key`, into `ladder`.
bool readPoints(const Json &list, const char *key, CnrLadder &ladder, std::string &fault)
{
    if (!list.is_array()) {
        fault = std::string(key) + ": expected an array of points";
        return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        if (i >= CNR_LADDER_MAX_POINTS) {
            fault = std::string(key) + ": more than " + std::to_string(CNR_LADDER_MAX_POINTS) + " points";
            return false;
        }
        memset(&ladder.points[i], 0, sizeof ladder.points[i]);
        ladder.count = static_cast<int>(i + 1);
        if (!readPoint(list[i], elementPath(key, i), ladder.points[i], fault)) {
            return false;
        }
    }
    return true;
}

bool ascending(const char *key, const CnrLadder &ladder, std::string &fault)
{
    for (int i = 1; i < ladder.count; ++i) {
        if (!(ladder.points[i].noise > ladder.points[i - 1].noise)) {
            char text[200];
            snprintf(text, sizeof text,
                     "%s[%d].noise %g is not above %s[%d].noise %g: noise levels must be strictly ascending", key, i,
                     static_cast<double>(ladder.points[i].noise), key, i - 1,
                     static_cast<double>(ladder.points[i - 1].noise));
            fault = text;
            return false;
        }
    }
    return true;
}

// The document: "points" into `fine`; "coarse_points" into `coarse` when it
// is given (dropped otherwise, as every other key).
bool readLadder(const char *text, size_t length, CnrLadder &fine, CnrLadder *coarse, std::string &fault)
{
    const ReadRules rules{"ladder", kMaxDepth, kMaxValues, keepLadderMember, coarse};
    Json doc;
    Fault read;
    if (!readDocument(text, length, rules, doc, read)) {
        fault = read.message;
        return false;
    }
    if (!doc.is_object()) {
        fault = "ladder: expected '{'";
        return false;
    }
    const auto points = doc.find("points"), coarsePoints = doc.find("coarse_points");
    if (points != doc.end() && !readPoints(*points, "points", fine, fault)) {
        return false;
    }
    if (coarsePoints != doc.end() && !readPoints(*coarsePoints, "coarse_points", *coarse, fault)) {
        return false;
    }
    if (fine.count == 0) {
        fault = "ladder: no points";
        return false;
    }
    if (coarsePoints != doc.end() && coarse->count == 0) {
        fault = "ladder: coarse_points is empty";
        return false;
    }
    return ascending("points", fine, fault) && (coarse == nullptr || ascending("coarse_points", *coarse, fault));
}

// Parses a ladder document into `fine` and, when given, `coarse` (counts 0
// on failure); `present` says whether the caller passed a place for it.
int parseDocument(const char *text, size_t length, bool present, CnrLadder *fine, CnrLadder *coarse, char *error,
                  size_t error_size)
{
    Report report{error, error_size};
    putMessage("", error, error_size);
    if (text == nullptr || !present) {
        fail(report, "ladder: no text or no ladder given");
        return -1;
    }
    fine->count = 0;
    if (coarse != nullptr) {
        coarse->count = 0;
    }
    bool ok = false;
    try {
        std::string fault;
        ok = readLadder(text, length, *fine, coarse, fault);
        if (!ok) {
            putMessage(fault, error, error_size);
        }
    } catch (...) {
        putMessage("ladder: out of memory", error, error_size);
    }
    if (!ok) {
        fine->count = 0;
        if (coarse != nullptr) {
            coarse->count = 0;
        }
        return -1;
    }
    return 0;
}

// The largest ladder file read: far above any ladder (the shipped one, with
// its recorded pairs, is under 64 KB), far below what would strain a
// camera process. A longer file, or an endless one (/dev/zero), is refused.
constexpr size_t kMaxLadderBytes = 16u << 20;

// The whole text of the file at path (malloc'd, *text), or false with a
// message in report.
bool readText(Report &report, const char *path, char **text, size_t *length)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        fail(report, "%s: %s", path, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(file);
        fail(report, "%s: is a directory", path);
        return false;
    }
    size_t size = 0, capacity = 0;
    char *buffer = nullptr;
    for (;;) {
        if (size == capacity) {
            if (capacity > kMaxLadderBytes) {
                free(buffer);
                fclose(file);
                fail(report, "%s: too large for a ladder (more than %zu MB)", path, kMaxLadderBytes >> 20);
                return false;
            }
            capacity = capacity ? std::min(capacity * 2, kMaxLadderBytes + 1) : 65536;
            char *grown = static_cast<char *>(realloc(buffer, capacity));
            if (grown == nullptr) {
                free(buffer);
                fclose(file);
                fail(report, "%s: out of memory", path);
                return false;
            }
            buffer = grown;
        }
        const size_t n = fread(buffer + size, 1, capacity - size, file);
        size += n;
        if (n == 0) {
            break;
        }
    }
    const int readError = ferror(file) != 0 ? errno : 0;
    fclose(file);
    if (readError != 0 || size > kMaxLadderBytes) {
        free(buffer);
        if (readError != 0) {
            fail(report, "%s: read error: %s", path, strerror(readError));
        } else {
            fail(report, "%s: too large for a ladder (more than %zu MB)", path, kMaxLadderBytes >> 20);
        }
        return false;
    }
    *text = buffer;
    *length = size;
    return true;
}

// Reads the file at path and parses it with `parse` (cnr_ladder_parse or
// cnr_ladder_set_parse) into `out`; a message names the file.
template <typename Out>
int loadWith(const char *path, Out *out, char *error, size_t error_size,
             int (*parse)(const char *, size_t, Out *, char *, size_t))
{
    Report report{error, error_size};
    if (path == nullptr || out == nullptr) {
        fail(report, "ladder: no path or no ladder given");
        return -1;
    }
    char *text = nullptr;
    size_t size = 0;
    if (!readText(report, path, &text, &size)) {
        return -1;
    }
    char message[256];
    const int rc = parse(text, size, out, message, sizeof message);
    free(text);
    if (rc != 0) {
        fail(report, "%s: %s", path, message);
    }
    return rc;
}

int roundEntry(int a, int b, double t)
{
    return static_cast<int>(floor(a + t * (b - a) + 0.5));
}

// The identity side of an off point: zero thresholds, centre-only spatial
// tables and the other point's range tables.
void neutralLike(const CnrLadderPoint &other, CnrLadderPoint &neutral)
{
    memset(&neutral, 0, sizeof neutral);
    neutral.noise = other.noise;
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 3; ++k) {
            neutral.tables.spatial[c][k][kCentre] = 255;
            memcpy(neutral.tables.range[c][k], other.tables.range[c][k], CNR_TUNE_RANGE_ENTRIES);
        }
    }
}

// Entry by entry from a to b at t (0: a, 1: b), rounded; an off point takes
// part as the identity tuning. Fills *tuning with pointers into *tables.
void blend(const CnrLadderPoint &a, const CnrLadderPoint &b, double t, CnrTuning *tuning, CnrTuneTables *tables);

}  // namespace

}  // namespace cnrtune

extern "C" int cnr_ladder_parse(const char *text, size_t length, CnrLadder *ladder, char *error, size_t error_size)
{
    return cnrtune::parseDocument(text, length, ladder != nullptr, ladder, nullptr, error, error_size);
}

extern "C" int cnr_ladder_load(const char *path, CnrLadder *ladder, char *error, size_t error_size)
{
    return cnrtune::loadWith(path, ladder, error, error_size, cnr_ladder_parse);
}

extern "C" int cnr_ladder_set_load(const char *path, CnrLadderSet *set, char *error, size_t error_size)
{
    return cnrtune::loadWith(path, set, error, error_size, cnr_ladder_set_parse);
}

extern "C" int cnr_ladder_tuning(const CnrLadder *ladder, float noise, CnrTuning *tuning, CnrTuneTables *tables,
                                 CnrLadderChoice *choice)
{
    using namespace cnrtune;
    if (ladder == nullptr || tuning == nullptr || tables == nullptr || ladder->count < 1 ||
        ladder->count > CNR_LADDER_MAX_POINTS || std::isnan(noise)) {
        return -1;
    }
    // A ladder a caller filled in itself: its noise levels must be numbers,
    // strictly ascending, as the reader makes them (a NaN point would
    // interpolate every entry to nothing, centre weights included).
    for (int i = 0; i < ladder->count; ++i) {
        if (!std::isfinite(ladder->points[i].noise) ||
            (i > 0 && !(ladder->points[i].noise > ladder->points[i - 1].noise))) {
            return -1;
        }
    }
    const CnrLadderPoint *points = ladder->points;
    const int last = ladder->count - 1;
    int lower = 0, upper = 0;
    double t = 0;
    if (noise >= points[last].noise) {
        lower = upper = last;
    } else if (noise > points[0].noise) {
        upper = 1;
        while (points[upper].noise <= noise) {
            ++upper;
        }
        lower = upper - 1;
        t = (static_cast<double>(noise) - points[lower].noise) / (static_cast<double>(points[upper].noise) - points[lower].noise);
        if (t <= 0) {
            upper = lower;
            t = 0;
        }
    }
    if (choice != nullptr) {
        choice->lower = lower;
        choice->upper = upper;
        choice->weight = static_cast<float>(t);
    }
    const CnrLadderPoint &a = points[lower], &b = points[upper];
    if ((a.off && (b.off || t == 0)) || (b.off && t == 1)) {
        return CNR_LADDER_OFF;
    }
    blend(a, b, t, tuning, tables);
    return CNR_LADDER_TUNED;
}

namespace cnrtune {

namespace {

void blend(const CnrLadderPoint &a, const CnrLadderPoint &b, double t, CnrTuning *tuning, CnrTuneTables *tables)
{
    CnrLadderPoint neutral;
    const CnrLadderPoint *from = &a, *to = &b;
    if (a.off) {
        neutralLike(b, neutral);
        from = &neutral;
    } else if (b.off) {
        neutralLike(a, neutral);
        to = &neutral;
    }
    for (int c = 0; c < 2; ++c) {
        uint8_t *thr = c == 0 ? tuning->thr0 : tuning->thr1;
        for (int i = 0; i < 4; ++i) {
            thr[i] = static_cast<uint8_t>(roundEntry(from->thr[c][i], to->thr[c][i], t));
        }
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < CNR_TUNE_SPATIAL_ENTRIES; ++i) {
                tables->spatial[c][k][i] = static_cast<uint8_t>(
                    roundEntry(from->tables.spatial[c][k][i], to->tables.spatial[c][k][i], t));
            }
            for (int i = 0; i < CNR_TUNE_RANGE_ENTRIES; ++i) {
                tables->range[c][k][i] =
                    static_cast<uint8_t>(roundEntry(from->tables.range[c][k][i], to->tables.range[c][k][i], t));
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        tuning->spatial0[k] = tables->spatial[0][k];
        tuning->spatial1[k] = tables->spatial[1][k];
        tuning->range0[k] = tables->range[0][k];
        tuning->range1[k] = tables->range[1][k];
    }
}

// A ladder's tuning as a point (off, or its thresholds and tables).
int ladderPoint(const CnrLadder &ladder, float noise, CnrLadderPoint &point, CnrLadderChoice *choice)
{
    CnrTuning t;
    memset(&t, 0, sizeof t);
    memset(&point, 0, sizeof point);
    const int rc = cnr_ladder_tuning(&ladder, noise, &t, &point.tables, choice);
    point.off = rc == CNR_LADDER_OFF;
    if (rc == CNR_LADDER_TUNED) {
        memcpy(point.thr[0], t.thr0, 4);
        memcpy(point.thr[1], t.thr1, 4);
    }
    return rc;
}

}  // namespace

}  // namespace cnrtune

extern "C" int cnr_ladder_set_parse(const char *text, size_t length, CnrLadderSet *set, char *error,
                                    size_t error_size)
{
    return cnrtune::parseDocument(text, length, set != nullptr, set != nullptr ? &set->fine : nullptr,
                                  set != nullptr ? &set->coarse : nullptr, error, error_size);
}

extern "C" float cnr_tune_coarseness(const CnrNoiseProfile *profile)
{
    if (profile == nullptr) {
        return 0.0f;
    }
    double sum = 0;
    for (int c = 0; c < 2; ++c) {
        const double model = profile->model[c], binned = profile->binned[c];
        const double v = model > 0 ? 3.0 * (1.0 - (binned * binned) / (model * model)) : 0.0;
        sum += std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 1.0);
    }
    return static_cast<float>(sum / 2);
}

extern "C" int cnr_ladder_set_tuning(const CnrLadderSet *set, float fine_noise, float coarse_noise, float coarseness,
                                     CnrTuning *tuning, CnrTuneTables *tables, CnrLadderSetChoice *choice)
{
    using namespace cnrtune;
    if (set == nullptr || tuning == nullptr || tables == nullptr || std::isnan(coarseness) || std::isnan(fine_noise) ||
        std::isnan(coarse_noise) || set->fine.count < 1) {
        return -1;
    }
    const bool haveCoarse = set->coarse.count > 0;
    const double w = haveCoarse ? std::clamp(static_cast<double>(coarseness), 0.0, 1.0) : 0.0;
    CnrLadderSetChoice local;
    CnrLadderSetChoice *ch = choice != nullptr ? choice : &local;
    memset(ch, 0, sizeof *ch);
    ch->coarseness = static_cast<float>(w);
    CnrLadderPoint fine, coarse;
    const int rf = ladderPoint(set->fine, fine_noise, fine, &ch->fine);
    if (rf < 0) {
        return -1;
    }
    int rc = CNR_LADDER_OFF;
    if (haveCoarse) {
        rc = ladderPoint(set->coarse, coarse_noise, coarse, &ch->coarse);
        if (rc < 0) {
            return -1;
        }
    }
    if (w == 0 || (w < 1 && fine.off && coarse.off)) {
        if (fine.off) {
            return CNR_LADDER_OFF;
        }
        blend(fine, fine, 0, tuning, tables);
        return CNR_LADDER_TUNED;
    }
    if (w == 1 && coarse.off) {
        return CNR_LADDER_OFF;
    }
    blend(fine, coarse, w, tuning, tables);
    return CNR_LADDER_TUNED;
}
