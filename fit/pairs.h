// SPDX-License-Identifier: BSD-2-Clause
// The training pairs of `cnrtool tuning fit`: clean and noisy frames read
// from pairs files (make_pairs.py's, or make_camera_pairs.py's) at the
// listed levels, or given one by one with -r/-n; and the rule that nothing
// the fit reads may be written.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cnr_desk.h"
#include "fit.h"

namespace cnrtool {

struct Pair {
    std::string name;
    std::shared_ptr<const Frame> clean;  // shared by the levels of one photo
    Frame noisy;
    std::string level;                   // the noise level of a pairs file's frame
    std::optional<std::array<double, 3>> trueStd;  // V, U, overall, where the pairs file gives them
    float estimate = 0;   // the noisy frame's overall noise estimate (ladder fits)
    std::vector<std::string> files;  // the files it was read from: clean, noisy
};

// A parsed pairs file: make_pairs.py's [{name, width, height, clean, noisy:
// {level: file}}], or make_camera_pairs.py's, whose entries also name their
// ISP ("isp") and may give the true noise std per level ("true_std": {level:
// {V, U, overall}}). A camera entry's frames are named NAME.ISP, since one
// photo comes through several ISPs.
struct PairsFile {
    std::string path;
    nlohmann::ordered_json doc;
    bool camera = false;
    std::vector<std::string> levels;  // in the order the file first names them
};

// The pairs files of `paths`, each checked; an input error for one that is
// not a pairs file.
std::vector<PairsFile> readPairsFiles(const std::vector<std::string> &paths);

// The levels of `list` (comma-separated; "all": every level of every file,
// in the order the files name them); an input error for a level that no
// file has.
std::vector<std::string> levelsOf(const std::string &list, const std::vector<PairsFile> &files);

// The frames of every listed level that each file has: level by level, file
// by file, in the files' order. With `levelInName`, each frame's name ends
// in ".LEVEL". Two frames of one name are an input error.
std::vector<Pair> loadPairsFiles(const std::vector<PairsFile> &files, const std::vector<std::string> &levels,
                                 bool levelInName);

// The pairs of a single fit: from --pairs at --level, or from as many
// --reference as --noisy frames.
std::vector<Pair> loadPairs(const FitOptions &options);

// Nothing the fit reads may be written: the files its options name are
// checked before anything is read (refuseNamedClobber, which returns them),
// the frames once the pairs are read (refusePairClobber). No input may be
// standard output, where the table goes, nor the workers' log.
std::vector<std::string> refuseNamedClobber(const FitOptions &options);
void refusePairClobber(std::vector<std::string> inputs, const std::vector<Pair> &pairs, const FitOptions &options);

}  // namespace cnrtool
