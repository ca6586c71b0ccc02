// SPDX-License-Identifier: BSD-2-Clause
// --matrix and --range: how the commands that convert between images and
// frames take YUV, and on what scale a raw frame's noise is read.
#pragma once

#include <CLI/CLI.hpp>

#include "cnr_desk.h"

namespace cnrtool {

// --matrix bt601|bt709 into colour.matrix.
void addMatrixOption(CLI::App *command, cnrdesk::Colour &colour);
// --range full|limited into colour.range; `what` says what it changes.
void addRangeOption(CLI::App *command, cnrdesk::Colour &colour, const std::string &what);
// Both, for a command that converts between images and frames.
void addColourOptions(CLI::App *command, cnrdesk::Colour &colour);

}  // namespace cnrtool
