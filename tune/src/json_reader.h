// SPDX-License-Identifier: BSD-2-Clause
// The library's JSON documents (tuning files, ladders): read with
// nlohmann-json into a document of the parts a reader uses, and the tuning a
// document (or a ladder's point) holds.
//
// The library's copy of nlohmann-json lives in a namespace of its own: a
// program may link the static library beside its own nlohmann-json (built
// with exceptions), and the two must never share an instantiation. It never
// throws (JSON_NOEXCEPTION, where a throw would abort): every access checks
// the type of a value first, and the parser reports faults to the reader.
// Running out of memory is the one exception; the C entry points catch it.
#ifndef CNRTUNE_JSON_READER_H
#define CNRTUNE_JSON_READER_H

#define JSON_NOEXCEPTION 1
#define JSON_USE_GLOBAL_UDLS 0
#define NLOHMANN_JSON_NAMESPACE nlohmann::cnrtune_json
#define NLOHMANN_JSON_NAMESPACE_BEGIN \
    namespace nlohmann {              \
    inline namespace cnrtune_json {
#define NLOHMANN_JSON_NAMESPACE_END \
    }                               \
    }
#include <nlohmann/json.hpp>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cnr_tune.h"

namespace cnrtune {

using Json = nlohmann::json;

// How a document is read.
struct ReadRules {
    // The document in messages ("ladder"); "" for a tuning document, whose
    // own fields are named alone ("thr0[2]", field "thr0").
    const char *root;
    // Containers open around any value, at most.
    size_t maxDepth;
    // Values kept in the document (and keys of the objects being read), at
    // most: far more than the document can use, far less than would strain
    // a camera process.
    size_t maxValues;
    // Whether the member `key` of an object `depth` containers deep (1: the
    // document's own members) is kept; null: every member is. A member that
    // is not kept is read as JSON (and for keys given twice) and dropped; a
    // fault inside it is named by its key.
    bool (*keep)(const void *context, size_t depth, const std::string &key);
    const void *context;
};

// The first fault of a document; `syntax` when the text is not JSON, with
// the line and column (from 1) of the character the parser stopped at.
struct Fault {
    std::string message;
    bool syntax = false;
    size_t line = 0, column = 0;
};

// Reads the text into `doc`, or names the first fault: text that is not JSON
// as JSON writes it (e.g. "points[0].noise: '+3' is not a number as JSON
// writes one (no '+' sign)"), a key given twice in an object, values nested
// too deeply or too many of them.
bool readDocument(const char *text, size_t length, const ReadRules &rules, Json &doc, Fault &fault);

// The path of a member or an element in messages: "points[2].tuning" (a key
// cut to a few dozen characters).
std::string memberPath(const std::string &path, const std::string &key);
std::string elementPath(const std::string &path, size_t index);

// A number's value; false for a value that is not a number.
bool numberOf(const Json &value, double &out);

// A value as messages quote it: a scalar as written (cut short), an array or
// object by its size.
std::string shortForm(const Json &value);

// The thresholds and tables of a tuning.
struct TuningValues {
    uint8_t thr[2][4];
    CnrTuneTables tables;
};

// Checks a tuning object and fills `out`, or names the first fault in
// `fault`: every field there and no other, each threshold list 4 values and
// each table field 3 tables of exactly 25 (spatial) or 64 (range) entries,
// every value an integer 0..255, centre weights not zero. `path` names the
// tuning ("points[2].tuning"), or is "" for a tuning document of its own.
bool readTuning(const Json &value, const std::string &path, TuningValues &out, std::string &fault);

// The message for a caller's buffer: one line (control characters become
// '?'), cut to fit; nothing for a null or empty buffer. The first form
// allocates nothing (for messages made where memory has run out).
void putMessage(const char *message, size_t length, char *error, size_t size);
inline void putMessage(const char *message, char *error, size_t size)
{
    putMessage(message, strlen(message), error, size);
}
inline void putMessage(const std::string &message, char *error, size_t size)
{
    putMessage(message.data(), message.size(), error, size);
}

}  // namespace cnrtune

#endif  // CNRTUNE_JSON_READER_H
