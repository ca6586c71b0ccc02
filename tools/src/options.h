// SPDX-License-Identifier: BSD-2-Clause
// Options that several commands take, defined once so that a letter means
// the same everywhere: the raw frame size (-W, -H, -s WxH), a tuning by file
// or shipped name (-t), and a letter that moved to another meaning.
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace cnrtool {

// -W,--width, -H,--height and -s,--size WxH for "Frame width of <of>" etc.
// -s sets both; given with -W or -H it must agree with them. A malformed
// size, or one that disagrees, is an input error when the command line is
// parsed.
void addFrameSizeOptions(CLI::App *command, std::optional<int> &width, std::optional<int> &height,
                         const std::string &of);
void addFrameSizeOptions(CLI::App *command, int &width, int &height, const std::string &of);

// WIDTHxHEIGHT as two positive numbers; an input error naming `option`
// otherwise.
void parseFrameSize(const std::string &text, const std::string &option, int *width, int *height);

// An option (`names`, e.g. "-t,--tuning") that takes a tuning: the path of a
// tuning file, or a shipped tuning's name, which the option turns into the
// path of its file; with `takesAuto`, also "auto", kept as it is. Anything
// else is an input error listing the shipped tunings.
CLI::Option *addTuningOption(CLI::App *command, const std::string &names, std::string &value,
                             const std::string &help, bool takesAuto);

// A short option (`letter`, e.g. "-t") that this command no longer takes in
// its old meaning: hidden from the help, and an input error saying what to
// give instead (`instead`), never the old meaning in silence.
void refuseMovedLetter(CLI::App *command, const std::string &letter, const std::string &instead);

}  // namespace cnrtool
