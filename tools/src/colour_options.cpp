// SPDX-License-Identifier: BSD-2-Clause
#include "colour_options.h"

namespace cnrtool {

// Registers --matrix and --range as callbacks that look the name up while the command line is
// parsed and store the result straight into the caller's Colour. A name the lookup does not know
// raises CLI::ValidationError before the assignment, so the field keeps its earlier value. The
// callbacks hold a reference to that Colour, so it must outlive the parsing.
void addMatrixOption(CLI::App *command, cnrdesk::Colour &colour)
{
    command
        ->add_option_function<std::string>(
            "--matrix",
            [&colour](const std::string &name) {
                const std::optional<cnrdesk::Matrix> m = cnrdesk::matrixNamed(name);
                if (!m) {
                    throw CLI::ValidationError("--matrix", "'" + name + "': give bt601 or bt709");
                }
                colour.matrix = *m;
            },
            "YUV matrix of frames converted from or to images: bt601 (default) or bt709")
        ->type_name("MATRIX");
}

// `what` is appended directly after the closing bracket of the help text, so it has to bring its
// own separator.
void addRangeOption(CLI::App *command, cnrdesk::Colour &colour, const std::string &what)
{
    command
        ->add_option_function<std::string>(
            "--range",
            [&colour](const std::string &name) {
                const std::optional<cnrdesk::Range> r = cnrdesk::rangeNamed(name);
                if (!r) {
                    throw CLI::ValidationError("--range", "'" + name + "': give full or limited");
                }
                colour.range = *r;
            },
            "YUV range of the frames: full (default, 0..255) or limited (luma 16..235, chroma 16..240)" + what)
        ->type_name("RANGE");
}

void addColourOptions(CLI::App *command, cnrdesk::Colour &colour)
{
    addMatrixOption(command, colour);
    addRangeOption(command, colour, "");
}

}  // namespace cnrtool
