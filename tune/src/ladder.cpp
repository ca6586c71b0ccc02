// Tuning ladders: reading them, and the tuning of a noise level.
//
// The reader is a small recursive-descent JSON parser that fills the ladder
// as it goes (no document tree, no allocation beyond the file's text), and
// names the first fault by its path in the document, e.g.
// "points[2].tuning.range0[1][5] is 300: out of range 0..255".
#include <ctype.h>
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

namespace cnrtune {

namespace {

constexpr int kMaxDepth = 64;
constexpr int kCentre = 12;
constexpr size_t kPathBytes = 160;

struct Parser {
    const char *p;
    const char *end;
    char *error;
    size_t errorSize;
    bool failed = false;
};

__attribute__((format(printf, 2, 3))) bool fail(Parser &in, const char *format, ...)
{
    if (!in.failed && in.error != nullptr && in.errorSize > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(in.error, in.errorSize, format, args);
        va_end(args);
        // The message quotes the document: its control characters would
        // break the one line.
        for (char *c = in.error; *c != '\0'; ++c) {
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) {
                *c = '?';
            }
        }
    }
    in.failed = true;
    return false;
}

// A path in the document for messages, such as "points[2].tuning.thr0[1]"
// (cut short if it were longer than the buffer).
__attribute__((format(printf, 2, 3))) void pathOf(char (&out)[kPathBytes], const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(out, sizeof out, format, args);
    va_end(args);
}

void skipSpace(Parser &in)
{
    while (in.p < in.end && (*in.p == ' ' || *in.p == '\t' || *in.p == '\n' || *in.p == '\r')) {
        ++in.p;
    }
}

// Peeks at the next significant character; 0 at the end.
char peek(Parser &in)
{
    skipSpace(in);
    return in.p < in.end ? *in.p : 0;
}

bool expect(Parser &in, char c, const char *where)
{
    if (peek(in) != c) {
        return fail(in, "%s: expected '%c'%s", where, c, in.p < in.end ? "" : " before the end of the text");
    }
    ++in.p;
    return true;
}

// A string into out (at most cap - 1 bytes kept, always terminated); escapes
// are decoded, \u escapes outside ASCII become '?'. With `whole`, a string
// longer than cap - 1 bytes is refused rather than cut.
bool parseString(Parser &in, char *out, size_t cap, const char *where, bool whole = false)
{
    if (!expect(in, '"', where)) {
        return false;
    }
    size_t n = 0;
    while (in.p < in.end && *in.p != '"') {
        char c = *in.p++;
        if (static_cast<unsigned char>(c) < 0x20) {
            return fail(in, "%s: a control character inside a string", where);
        }
        if (c == '\\') {
            if (in.p >= in.end) {
                break;
            }
            const char e = *in.p++;
            switch (e) {
            case '"': case '\\': case '/': c = e; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u': {
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    if (in.p >= in.end || !isxdigit(static_cast<unsigned char>(*in.p))) {
                        return fail(in, "%s: a bad \\u escape", where);
                    }
                    const char h = *in.p++;
                    v = v * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                c = v < 0x80 ? static_cast<char>(v) : '?';
                break;
            }
            default: return fail(in, "%s: a bad escape '\\%c'", where, e);
            }
        }
        if (n + 1 < cap) {
            out[n] = c;
        }
        ++n;
    }
    if (cap > 0) {
        out[n < cap ? n : cap - 1] = 0;
    }
    if (in.p >= in.end) {
        return fail(in, "%s: a string runs to the end of the text", where);
    }
    ++in.p;
    if (whole && n + 1 > cap) {
        return fail(in, "%s is %zu bytes long: it holds at most %zu", where, n, cap > 0 ? cap - 1 : 0);
    }
    return true;
}

bool isNumberStart(char c)
{
    return c == '-' || c == '+' || (c >= '0' && c <= '9');
}

// Whether text[0..n) is a number as JSON writes one:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? (no '+' sign, no leading zero).
bool jsonNumber(const char *text, size_t n)
{
    size_t i = 0;
    const auto digits = [&]() {
        const size_t from = i;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i - from;
    };
    if (i < n && text[i] == '-') {
        ++i;
    }
    if (i < n && text[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < n && text[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == n;
}

bool parseNumber(Parser &in, double *value, const char *where)
{
    skipSpace(in);
    const char *start = in.p;
    bool digits = false;
    while (in.p < in.end && ((*in.p >= '0' && *in.p <= '9') || *in.p == '.' || *in.p == 'e' || *in.p == 'E' ||
                             *in.p == '+' || *in.p == '-')) {
        digits = digits || (*in.p >= '0' && *in.p <= '9');
        ++in.p;
    }
    char text[64];
    const size_t n = static_cast<size_t>(in.p - start);
    if (!digits) {
        return fail(in, "%s: expected a number", where);
    }
    if (n >= sizeof text) {
        return fail(in, "%s: a number of %zu characters is too long", where, n);
    }
    memcpy(text, start, n);
    text[n] = 0;
    if (!jsonNumber(text, n)) {
        return fail(in, "%s: '%s' is not a number as JSON writes one%s", where, text,
                    text[0] == '+' ? " (no '+' sign)"
                    : (text[text[0] == '-'] == '0' && n > static_cast<size_t>(text[0] == '-') + 1 &&
                       text[(text[0] == '-') + 1] >= '0' && text[(text[0] == '-') + 1] <= '9')
                        ? " (no leading zero)"
                        : "");
    }
    char *stop = nullptr;
    *value = strtod(text, &stop);
    if (stop != text + n || !std::isfinite(*value)) {
        return fail(in, "%s: '%s' is not a number", where, text);
    }
    return true;
}

bool skipValue(Parser &in, const char *where, int depth);

// The keys of one object so far, as spans of the document's text, so that a
// key given twice is refused as a JSON reader that keeps objects would; the
// first kMaxKeys keys of an object are compared (ladder objects hold a few).
constexpr int kMaxKeys = 32;
struct Keys {
    const char *at[kMaxKeys];
    size_t length[kMaxKeys];
    int count = 0;
};

// Parses a key (a string) into key[cap] and refuses one that the object
// already has.
bool parseKey(Parser &in, Keys &keys, char *key, size_t cap, const char *where)
{
    skipSpace(in);
    const char *from = in.p + 1;
    if (!parseString(in, key, cap, where)) {
        return false;
    }
    const size_t length = static_cast<size_t>(in.p - 1 - from);
    for (int i = 0; i < keys.count; ++i) {
        if (keys.length[i] == length && memcmp(keys.at[i], from, length) == 0) {
            const int shown = static_cast<int>(length < 40 ? length : 40);
            return fail(in, "%s.%.*s is given twice", where, shown, from);
        }
    }
    if (keys.count < kMaxKeys) {
        keys.at[keys.count] = from;
        keys.length[keys.count] = length;
        ++keys.count;
    }
    return true;
}

bool skipContainer(Parser &in, const char *where, int depth, char close)
{
    ++in.p;
    if (peek(in) == close) {
        ++in.p;
        return true;
    }
    Keys keys;
    for (;;) {
        if (close == '}') {
            char key[8];
            if (!parseKey(in, keys, key, sizeof key, where) || !expect(in, ':', where)) {
                return false;
            }
        }
        if (!skipValue(in, where, depth + 1)) {
            return false;
        }
        const char c = peek(in);
        if (c == ',') {
            ++in.p;
            continue;
        }
        return expect(in, close, where);
    }
}

bool skipValue(Parser &in, const char *where, int depth)
{
    if (depth > kMaxDepth) {
        return fail(in, "%s: nested too deeply", where);
    }
    const char c = peek(in);
    if (c == '{' || c == '[') {
        return skipContainer(in, where, depth, c == '{' ? '}' : ']');
    }
    if (c == '"') {
        char scratch[4];
        return parseString(in, scratch, sizeof scratch, where);
    }
    if (isNumberStart(c)) {
        double v;
        return parseNumber(in, &v, where);
    }
    static const char *const kWords[] = {"true", "false", "null"};
    for (const char *word : kWords) {
        const size_t n = strlen(word);
        if (static_cast<size_t>(in.end - in.p) >= n && memcmp(in.p, word, n) == 0) {
            in.p += n;
            return true;
        }
    }
    return fail(in, "%s: expected a value", where);
}

// Calls item(index) for each element of an array; item parses the element.
template <typename Item>
bool parseArray(Parser &in, const char *where, Item item)
{
    if (!expect(in, '[', where)) {
        return false;
    }
    if (peek(in) == ']') {
        ++in.p;
        return true;
    }
    for (int i = 0;; ++i) {
        if (!item(i)) {
            return false;
        }
        if (peek(in) == ',') {
            ++in.p;
            continue;
        }
        return expect(in, ']', where);
    }
}

// Calls member(key) for each member of an object; member parses the value.
template <typename Member>
bool parseObject(Parser &in, const char *where, Member member)
{
    if (!expect(in, '{', where)) {
        return false;
    }
    if (peek(in) == '}') {
        ++in.p;
        return true;
    }
    Keys keys;
    for (;;) {
        char key[32];
        if (!parseKey(in, keys, key, sizeof key, where) || !expect(in, ':', where) || !member(key)) {
            return false;
        }
        if (peek(in) == ',') {
            ++in.p;
            continue;
        }
        return expect(in, '}', where);
    }
}

// An integer 0..255.
bool parseByte(Parser &in, uint8_t *out, const char *where)
{
    double v;
    if (!parseNumber(in, &v, where)) {
        return false;
    }
    if (v != floor(v)) {
        return fail(in, "%s is %g: every value must be an integer from 0 to 255", where, v);
    }
    if (v < 0 || v > 255) {
        return fail(in, "%s is %g: out of range 0..255", where, v);
    }
    *out = static_cast<uint8_t>(v);
    return true;
}

// An array of exactly `need` bytes.
bool parseBytes(Parser &in, uint8_t *out, int need, const char *where)
{
    int count = 0;
    char path[kPathBytes];
    const bool ok = parseArray(in, where, [&](int i) {
        pathOf(path, "%s[%d]", where, i);
        uint8_t v = 0;
        if (!parseByte(in, &v, path)) {
            return false;
        }
        if (i >= need) {
            return fail(in, "%s has more than %d values; it needs %d", where, need, need);
        }
        out[i] = v;
        count = i + 1;
        return true;
    });
    if (!ok) {
        return false;
    }
    if (count != need) {
        return fail(in, "%s has %d values; it needs %d", where, count, need);
    }
    return true;
}

// Three tables, for layers 2, 3 and 4.
bool parseTables(Parser &in, uint8_t *base, size_t stride, int need, const char *where)
{
    int count = 0;
    char path[kPathBytes];
    const bool ok = parseArray(in, where, [&](int i) {
        pathOf(path, "%s[%d]", where, i);
        if (i >= 3) {
            return fail(in, "%s must be an array of 3 tables (layers 2, 3, 4)", where);
        }
        count = i + 1;
        return parseBytes(in, base + stride * i, need, path);
    });
    if (ok && count != 3) {
        return fail(in, "%s must be an array of 3 tables (layers 2, 3, 4), not %d", where, count);
    }
    return ok;
}

bool parseTuning(Parser &in, CnrLadderPoint &point, const char *where)
{
    const char *const fields[] = {"thr0", "thr1", "spatial0", "spatial1", "range0", "range1"};
    bool seen[6] = {};
    char path[kPathBytes];
    const bool ok = parseObject(in, where, [&](const char *key) {
        for (int f = 0; f < 6; ++f) {
            if (strcmp(key, fields[f]) != 0) {
                continue;
            }
            pathOf(path, "%s.%s", where, key);
            if (seen[f]) {
                return fail(in, "%s is given twice", path);
            }
            seen[f] = true;
            const int c = f % 2;
            if (f < 2) {
                return parseBytes(in, point.thr[c], 4, path);
            }
            if (f < 4) {
                return parseTables(in, &point.tables.spatial[c][0][0], CNR_TUNE_SPATIAL_ENTRIES,
                                   CNR_TUNE_SPATIAL_ENTRIES, path);
            }
            return parseTables(in, &point.tables.range[c][0][0], CNR_TUNE_RANGE_ENTRIES, CNR_TUNE_RANGE_ENTRIES, path);
        }
        pathOf(path, "%s.%s", where, key);
        return fail(in, "%s: unknown field (a tuning has thr0, thr1, spatial0, spatial1, range0, range1)", path);
    });
    if (!ok) {
        return false;
    }
    for (int f = 0; f < 6; ++f) {
        if (!seen[f]) {
            return fail(in, "%s has no %s", where, fields[f]);
        }
    }
    // The centre's own weight is part of every weight sum of the filter.
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 3; ++k) {
            if (point.tables.spatial[c][k][kCentre] == 0 || point.tables.range[c][k][0] == 0) {
                return fail(in, "%s: spatial%d[%d][12] or range%d[%d][0] is 0 (layer %d): the centre weight must not be "
                                "zero", where, c, k, c, k, k + 2);
            }
        }
    }
    return true;
}

bool parsePoint(Parser &in, CnrLadderPoint &point, const char *where)
{
    bool haveNoise = false, haveTuning = false;
    char path[kPathBytes];
    const bool ok = parseObject(in, where, [&](const char *key) {
        pathOf(path, "%s.%s", where, key);
        if (strcmp(key, "noise") == 0) {
            double v;
            if (!parseNumber(in, &v, path)) {
                return false;
            }
            if (v < 0 || v > 1000) {
                return fail(in, "%s is %g: out of range 0..1000", path, v);
            }
            point.noise = static_cast<float>(v);
            haveNoise = true;
            return true;
        }
        if (strcmp(key, "tuning") == 0) {
            haveTuning = true;
            if (peek(in) == '"') {
                char word[8];
                if (!parseString(in, word, sizeof word, path)) {
                    return false;
                }
                if (strcmp(word, "off") != 0) {
                    return fail(in, "%s must be \"off\" or a tuning object", path);
                }
                point.off = 1;
                return true;
            }
            point.off = 0;
            return parseTuning(in, point, path);
        }
        if (strcmp(key, "level") == 0) {
            return parseString(in, point.label, sizeof point.label, path, true);
        }
        return skipValue(in, path, 2);
    });
    if (!ok) {
        return false;
    }
    if (!haveNoise || !haveTuning) {
        return fail(in, "%s has no %s", where, haveNoise ? "tuning" : "noise");
    }
    return true;
}

// One list of points, under `key`, into `ladder`.
bool parsePoints(Parser &in, const char *key, CnrLadder &ladder)
{
    char path[kPathBytes];
    return parseArray(in, key, [&](int i) {
        if (i >= CNR_LADDER_MAX_POINTS) {
            return fail(in, "%s: more than %d points", key, CNR_LADDER_MAX_POINTS);
        }
        pathOf(path, "%s[%d]", key, i);
        memset(&ladder.points[i], 0, sizeof ladder.points[i]);
        ladder.count = i + 1;
        return parsePoint(in, ladder.points[i], path);
    });
}

bool ascending(Parser &in, const char *key, const CnrLadder &ladder)
{
    for (int i = 1; i < ladder.count; ++i) {
        if (!(ladder.points[i].noise > ladder.points[i - 1].noise)) {
            return fail(in, "%s[%d].noise %g is not above %s[%d].noise %g: noise levels must be strictly "
                            "ascending", key, i, static_cast<double>(ladder.points[i].noise), key, i - 1,
                        static_cast<double>(ladder.points[i - 1].noise));
        }
    }
    return true;
}

// The document: "points" into `ladder`; "coarse_points" into `coarse` when
// it is given (skipped otherwise, as every other key).
bool parseLadder(Parser &in, CnrLadder &ladder, CnrLadder *coarse = nullptr)
{
    bool havePoints = false, haveCoarse = false;
    const bool ok = parseObject(in, "ladder", [&](const char *key) {
        if (strcmp(key, "points") == 0) {
            havePoints = true;
            return parsePoints(in, "points", ladder);
        }
        if (coarse != nullptr && strcmp(key, "coarse_points") == 0) {
            haveCoarse = true;
            return parsePoints(in, "coarse_points", *coarse);
        }
        return skipValue(in, key, 1);
    });
    if (!ok) {
        return false;
    }
    if (peek(in) != 0) {
        return fail(in, "ladder: text after the end of the document");
    }
    if (!havePoints || ladder.count == 0) {
        return fail(in, "ladder: no points");
    }
    if (haveCoarse && coarse->count == 0) {
        return fail(in, "ladder: coarse_points is empty");
    }
    return ascending(in, "points", ladder) && (coarse == nullptr || ascending(in, "coarse_points", *coarse));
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

namespace cnrtune {

namespace {

// Parses a ladder document into `fine` and, when given, `coarse` (counts 0
// on failure); `present` says whether the caller passed a place for it.
int parseDocument(const char *text, size_t length, bool present, CnrLadder *fine, CnrLadder *coarse, char *error,
                  size_t error_size)
{
    if (error != nullptr && error_size > 0) {
        error[0] = 0;
    }
    Parser in{text, text + length, error, error_size};
    if (text == nullptr || !present) {
        fail(in, "ladder: no text or no ladder given");
        return -1;
    }
    fine->count = 0;
    if (coarse != nullptr) {
        coarse->count = 0;
    }
    if (!parseLadder(in, *fine, coarse)) {
        fine->count = 0;
        if (coarse != nullptr) {
            coarse->count = 0;
        }
        return -1;
    }
    return 0;
}

}  // namespace

}  // namespace cnrtune

extern "C" int cnr_ladder_parse(const char *text, size_t length, CnrLadder *ladder, char *error, size_t error_size)
{
    return cnrtune::parseDocument(text, length, ladder != nullptr, ladder, nullptr, error, error_size);
}

namespace cnrtune {

namespace {

// The largest ladder file read: far above any ladder (the shipped one, with
// its recorded pairs, is under 64 KB), far below what would strain a
// camera process. A longer file, or an endless one (/dev/zero), is refused.
constexpr size_t kMaxLadderBytes = 16u << 20;

// The whole text of the file at path (malloc'd, *text), or false with a
// message in report.
bool readText(Parser &report, const char *path, char **text, size_t *length)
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

}  // namespace

}  // namespace cnrtune

namespace cnrtune {

namespace {

// Reads the file at path and parses it with `parse` (cnr_ladder_parse or
// cnr_ladder_set_parse) into `out`; a message names the file.
template <typename Out>
int loadWith(const char *path, Out *out, char *error, size_t error_size,
             int (*parse)(const char *, size_t, Out *, char *, size_t))
{
    Parser report{nullptr, nullptr, error, error_size};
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

}  // namespace

}  // namespace cnrtune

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
