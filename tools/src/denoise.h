// SPDX-License-Identifier: BSD-2-Clause
// `cnrtool denoise` and `cnrtool convert`: frames from one input to one
// output, or from many inputs (files and folders of frames) into a folder,
// on every core.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cnr_desk.h"

namespace CLI {
class App;
}

namespace cnrtool {

struct DenoiseOptions {
    std::vector<std::string> inputs;
    std::string output, outputDir;
    std::optional<int> width, height;
    std::string format, inputFormat, outputFormat;  // "nv21", "nv12", "png", "jpeg" or empty
    int quality = 95;                               // of JPEG outputs
    std::string tuning, ladder;
    bool eachFrame = false, verbose = false;
    std::string frames;  // --frames A:B, or empty
    int jobs = 0;        // worker processes; 0: one per core
    cnrdesk::Colour colour;  // of frames read from or written as images; its range also that of raw frames
};

// Adds `denoise` to the command line.
CLI::App *addDenoiseCommand(CLI::App &app, DenoiseOptions &options);
int denoiseCommand(const DenoiseOptions &options);

// `convert`: one input (options.inputs[0]) to one output, in this process.
int convertCommand(const DenoiseOptions &options);

}  // namespace cnrtool
