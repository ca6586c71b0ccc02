// SPDX-License-Identifier: BSD-2-Clause
// Reading the training pairs of a fit (pairs files, and pairs given one by
// one), their checks, and the rule that nothing the fit reads is written.
#include "pairs.h"

#include <algorithm>
#include <map>

namespace cnrtool {

namespace {

using ordered_json = nlohmann::ordered_json;

bool isAbsolute(const std::string &path)
{
    return !path.empty() && path[0] == '/';
}

// The trailing slash is kept so that a relative name can simply be appended: "sets/a.json" gives
// "sets/" and "/a.json" gives "/". A bare "a.json" gives an empty string, which leaves names
// relative to the working directory.
std::string directoryOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The one frame of a file; an input error unless it holds exactly one of
// the given size.
Frame loadOneFrame(const std::string &path, std::optional<Format> format, int width, int height,
                   const std::string &what)
{
    const Format f = inputFormatOf(path, format);
    std::vector<Frame> frames;
    // A read failure is reported again as an input error that starts with `what`, so the user
    // learns which pair the bad file belongs to.
    try {
        frames = readFrames(path, f, width, height);
    } catch (const Failure &e) {
        inputError(what + ": " + e.what());
    }
    // Stops both an empty result and a sequence of several frames, so that frames[0] exists in the
    // lines below.
    if (frames.size() != 1) {
        inputError(what + ": " + path + " holds " + std::to_string(frames.size()) + " frames; a pair holds one");
    }
    // A raw file is read at the size passed in, whereas an image brings its own, which has to be
    // compared. loadPairs passes 0 when no size was given, and that turns the comparison off.
    if (isImage(f) && width > 0 && (frames[0].width != width || frames[0].height != height)) {
        inputError(what + ": " + path + " is " + std::to_string(frames[0].width) + "x" +
                   std::to_string(frames[0].height) + ", not the " + std::to_string(width) + "x" +
                   std::to_string(height) + " of the pairs file");
    }
    return frames[0];
}

// A pair of the clean frame `clean` and `noisy`, channel 0 being the even
// byte of the noisy frame's own layout (the clean frame is converted, in a
// copy, when its layout differs).
Pair makePair(const std::string &name, std::shared_ptr<const Frame> clean, Frame noisy)
{
    // Tested ahead of the layout conversion, so a mismatched pair is refused before a copy of the
    // clean frame is made.
    if (clean->width != noisy.width || clean->height != noisy.height) {
        inputError("pair " + name + ": the noisy frame is " + std::to_string(noisy.width) + "x" +
                   std::to_string(noisy.height) + " but its reference " + std::to_string(clean->width) + "x" +
                   std::to_string(clean->height));
    }
    // The clean frame may be shared with the pairs of other levels, whose noisy frames can have
    // another layout. Only the local pointer is moved to the converted copy; the caller's frame
    // stays as it was read.
    if (clean->layout != noisy.layout) {
        Frame converted = *clean;
        convertLayout(converted, noisy.layout);
        clean = std::make_shared<const Frame>(std::move(converted));
    }
    // Fills just the name and the two frames. The callers add the file names, and loadPairsFiles
    // also the level and the true noise std.
    Pair p;
    p.name = name;
    p.clean = std::move(clean);
    p.noisy = std::move(noisy);
    return p;
}

// Checks the whole document up front and gathers the level names on the way. levelsOf and
// loadPairsFiles rely on this: they index entries and convert values without testing them again,
// so a field they newly read needs its check here.
PairsFile readPairsFile(const std::string &path)
{
    PairsFile f;
    f.path = path;
    // Bounded, as every file the tool reads whole: a pairs file of an
    // endless device is refused as too large.
    const std::string text = readWhole(path, "cannot read the pairs file");
    try {
        f.doc = ordered_json::parse(text);
    } catch (const ordered_json::exception &e) {
        inputError(path + ": not valid JSON: " + e.what());
    }
    if (!f.doc.is_array() || f.doc.empty()) {
        inputError(path + ": a pairs file is a non-empty array of {name, width, height, clean, noisy: {level: file}}");
    }
    // The first entry decides for the whole file, and the loop holds the others to it. Entry 0 has
    // not been checked at this point, hence the is_object test.
    f.camera = f.doc[0].is_object() && f.doc[0].contains("isp");
    for (size_t i = 0; i < f.doc.size(); ++i) {
        const ordered_json &e = f.doc[i];
        const std::string where = path + ": pair " + std::to_string(i);
        // The order of the tests matters: e is const, and operator[] on a const JSON object must
        // not be given a missing key, so contains comes first for each field.
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("width") ||
            !e["width"].is_number_integer() || !e.contains("height") || !e["height"].is_number_integer() ||
            !e.contains("clean") || !e["clean"].is_string() || !e.contains("noisy") || !e["noisy"].is_object() ||
            e["noisy"].empty()) {
            inputError(where + " needs name, width, height, clean and noisy: {level: file}");
        }
        const std::string name = e["name"].get<std::string>();
        for (const char *side : {"width", "height"}) {  // quoted as written, before any narrowing
            // A JSON integer above INT64_MAX does not fit the signed type. It is held at INT64_MAX
            // so that it counts as too large, while the message still quotes the number as the
            // file has it.
            const int64_t v = e[side].is_number_unsigned() && e[side].get<uint64_t>() > INT64_MAX
                                  ? INT64_MAX
                                  : e[side].get<int64_t>();
            const int64_t most = side[0] == 'w' ? kMaxFrameWidth : kMaxFrameHeight;
            if (v < 1 || v > most) {
                inputError(where + " (" + name + "): " + side + " " + e[side].dump() + " is out of range 1.." +
                           std::to_string(most));
            }
        }
        // In a camera file the entry must have "isp" and it must be a string; in a plain file it
        // must have none. The string test runs only once the first comparison has shown that the
        // key is there. Mixed files are refused because loadPairsFiles decides on the name suffix
        // per file, not per entry.
        if (e.contains("isp") != f.camera || (f.camera && !e["isp"].is_string())) {
            inputError(where + " (" + name + "): " +
                       (f.camera ? "the file's first pair names its ISP (a camera pairs file), this one has no "
                                   "\"isp\" string"
                                 : "has an \"isp\" where the file's first pair has none"));
        }
        for (const auto &[level, file] : e["noisy"].items()) {
            if (!file.is_string()) {
                inputError(where + " (" + name + "): noisy \"" + level + "\" is not a file name");
            }
            // A linear search instead of a set keeps the order of first mention, which "all" later
            // uses. Entries with {low, high} and then {high, g4} give low, high, g4.
            if (std::find(f.levels.begin(), f.levels.end(), level) == f.levels.end()) {
                f.levels.push_back(level);
            }
        }
        // Optional, but checked for all its levels when present, including those the fit will not
        // load. An empty object passes and simply gives no values.
        if (e.contains("true_std")) {
            const ordered_json &t = e["true_std"];
            bool good = t.is_object();
            if (good) {
                for (const auto &item : t.items()) {
                    const ordered_json &s = item.value();
                    // Once `good` is false the && chain stops, so s[key] is not evaluated for a
                    // missing key or a value that is not an object.
                    for (const char *key : {"V", "U", "overall"}) {
                        good = good && s.is_object() && s.contains(key) && s[key].is_number() &&
                               s[key].get<double>() >= 0;
                    }
                }
            }
            if (!good) {
                inputError(where + " (" + name + "): true_std is not {level: {V, U, overall}} of numbers 0 or more");
            }
        }
    }
    return f;
}

// Gives the name of a pair that has no pairs file to name it: "shots/n1.png" becomes "n1.png".
std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// First merges the levels of the files, in file order, then reads the list against that set. The
// result follows the order of the list, not of the files: "g5,g4,g5" gives g5, g4.
std::vector<std::string> levelsOf(const std::string &list, const std::vector<PairsFile> &files)
{
    std::vector<std::string> all, levels;
    for (const PairsFile &f : files) {
        for (const std::string &l : f.levels) {
            if (std::find(all.begin(), all.end(), l) == all.end()) {
                all.push_back(l);
            }
        }
    }
    // Compared with the whole list, so in "all,g4" the word "all" is looked up as an ordinary
    // level name.
    if (list == "all") {
        return all;
    }
    std::string known;
    for (const std::string &l : all) {
        known += (known.empty() ? "" : ", ") + l;
    }
    size_t from = 0;
    // The <= lets a trailing comma be seen: for "g4," the second round starts at 3, the size of
    // the list, finds an empty name and refuses it. For "g4" the next start is 3, past the size 2,
    // and the loop ends. An empty list is refused in the first round.
    while (from <= list.size()) {
        const size_t comma = std::min(list.find(',', from), list.size());
        const std::string level = list.substr(from, comma - from);
        if (level.empty()) {
            inputError("tuning fit: --level " + list + ": an empty level name");
        }
        if (std::find(all.begin(), all.end(), level) == all.end()) {
            inputError("tuning fit: --level " + list + ": no noisy frame at level \"" + level +
                       "\" in any pairs file (the files have: " + known + ")");
        }
        // A level listed twice is taken once; loading it twice would produce two frames of one
        // name, which loadPairsFiles refuses.
        if (std::find(levels.begin(), levels.end(), level) == levels.end()) {
            levels.push_back(level);
        }
        from = comma + 1;
    }
    return levels;
}

// Expects files that passed readPairsFile. Entries without the level are skipped, so the files
// need not all have the same levels.
std::vector<Pair> loadPairsFiles(const std::vector<PairsFile> &files, const std::vector<std::string> &levels,
                                 bool levelInName)
{
    std::vector<Pair> pairs;
    // The level loop is the outermost, so an entry comes up again for each level. Keeping its
    // clean frame here means that three levels of one photo read the clean file once and give
    // three pairs sharing it.
    std::map<std::pair<size_t, size_t>, std::shared_ptr<const Frame>> cleanFrames;  // (file, entry)
    std::map<std::string, size_t> names;  // frame name -> its file
    for (const std::string &level : levels) {
        for (size_t fi = 0; fi < files.size(); ++fi) {
            const PairsFile &f = files[fi];
            const std::string base = directoryOf(f.path);
            // Relative names start from the directory of the pairs file, not from the working
            // directory: "c.png" in "sets/p.json" is "sets/c.png".
            const auto resolve = [&](const std::string &file) { return isAbsolute(file) ? file : base + file; };
            for (size_t i = 0; i < f.doc.size(); ++i) {
                const ordered_json &e = f.doc[i];
                if (!e["noisy"].contains(level)) {
                    continue;
                }
                std::string name = e["name"].get<std::string>();
                if (f.camera) {
                    name += "." + e["isp"].get<std::string>();
                }
                const std::string where = f.path + ": pair " + std::to_string(i) + " (" + name + ")";
                const int w = e["width"].get<int>(), h = e["height"].get<int>();
                checkFrameSize(w, h, where);
                // A reference to the map's own slot, so filling it below also fills the cache. The
                // slot is null the first time an entry is met.
                std::shared_ptr<const Frame> &clean = cleanFrames[{fi, i}];
                if (!clean) {
                    clean = std::make_shared<const Frame>(
                        loadOneFrame(resolve(e["clean"].get<std::string>()), std::nullopt, w, h, "pair " + name));
                }
                Frame noisy = loadOneFrame(resolve(e["noisy"][level].get<std::string>()), std::nullopt, w, h,
                                           "pair " + name);
                // Without the level in the name, one photo at two levels would clash with itself
                // below.
                const std::string frameName = levelInName ? name + "." + level : name;
                // emplace leaves an existing entry alone, so on a clash `seen` still gives the
                // file that used the name first, and the message can tell a repeat within one file
                // from a clash between two.
                const auto [seen, fresh] = names.emplace(frameName, fi);
                if (!fresh) {
                    inputError(where + ": a frame named " + frameName +
                               (seen->second == fi ? " is in the file twice"
                                                   : " is also in " + files[seen->second].path +
                                                         " (given twice, or names that clash)"));
                }
                Pair p = makePair(frameName, clean, std::move(noisy));
                // The resolved paths are stored, since refusePairClobber compares them with the
                // output files.
                p.files = {resolve(e["clean"].get<std::string>()), resolve(e["noisy"][level].get<std::string>())};
                p.level = level;
                if (e.contains("true_std") && e["true_std"].contains(level)) {
                    const ordered_json &t = e["true_std"][level];
                    p.trueStd = std::array<double, 3>{t["V"].get<double>(), t["U"].get<double>(),
                                                      t["overall"].get<double>()};
                }
                pairs.push_back(std::move(p));
            }
        }
    }
    return pairs;
}

std::vector<PairsFile> readPairsFiles(const std::vector<std::string> &paths)
{
    std::vector<PairsFile> files;
    for (const std::string &path : paths) {
        files.push_back(readPairsFile(path));
    }
    return files;
}

// The two ways of giving pairs exclude each other. With --pairs the levels are settled before a
// frame is read, so a mistyped level fails early.
std::vector<Pair> loadPairs(const FitOptions &o)
{
    if (!o.pairs.empty()) {
        if (!o.references.empty() || !o.noisy.empty()) {
            inputError("tuning fit: give --pairs or --reference/--noisy, not both");
        }
        if (o.level.empty()) {
            inputError("tuning fit: --pairs needs --level (the noise level to fit, e.g. medium, or a list: g4,g5,high)");
        }
        const std::vector<PairsFile> files = readPairsFiles(o.pairs);
        const std::vector<std::string> levels = levelsOf(o.level, files);
        // With a single level the frames keep their plain names; the suffix is added from two
        // levels on.
        return loadPairsFiles(files, levels, levels.size() > 1);
    }
    // References and noisy files are matched by position, so the counts must agree, and giving
    // none at all is refused too.
    if (o.references.empty() || o.references.size() != o.noisy.size()) {
        inputError("tuning fit: give --pairs PAIRS.json --level L, or as many --reference as --noisy files (" +
                   std::to_string(o.references.size()) + " and " + std::to_string(o.noisy.size()) + " given)");
    }
    const std::optional<Format> format = formatNamed(o.format);
    std::vector<Pair> pairs;
    for (size_t i = 0; i < o.references.size(); ++i) {
        const std::string name = baseName(o.noisy[i]);
        // A raw file does not state its size, so it must come from the options. Both files are
        // tested before either is read.
        for (const std::string &path : {o.references[i], o.noisy[i]}) {
            if (!isImage(inputFormatOf(path, format)) && (!o.width || !o.height)) {
                inputError("tuning fit: raw input " + path + " needs --width and --height (or --size WxH)");
            }
        }
        Frame clean = loadOneFrame(o.references[i], format, o.width.value_or(0), o.height.value_or(0), "pair " + name);
        Frame noisy = loadOneFrame(o.noisy[i], format, o.width.value_or(0), o.height.value_or(0), "pair " + name);
        pairs.push_back(makePair(name, std::make_shared<const Frame>(std::move(clean)), std::move(noisy)));
        pairs.back().files = {o.references[i], o.noisy[i]};
    }
    return pairs;
}

// The start and ladder names go in even when empty. The list is returned so that refusePairClobber
// can extend it once the frames' files are known.
std::vector<std::string> refuseNamedClobber(const FitOptions &o)
{
    if (!o.report.empty() && o.report == o.output) {
        inputError("tuning fit: --output and --report name the same file");
    }
    std::vector<std::string> inputs = o.pairs;
    inputs.push_back(o.start);
    inputs.push_back(o.ladder);
    inputs.insert(inputs.end(), o.references.begin(), o.references.end());
    inputs.insert(inputs.end(), o.noisy.begin(), o.noisy.end());
    refuseClobber(inputs, {o.output, o.report});
    return inputs;
}

// Takes the list by value and adds the frames' files to its own copy, then checks the longer list
// against the outputs again.
void refusePairClobber(std::vector<std::string> inputs, const std::vector<Pair> &pairs, const FitOptions &o)
{
    for (const Pair &p : pairs) {
        inputs.insert(inputs.end(), p.files.begin(), p.files.end());
    }
    refuseClobber(inputs, {o.output, o.report});
    // Options that were not given are empty strings in the list and are skipped here.
    for (const std::string &input : inputs) {
        if (!input.empty()) {
            refuseClobber(input, "-");  // the table goes to standard output
        }
    }
    // The workers' library logs to CNR_LOG_FILE, where that is set.
    refuseLogOnInputs(inputs);
}

}  // namespace cnrtool
