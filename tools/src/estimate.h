// SPDX-License-Identifier: BSD-2-Clause
// The `estimate` command: the chroma noise of every frame of an input.
#pragma once

#include <string>

#include "cnr_desk.h"

namespace cnrtool {

using namespace cnrdesk;

struct EstimateOptions {
    std::string input;
    int width = 0, height = 0;
    std::string format;  // empty: from the extension
    bool json = false;
    std::string plot;  // PNG of the noise against brightness; empty: none
    Colour colour;     // of a PNG input; its range also that of raw frames
};

// Prints the chroma noise estimate of every frame of the input (text, or one
// JSON document with --json); an input error for a bad input.
int estimateCommand(const EstimateOptions &options);

}  // namespace cnrtool
