// SPDX-License-Identifier: BSD-2-Clause
#include "options.h"

#include <functional>
#include <memory>

#include <CLI/CLI.hpp>

#include "cnr_desk.h"

namespace cnrtool {

namespace {

using cnrdesk::inputError;

// -W, -H and -s on `command`; `set` stores the size that -s gives.
void addSizeTriple(CLI::App *command, CLI::Option *width, CLI::Option *height, const std::string &of,
                   const std::function<void(int, int)> &set)
{
    // Shared because the parser writes the text and the callback reads it after this function has
    // returned.
    auto text = std::make_shared<std::string>();
    CLI::Option *size = command->add_option("-s,--size", *text,
                                            "Frame size of " + of + ", WIDTHxHEIGHT (-s 1920x1080: -W 1920 -H 1080)")
        ->type_name("WxH");
    // Runs once the command's options are parsed, so -s and -W may come in either order. CLI11
    // keeps one such callback per command: setting another on the same command would replace this
    // check.
    command->parse_complete_callback([=] {
        if (size->count() == 0) {
            return;
        }
        int w = 0, h = 0;
        parseFrameSize(*text, "-s", &w, &h);
        // Repeating the same size is accepted: -W 1920 with -s 1920x1080 passes, -W 1280 with it
        // is refused. If only -W was given, the height comes from -s.
        const auto agree = [&](CLI::Option *given, const char *letter, int value) {
            if (given->count() > 0 && given->as<int>() != value) {
                inputError("-s " + *text + " and " + letter + " " + given->as<std::string>() +
                           " disagree: give the size once");
            }
        };
        agree(width, "-W", w);
        agree(height, "-H", h);
        set(w, h);
    });
}

}  // namespace

void parseFrameSize(const std::string &text, const std::string &option, int *width, int *height)
{
    // Callers go on without checking again, so this relies on inputError not returning.
    const auto refuse = [&](const std::string &why) { inputError(option + " " + text + ": " + why); };
    const size_t x = text.find('x');
    const auto number = [&](const std::string &digits) {
        // Nine digits at most keep std::stoi within int. Signs and spaces are refused, and so is a
        // second x: "1920x1080x2" leaves "1080x2" as the height.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
            refuse("not a frame size: give WIDTHxHEIGHT in pixels, e.g. 1920x1080");
        }
        return std::stoi(digits);
    };
    if (x == std::string::npos) {
        refuse("not a frame size: give WIDTHxHEIGHT in pixels, e.g. 1920x1080");
    }
    *width = number(text.substr(0, x));
    *height = number(text.substr(x + 1));
    // Only zero can be caught here, as number accepts no minus sign.
    if (*width <= 0 || *height <= 0) {
        refuse("width and height must be positive");
    }
}

void addFrameSizeOptions(CLI::App *command, std::optional<int> &width, std::optional<int> &height,
                         const std::string &of)
{
    CLI::Option *w = command->add_option("-W,--width", width, "Frame width of " + of);
    CLI::Option *h = command->add_option("-H,--height", height, "Frame height of " + of);
    // The references are written during parsing, so both variables must outlive it.
    addSizeTriple(command, w, h, of, [&width, &height](int sw, int sh) {
        width = sw;
        height = sh;
    });
}

void addFrameSizeOptions(CLI::App *command, int &width, int &height, const std::string &of)
{
    // Without -W, -H or -s the caller's values stay as they were.
    CLI::Option *w = command->add_option("-W,--width", width, "Frame width of " + of);
    CLI::Option *h = command->add_option("-H,--height", height, "Frame height of " + of);
    addSizeTriple(command, w, h, of, [&width, &height](int sw, int sh) {
        width = sw;
        height = sh;
    });
}

CLI::Option *addTuningOption(CLI::App *command, const std::string &names, std::string &value,
                             const std::string &help, bool takesAuto)
{
    // Runs as a transform, so it may rewrite the argument before it is stored: a shipped tuning's
    // name becomes its path, while a file path, or "auto" where allowed, is kept. The empty result
    // tells CLI11 that the argument is accepted.
    const CLI::Validator byName(
        [takesAuto](std::string &argument) -> std::string {
            const std::string folder = cnrdesk::shippedFolder();
            const cnrdesk::TuningLookup found = cnrdesk::lookUpTuning(argument, folder, takesAuto);
            if (found.source == cnrdesk::TuningSource::Shipped) {
                argument = found.path;
            } else if (found.source == cnrdesk::TuningSource::Unknown ||
                       (found.source == cnrdesk::TuningSource::Auto && !takesAuto)) {
                inputError(cnrdesk::unknownTuningMessage(argument, cnrdesk::shippedTunings(folder), takesAuto));
            }
            return "";
        },
        takesAuto ? "FILE|NAME|auto" : "FILE|NAME");
    return command->add_option(names, value, help)->transform(byName);
}

void refuseMovedLetter(CLI::App *command, const std::string &letter, const std::string &instead)
{
    const std::string name = command->get_name();
    // Zero or one value is expected, so the bare letter also reaches the message; the empty group
    // hides the option from the help.
    command
        ->add_option_function<std::string>(letter,
                                           [=](const std::string &) { inputError(name + ": " + letter + " " + instead); })
        ->expected(0, 1)
        ->group("");
}

}  // namespace cnrtool
