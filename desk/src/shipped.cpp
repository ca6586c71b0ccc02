// SPDX-License-Identifier: BSD-2-Clause
// The shipped tunings and ladder: where they are installed, what is there,
// and what a tuning argument names.
#include "cnr_desk.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cnrdesk {
namespace {

// Finds tunings from the place of the running program, not from the working folder.
// shippedFolder() accepts the first candidate folder with a readable ladder, and
// defaultLadderPath() turns a miss into an error that lists the paths tried. shippedTunings()
// lists such a folder, and lookUpTuning() checks an argument against existing files before that
// list; unknownTuningMessage() words the case where nothing matches.
constexpr const char *kLadderFile = "ladder.json";

// Linux links /proc/self/exe to the running binary, so a start through PATH or a symbolic link
// still gives the real folder. The result is empty if the link cannot be read.
std::string executableDirectory()
{
    char path[PATH_MAX];
    // readlink() writes no terminating zero; one byte is kept back for it.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return "";
    }
    path[n] = 0;
    std::string dir(path);
    const size_t slash = dir.rfind('/');
    return slash == std::string::npos ? "" : dir.substr(0, slash);
}

bool readable(const std::string &path)
{
    return access(path.c_str(), R_OK) == 0;
}

bool endsWith(const std::string &text, const std::string &end)
{
    // The size test comes first, as the unsigned subtraction would wrap for a text shorter than
    // the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// If looked is given, it receives each ladder path tried, in order, the successful one included.
// An empty result means no folder was found.
std::string shippedFolder(std::vector<std::string> *looked)
{
    const auto holdsLadder = [&](const std::string &folder) {
        const std::string ladder = folder + "/" + kLadderFile;
        if (looked != nullptr) {
            looked->push_back(ladder);
        }
        return readable(ladder);
    };
    const std::string dir = executableDirectory();
    if (dir.empty()) {
        return "";
    }
    // Relative to the binary: a tool in /opt/x/bin finds /opt/x/share/cnr/tunings, so an installed
    // tree can be moved as a whole.
    const std::string installed = dir + "/../share/cnr/tunings";
    if (holdsLadder(installed)) {
        return installed;
    }
#if defined(CNR_BUILD_DIR) && defined(CNR_SOURCE_DIR)
    // A tool inside its build folder uses the source tree's tunings.
    char real[PATH_MAX], buildReal[PATH_MAX];
    const std::string build = realpath(CNR_BUILD_DIR, buildReal) != nullptr ? buildReal : CNR_BUILD_DIR;
    if (realpath(dir.c_str(), real) != nullptr &&
        (std::string(real) == build || std::string(real).rfind(build + "/", 0) == 0)) {
        const std::string source = std::string(CNR_SOURCE_DIR) + "/tunings";
        if (holdsLadder(source)) {
            return source;
        }
    }
#endif
    return "";
}

std::string defaultLadderPath()
{
    std::vector<std::string> looked;
    const std::string folder = shippedFolder(&looked);
    if (!folder.empty()) {
        return folder + "/" + kLadderFile;
    }
    std::string where;
    for (const std::string &p : looked) {
        where += (where.empty() ? "" : ", ") + p;
    }
    // Nothing is returned past this point, so the function relies on inputError() not coming back.
    inputError("--tuning auto: no tuning ladder found" + (where.empty() ? std::string() : " (looked for " + where + ")") +
               "; give one with --ladder");
}

std::vector<ShippedTuning> shippedTunings(const std::string &folder)
{
    std::vector<ShippedTuning> found;
    // A folder that is empty by name or cannot be opened gives an empty list, not an error.
    DIR *d = folder.empty() ? nullptr : opendir(folder.c_str());
    if (d == nullptr) {
        return found;
    }
    while (const dirent *e = readdir(d)) {
        const std::string file = e->d_name;
        // Skips ".", ".." and hidden files, and the ladder, which is JSON but no tuning.
        if (file[0] == '.' || file == kLadderFile || !endsWith(file, ".json")) {
            continue;
        }
        const std::string path = folder + "/" + file;
        struct stat st;
        // stat() follows links, so a link to a regular file counts, while a folder named x.json
        // does not.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            found.push_back({file.substr(0, file.size() - 5), path});
        }
    }
    closedir(d);
    // readdir() promises no order; sorting keeps lists and messages stable.
    std::sort(found.begin(), found.end(),
              [](const ShippedTuning &a, const ShippedTuning &b) { return a.name < b.name; });
    return found;
}

TuningLookup lookUpTuning(const std::string &argument, const std::string &folder, bool takesAuto)
{
    // Where "auto" is taken it is the ladder's choice, whatever the working
    // folder holds (a file of that name is ./auto).
    if (takesAuto && argument == "auto") {
        return {TuningSource::Auto, ""};
    }
    struct stat st;
    // Anything existing under that name wins over a shipped tuning. A slash or a .json ending
    // marks a path even if nothing is there, so a mistyped path is still treated as a file, not as
    // an unknown name.
    if (stat(argument.c_str(), &st) == 0 || argument.find('/') != std::string::npos || endsWith(argument, ".json")) {
        return {TuningSource::File, argument};
    }
    for (const ShippedTuning &t : shippedTunings(folder)) {
        if (t.name == argument) {
            return {TuningSource::Shipped, t.path};
        }
    }
    // Reached with "auto" only where takesAuto is false and no file or shipped tuning has the
    // name; the caller can still tell it from an unknown one.
    if (argument == "auto") {
        return {TuningSource::Auto, ""};
    }
    return {TuningSource::Unknown, ""};
}

std::string unknownTuningMessage(const std::string &argument, const std::vector<ShippedTuning> &shipped,
                                 bool takesAuto)
{
    std::string names;
    for (const ShippedTuning &t : shipped) {
        names += (names.empty() ? "" : ", ") + t.name;
    }
    return "tuning '" + argument + "': no such file, and not " + (takesAuto ? "'auto' nor " : "") + "a shipped tuning (" +
           (names.empty() ? std::string("none are installed") : names) + ")";
}

}  // namespace cnrdesk
