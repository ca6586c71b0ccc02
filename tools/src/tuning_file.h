// Tuning files: JSON that mirrors the fields of CnrTuning in their order,
//   {"thr0": [l4, l3, l2, l1], "thr1": [...],
//    "spatial0": [[25 for layer 2], [25 for layer 3], [25 for layer 4]], "spatial1": [...],
//    "range0": [[64 for layer 2], [.. layer 3], [.. layer 4]], "range1": [...]}
// every value an integer 0..255, and the maker of such files from a few
// readable parameters per layer.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <array>
#include <string>
#include <vector>

#include "cnr.h"

namespace cnrtool {

constexpr int kSpatialEntries = 25;
constexpr int kSpatialCentre = 12;
constexpr int kRangeEntries = 64;

// A tuning record's contents, with storage for its tables.
struct Tuning {
    std::array<uint8_t, 4> thr[2];                   // [channel][4 - layer]
    std::array<std::vector<uint8_t>, 3> spatial[2];  // [channel][layer - 2], 25 entries
    std::array<std::vector<uint8_t>, 3> range[2];    // [channel][layer - 2], 64 entries

    // The library's record; it points into this object's tables.
    CnrTuning record() const;
};

// Reads and validates a tuning file; an input error naming the field and
// index of the first fault.
Tuning readTuning(const std::string &path);
// Validates a parsed document (as readTuning does); `name` prefixes messages.
Tuning parseTuning(const std::string &text, const std::string &name);

// Writes the tuning as JSON in the record's field order, one table a line.
void writeTuning(FILE *file, const Tuning &tuning);
// A readable account of the tuning, by layer and channel.
std::string describeTuning(const Tuning &tuning);

// Readable parameters: per channel, the detail thresholds of layers 1 to 4,
// and for layers 2 to 4 the spatial Gaussian sigma (in pixels of the layer)
// and the range sigma (in chroma levels) and range shape of the low-band
// filter.
struct TuningParameters {
    std::array<int, 4> threshold[2];         // [channel][layer - 1]
    std::array<double, 3> spatialSigma[2];   // [channel][layer - 2]
    std::array<double, 3> rangeSigma[2];     // [channel][layer - 2]
    std::array<double, 3> rangeShape[2] = {{2, 2, 2}, {2, 2, 2}};  // [channel][layer - 2]; 2 is Gaussian
};

// Spatial table: round(255 exp(-(dx^2 + dy^2) / (2 sigma^2))), centre 255;
// sigma 0 keeps only the centre.
std::vector<uint8_t> spatialTable(double sigma);
// Range table: entry i (|d| from 4i to 4i + 3) is exp(-(|d| / sigma)^shape / 2)
// at the bin centre d = 4i + 1.5, scaled so entry 0 is 255 and rounded; an
// entry whose bin centre lies within 3 sigma is at least 1. Shape 2 is the
// Gaussian of std sigma; a larger shape is flatter on top and falls faster
// past sigma, a smaller one is peakier with heavier tails. Sigma 0 keeps
// only entry 0.
std::vector<uint8_t> rangeTable(double sigma, double shape = 2);
// The shapes that rangeTable accepts.
constexpr double kMinRangeShape = 0.5, kMaxRangeShape = 8;
// An input error if a sigma is not a finite number of 0 or more, or a range
// shape lies outside kMinRangeShape..kMaxRangeShape.
Tuning makeTuning(const TuningParameters &parameters);

}  // namespace cnrtool
