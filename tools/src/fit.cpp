/*
 * Fits the tables and thresholds of a chroma denoiser to clean/noisy frame pairs by scoring trial
 * tunings on real denoised frames. Pairs are loaded and checked first, then forked worker
 * processes inherit them, so a request over a pipe carries a pair index and the tables, and the
 * reply carries a score. A search point is a vector of grid indices that becomes one tuning for
 * each fitted ladder point (or a single tuning), and a greedy search moves it by batches of such
 * points. An optional free search then edits the tables directly, and the start is written instead
 * when it scores better than the parametric result. The outputs are committed before the result
 * table is printed.
 */
#include "fit.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cnr_tune.h"
#include "cnr_desk.h"
#include "fit_report.h"
#include "free_search.h"

namespace cnrtool {

namespace {

using nlohmann::json;

// ---- Pairs ------------------------------------------------------------

struct Pair {
    // Heads the frame's row in the result table and its error messages: the noisy file's base
    // name, or the name from the pairs file with .ISP and .LEVEL added where they apply.
    std::string name;
    std::shared_ptr<const Frame> clean;  // shared by the levels of one photo
    Frame noisy;
    std::string level;                   // the noise level of a pairs file's frame
    std::optional<std::array<double, 3>> trueStd;  // V, U, overall, where the pairs file gives them
    float estimate = 0;   // the noisy frame's overall noise estimate (ladder fits)
    // Kept so that fitTuning can refuse an output or log that would overwrite a frame it has read.
    std::vector<std::string> files;  // the files it was read from: clean, noisy
};

bool isAbsolute(const std::string &path)
{
    return !path.empty() && path[0] == '/';
}

// Keeps the trailing slash, so a file name can be appended directly: "a/b/pairs.json" gives
// "a/b/". A bare "pairs.json" gives an empty string, which leaves appended names relative to the
// working directory.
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
    const Format f = formatOf(path, format);
    std::vector<Frame> frames;
    try {
        frames = readFrames(path, f, width, height);
    } catch (const Failure &e) {
        // Thrown again with the pair's name in front. The status becomes that of a bad input,
        // whatever status the caught failure carried.
        inputError(what + ": " + e.what());
    }
    if (frames.size() != 1) {
        inputError(what + ": " + path + " holds " + std::to_string(frames.size()) + " frames; a pair holds one");
    }
    // A raw file is cut into frames by the given size, but a PNG brings its own, so it has to be
    // compared. A width of 0 means that no size was given, as for a PNG passed with --reference
    // and no --width, and then the PNG's own size stands.
    if (f == Format::Png && width > 0 && (frames[0].width != width || frames[0].height != height)) {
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
    // The scoring loops index both chroma planes by the reference's length, so the two frames must
    // agree in size before they become a pair.
    if (clean->width != noisy.width || clean->height != noisy.height) {
        inputError("pair " + name + ": the noisy frame is " + std::to_string(noisy.width) + "x" +
                   std::to_string(noisy.height) + " but its reference " + std::to_string(clean->width) + "x" +
                   std::to_string(clean->height));
    }
    // Scores compare chroma byte by byte, so V must meet V and U must meet U. Only the local
    // pointer is moved to the converted copy: the frame that loadPairsFiles caches for the photo's
    // other levels stays in the layout it was read in.
    if (clean->layout != noisy.layout) {
        Frame converted = *clean;
        convertLayout(converted, noisy.layout);
        clean = std::make_shared<const Frame>(std::move(converted));
    }
    Pair p;
    p.name = name;
    p.clean = std::move(clean);
    p.noisy = std::move(noisy);
    return p;
}

using ordered_json = nlohmann::ordered_json;

// A parsed pairs file: make_pairs.py's [{name, width, height, clean, noisy:
// {level: file}}], or make_camera_pairs.py's, whose entries also name their
// ISP ("isp") and may give the true noise std per level ("true_std": {level:
// {V, U, overall}}). A camera entry's frames are named NAME.ISP, since one
// photo comes through several ISPs.
struct PairsFile {
    std::string path;
    // An ordered document keeps keys as written, which is what gives `levels` its order; plain
    // json would sort them by name.
    ordered_json doc;
    bool camera = false;
    std::vector<std::string> levels;  // in the order the file first names them
};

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
    // The first entry decides for the whole file, and the loop refuses an entry that disagrees.
    // Frame names depend on this flag, so a mixed file would have names built in two ways.
    f.camera = f.doc[0].is_object() && f.doc[0].contains("isp");
    for (size_t i = 0; i < f.doc.size(); ++i) {
        const ordered_json &e = f.doc[i];
        const std::string where = path + ": pair " + std::to_string(i);
        // `contains` comes before each access because indexing a const document with a missing key
        // is undefined. loadPairsFiles reads these fields later without checking them again.
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("width") ||
            !e["width"].is_number_integer() || !e.contains("height") || !e["height"].is_number_integer() ||
            !e.contains("clean") || !e["clean"].is_string() || !e.contains("noisy") || !e["noisy"].is_object() ||
            e["noisy"].empty()) {
            inputError(where + " needs name, width, height, clean and noisy: {level: file}");
        }
        const std::string name = e["name"].get<std::string>();
        for (const char *side : {"width", "height"}) {  // quoted as written, before any narrowing
            // An unsigned number above INT64_MAX is held at INT64_MAX, so the range test below
            // sees a large value and not one wrapped to negative. The message prints the number
            // from the document itself. Once this passes, loadPairsFiles can take the sides as
            // int.
            const int64_t v = e[side].is_number_unsigned() && e[side].get<uint64_t>() > INT64_MAX
                                  ? INT64_MAX
                                  : e[side].get<int64_t>();
            const int64_t most = side[0] == 'w' ? kMaxFrameWidth : kMaxFrameHeight;
            if (v < 1 || v > most) {
                inputError(where + " (" + name + "): " + side + " " + e[side].dump() + " is out of range 1.." +
                           std::to_string(most));
            }
        }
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
            // A linear search keeps first-seen order, which a set would lose. That order becomes
            // the order of the frames under --level all.
            if (std::find(f.levels.begin(), f.levels.end(), level) == f.levels.end()) {
                f.levels.push_back(level);
            }
        }
        // Checked for every level listed in the object, including levels the fit won't use. The
        // `good &&` chain stops before indexing a value that is not an object or lacks the key. An
        // empty object passes, and its frames then simply have no true noise.
        if (e.contains("true_std")) {
            const ordered_json &t = e["true_std"];
            bool good = t.is_object();
            if (good) {
                for (const auto &item : t.items()) {
                    const ordered_json &s = item.value();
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

// The levels of `list` (comma-separated; "all": every level of every file,
// in the order the files name them); an input error for a level that no
// file has.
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
    // "all" has this meaning only as the whole list; inside a comma list it is looked up as an
    // ordinary level name.
    if (list == "all") {
        return all;
    }
    std::string known;
    for (const std::string &l : all) {
        known += (known.empty() ? "" : ", ") + l;
    }
    size_t from = 0;
    // The bound is inclusive so that an empty last item is seen. For "g4,g5" the items start at 0
    // and 3, and `from` ends at 6, past the length 5. For "g4," the second item starts at 3, equal
    // to the length, and is refused as an empty name; an empty list is refused in the same way.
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
        // A level listed twice is taken once. Loading it twice would give two frames of one name,
        // which loadPairsFiles refuses.
        if (std::find(levels.begin(), levels.end(), level) == levels.end()) {
            levels.push_back(level);
        }
        from = comma + 1;
    }
    return levels;
}

// The frames of every listed level that each file has: level by level, file
// by file, in the files' order. With `levelInName`, each frame's name ends
// in ".LEVEL". Two frames of one name are an input error.
std::vector<Pair> loadPairsFiles(const std::vector<PairsFile> &files, const std::vector<std::string> &levels,
                                 bool levelInName)
{
    std::vector<Pair> pairs;
    // A clean frame is read the first time one of its levels is loaded and shared by the later
    // levels of the same call, so a photo with five noisy levels is held once and not five times.
    std::map<std::pair<size_t, size_t>, std::shared_ptr<const Frame>> cleanFrames;  // (file, entry)
    // Callers that load several levels must ask for levelInName, or one photo's levels would share
    // a name and be refused here as duplicates.
    std::map<std::string, size_t> names;  // frame name -> its file
    for (const std::string &level : levels) {
        for (size_t fi = 0; fi < files.size(); ++fi) {
            const PairsFile &f = files[fi];
            const std::string base = directoryOf(f.path);
            // Relative names are taken from the pairs file's own directory, so a fit gives the
            // same result from any working directory.
            const auto resolve = [&](const std::string &file) { return isAbsolute(file) ? file : base + file; };
            for (size_t i = 0; i < f.doc.size(); ++i) {
                const ordered_json &e = f.doc[i];
                // An entry without this level is passed over, since files may offer different
                // levels; levelsOf has already made sure that some file has it.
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
                // A reference into the map: the entry is null on first use, and filling it here
                // fills the cache.
                std::shared_ptr<const Frame> &clean = cleanFrames[{fi, i}];
                if (!clean) {
                    clean = std::make_shared<const Frame>(
                        loadOneFrame(resolve(e["clean"].get<std::string>()), std::nullopt, w, h, "pair " + name));
                }
                Frame noisy = loadOneFrame(resolve(e["noisy"][level].get<std::string>()), std::nullopt, w, h,
                                           "pair " + name);
                const std::string frameName = levelInName ? name + "." + level : name;
                // emplace leaves an existing entry alone, so on a clash `seen` still points to the
                // file that used the name first, and the message can tell a repeat inside one file
                // from a clash between two.
                const auto [seen, fresh] = names.emplace(frameName, fi);
                if (!fresh) {
                    inputError(where + ": a frame named " + frameName +
                               (seen->second == fi ? " is in the file twice"
                                                   : " is also in " + files[seen->second].path +
                                                         " (given twice, or names that clash)"));
                }
                Pair p = makePair(frameName, clean, std::move(noisy));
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

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
        // Names carry the level only when several are fitted; with one level they stay as the
        // pairs file gives them.
        return loadPairsFiles(files, levels, levels.size() > 1);
    }
    if (o.references.empty() || o.references.size() != o.noisy.size()) {
        inputError("tuning fit: give --pairs PAIRS.json --level L, or as many --reference as --noisy files (" +
                   std::to_string(o.references.size()) + " and " + std::to_string(o.noisy.size()) + " given)");
    }
    // An empty --format leaves the choice to each file's extension. The command line admits only
    // nv21, nv12 and png, so what is neither png nor nv12 here is nv21.
    const std::optional<Format> format =
        o.format.empty() ? std::nullopt
                         : std::optional<Format>(o.format == "png" ? Format::Png
                                                                   : o.format == "nv12" ? Format::Nv12 : Format::Nv21);
    std::vector<Pair> pairs;
    for (size_t i = 0; i < o.references.size(); ++i) {
        const std::string name = baseName(o.noisy[i]);
        for (const std::string &path : {o.references[i], o.noisy[i]}) {
            // A raw file does not tell its own size, so both sides are needed before it is read.
            // For a PNG, a missing size is passed on as 0, which turns off the size comparison in
            // loadOneFrame.
            if (formatOf(path, format) != Format::Png && (!o.width || !o.height)) {
                inputError("tuning fit: raw input " + path + " needs --width and --height");
            }
        }
        Frame clean = loadOneFrame(o.references[i], format, o.width.value_or(0), o.height.value_or(0), "pair " + name);
        Frame noisy = loadOneFrame(o.noisy[i], format, o.width.value_or(0), o.height.value_or(0), "pair " + name);
        pairs.push_back(makePair(name, std::make_shared<const Frame>(std::move(clean)), std::move(noisy)));
        pairs.back().files = {o.references[i], o.noisy[i]};
    }
    return pairs;
}

// ---- Scores -----------------------------------------------------------

constexpr double kMaxPsnr = 100;  // identical planes score this, not infinity

// Peak signal-to-noise ratio over both chroma channels together, with 255 as the peak. If every
// byte is off by one level, the squared error equals the byte count and the result is 10 *
// log10(65025), about 48.13 dB.
double chromaPsnr(const Frame &reference, const Frame &test)
{
    double se = 0;
    for (size_t i = 0; i < reference.chroma.size(); ++i) {
        const double d = static_cast<double>(reference.chroma[i]) - test.chroma[i];
        se += d * d;
    }
    // Avoids a division by zero. The cap below is needed as well: one byte off by one level in a
    // million gives about 108.1 dB, which would otherwise rank above a perfect match.
    if (se == 0) {
        return kMaxPsnr;
    }
    return std::min(kMaxPsnr, 10 * std::log10(255.0 * 255.0 * static_cast<double>(reference.chroma.size()) / se));
}

// Higher is better for both metrics, so the search maximises either one without knowing which it
// has. Both frames must have the same size and chroma layout, as makePair arranges.
double score(const Frame &reference, const Frame &test, bool ssim)
{
    if (!ssim) {
        return chromaPsnr(reference, test);
    }
    ChromaQuality q;
    q.add(reference, test);
    return q.ssim();
}

// ---- Worker processes -------------------------------------------------

// One denoising job: a pair and the tables of a tuning (the 64 range
// entries the filter reads).
struct Request {
    // An index into the pairs vector that the worker inherited at the fork, so no frame crosses
    // the pipe. The struct travels as raw bytes, which works because both ends are the same
    // program.
    uint32_t pair;
    uint8_t thr[2][4];
    uint8_t spatial[2][3][kSpatialEntries];
    uint8_t range[2][3][kRangeEntries];
};

struct Reply {
    int32_t status;  // 0, or -1 when the denoiser failed
    double score;
};

Request requestFor(uint32_t pair, const CnrTuning &t)
{
    // Copies the table bytes out of the tuning's pointers. The request stays valid after the
    // tuning and its tables are gone, and pointers would mean nothing in another process.
    Request r;
    r.pair = pair;
    std::copy(t.thr0, t.thr0 + 4, r.thr[0]);
    std::copy(t.thr1, t.thr1 + 4, r.thr[1]);
    for (int k = 0; k < 3; ++k) {
        std::copy(t.spatial0[k], t.spatial0[k] + kSpatialEntries, r.spatial[0][k]);
        std::copy(t.spatial1[k], t.spatial1[k] + kSpatialEntries, r.spatial[1][k]);
        std::copy(t.range0[k], t.range0[k] + kRangeEntries, r.range[0][k]);
        std::copy(t.range1[k], t.range1[k] + kRangeEntries, r.range[1][k]);
    }
    return r;
}

// The reverse of requestFor, but without copying tables: the record points into `r`, so the
// request must stay alive and unchanged while the record is in use.
CnrTuning recordOf(const Request &r)
{
    CnrTuning t;
    for (int i = 0; i < 4; ++i) {
        t.thr0[i] = r.thr[0][i];
        t.thr1[i] = r.thr[1][i];
    }
    for (int k = 0; k < 3; ++k) {
        t.spatial0[k] = r.spatial[0][k];
        t.spatial1[k] = r.spatial[1][k];
        t.range0[k] = r.range[0][k];
        t.range1[k] = r.range[1][k];
    }
    return t;
}

// Moves all `bytes` through `step` (read or write), retrying interrupted and
// partial transfers; false at the end of the stream or on an error.
template <typename Byte, typename Step>
bool transferFull(int fd, Byte *data, size_t bytes, Step step)
{
    while (bytes > 0) {
        const ssize_t n = step(fd, data, bytes);
        // A signal that arrives before any byte has moved is not a failure, so the same transfer
        // is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the stream. False is also returned when the stream ends part way
        // through, so a caller never takes half a message for a whole one.
        if (n <= 0) {
            return false;
        }
        data += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

bool readFull(int fd, void *data, size_t bytes)
{
    return transferFull(fd, static_cast<uint8_t *>(data), bytes, ::read);
}

bool writeFull(int fd, const void *data, size_t bytes)
{
    return transferFull(fd, static_cast<const uint8_t *>(data), bytes, ::write);
}

// A worker: denoises the requested pair with the requested tuning and
// replies with its score, until its request pipe closes.
[[noreturn]] void workerMain(int in, int out, const std::vector<Pair> &pairs, bool ssim)
{
    try {
        // One library session serves all the requests of this worker. It is opened after the fork,
        // so each process has its own.
        Session library(false);
        Frame work;
        Request request;
        while (readFull(in, &request, sizeof request)) {
            // Starts out as a failure, so a pair index out of range or a denoiser error is still
            // answered. The parent waits for one reply per request and would block without it.
            Reply reply{-1, 0};
            if (request.pair < pairs.size()) {
                const Pair &p = pairs[request.pair];
                // The denoiser works in place, so it gets a copy and the pair's noisy frame stays
                // intact for the next tuning. Reusing `work` across requests lets its buffers be
                // reused too.
                work = p.noisy;
                // Points into `request`, which stays untouched until the next readFull, after the
                // frame has been denoised and scored.
                const CnrTuning record = recordOf(request);
                // A failed frame is reported and the loop goes on; scoreAll then ends the fit when
                // it sees the status. An exception of another type reaches the outer handler and
                // ends the worker, which the parent notices as a closed pipe.
                try {
                    library.denoise(work, record, "pair " + p.name);
                    reply = Reply{0, score(*p.clean, work, ssim)};
                } catch (const Failure &e) {
                    fprintf(stderr, "cnrtool: %s\n", e.what());
                }
            }
            if (!writeFull(out, &reply, sizeof reply)) {
                break;
            }
        }
        library.finish();
    } catch (const std::exception &e) {
        fprintf(stderr, "cnrtool: worker: %s\n", e.what());
    }
    fflush(stderr);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which must run
    // and be written once, by the parent. It does not flush, hence the explicit fflush of stderr.
    // The status says nothing about success; the replies and the pipe do that.
    _exit(0);
}

class Workers {
  public:
    // Forks the workers at once, so `pairs` must be complete by now: a child sees the frames as
    // they were at the fork and no later change to them.
    Workers(int count, const std::vector<Pair> &pairs, bool ssim)
    {
        signal(SIGPIPE, SIG_IGN);  // a worker that died shows as a failed write
        // Output still buffered here would be copied into each child and could appear more than
        // once.
        fflush(stdout);
        fflush(stderr);
        for (int i = 0; i < count; ++i) {
            int down[2], up[2];
            if (pipe(down) != 0) {
                processingError(std::string("cannot start the worker processes: ") + strerror(errno));
            }
            if (pipe(up) != 0) {
                close(down[0]);
                close(down[1]);
                processingError(std::string("cannot start the worker processes: ") + strerror(errno));
            }
            const pid_t pid = fork();
            if (pid < 0) {
                processingError(std::string("cannot start the worker processes: ") + strerror(errno));
            }
            if (pid == 0) {
                close(down[1]);
                close(up[0]);
                // The child inherits the parent's ends of the pipes to the workers started before
                // it. If it kept them, an earlier worker's request pipe would still have a writer
                // after the parent closed its own end, that worker would never see the end of its
                // input, and the destructor would wait forever.
                for (int fd : toChild_) {
                    close(fd);
                }
                for (int fd : fromChild_) {
                    close(fd);
                }
                workerMain(down[0], up[1], pairs, ssim);
            }
            // The child's ends are closed in the parent so that a worker's death shows up: with no
            // writer left on the reply pipe, readFull returns false instead of blocking. It also
            // keeps later children from inheriting them.
            close(down[0]);
            close(up[1]);
            pids_.push_back(pid);
            toChild_.push_back(down[1]);
            fromChild_.push_back(up[0]);
        }
    }

    ~Workers()
    {
        // Closing the request pipes is what tells the workers to stop, so it has to come before
        // waitpid. A worker in the middle of a frame finishes it first; its reply then fails to
        // write, because the reading ends are closed too, and it leaves its loop.
        for (int fd : toChild_) {
            close(fd);
        }
        for (int fd : fromChild_) {
            close(fd);
        }
        for (pid_t pid : pids_) {
            int status;
            waitpid(pid, &status, 0);
        }
    }

    // A copy would close the same descriptors and wait for the same processes a second time.
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // Runs every request; the replies in the requests' order.
    std::vector<Reply> run(const std::vector<Request> &requests)
    {
        std::vector<Reply> replies(requests.size());
        // A worker has at most one request in hand, and -1 marks an idle one. Since a worker reads
        // its whole request before it answers, neither side can be stuck writing while the other
        // one writes.
        std::vector<long> busy(pids_.size(), -1);  // request index per worker
        size_t next = 0, done = 0;
        const auto dispatch = [&](size_t w) {
            // With no request left the worker just stays idle, which also covers a batch smaller
            // than the number of workers.
            if (next < requests.size()) {
                if (!writeFull(toChild_[w], &requests[next], sizeof(Request))) {
                    processingError("a worker process ended unexpectedly");
                }
                busy[w] = static_cast<long>(next++);
            }
        };
        for (size_t w = 0; w < pids_.size(); ++w) {
            dispatch(w);
        }
        std::vector<pollfd> fds(pids_.size());
        while (done < requests.size()) {
            for (size_t w = 0; w < pids_.size(); ++w) {
                // poll ignores a negative descriptor, so idle workers take no part in the wait. An
                // empty batch does not reach this loop at all.
                fds[w] = pollfd{busy[w] >= 0 ? fromChild_[w] : -1, POLLIN, 0};
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                processingError(std::string("waiting for the worker processes: ") + strerror(errno));
            }
            for (size_t w = 0; w < pids_.size(); ++w) {
                // Tests for any event, not just POLLIN: a worker that died shows as a hang-up, and
                // the read below then fails and ends the fit.
                if (busy[w] < 0 || fds[w].revents == 0) {
                    continue;
                }
                Reply reply;
                if (!readFull(fromChild_[w], &reply, sizeof reply)) {
                    processingError("a worker process ended unexpectedly");
                }
                // Replies arrive in the order the workers finish, so each is stored under the
                // index of its own request. That keeps results in request order whatever the
                // timing.
                replies[static_cast<size_t>(busy[w])] = reply;
                busy[w] = -1;
                ++done;
                dispatch(w);
            }
        }
        return replies;
    }

  private:
    std::vector<pid_t> pids_;
    std::vector<int> toChild_, fromChild_;
};

// ---- The search space -------------------------------------------------

enum class Kind { Threshold, SpatialSigma, RangeSigma, RangeShape };

// One coordinate of the search: its value is index / scale.
struct Axis {
    // `lo` and `hi` are inclusive grid indices, and `scale` converts an index to a value: index 40
    // with scale 20 is a spatial sigma of 2 pixels. An integer grid makes points exact to compare,
    // which the search's record of visited points relies on.
    Kind kind;
    int layer;    // 1..4 for thresholds, 2..4 for the filter
    int channel;  // 0, 1, or -1 for both
    int scale, lo, hi, unit;  // unit: the coarse search's step, in grid steps
    int point = 0;            // the ladder point whose tuning it sets
};

// The ranges and steps of the whole parametric search are set here. One unit of the coarse search
// is 1 for a threshold, 0.1 pixel for a spatial sigma, 0.5 level for a range sigma and 0.25 for a
// range shape.
Axis axisOf(Kind kind, int layer, int channel)
{
    switch (kind) {
    case Kind::Threshold:
        return Axis{kind, layer, channel, 1, 0, 64, 1};
    case Kind::SpatialSigma:
        return Axis{kind, layer, channel, 20, 0, 160, 2};  // 0 .. 8 pixels by 0.05
    case Kind::RangeSigma:
        return Axis{kind, layer, channel, 4, 0, 800, 2};  // 0 .. 200 levels by 0.25
    case Kind::RangeShape:
    default:
        return Axis{kind, layer, channel, 8, static_cast<int>(kMinRangeShape * 8), static_cast<int>(kMaxRangeShape * 8),
                    2};  // 0.5 .. 8 by 0.125
    }
}

// Gives 13 axes when the channels share parameters (4 thresholds, then 3 kinds for each of 3
// layers) and 26 with perChannel. The axes of one point stay next to each other in the final list,
// and the pairwise polishing loop depends on that.
std::vector<Axis> searchAxes(bool perChannel, int point)
{
    std::vector<Axis> axes;
    const std::vector<int> channels = perChannel ? std::vector<int>{0, 1} : std::vector<int>{-1};
    for (int c : channels) {
        for (int layer = 1; layer <= 4; ++layer) {
            axes.push_back(axisOf(Kind::Threshold, layer, c));
        }
        for (Kind kind : {Kind::SpatialSigma, Kind::RangeSigma, Kind::RangeShape}) {
            for (int layer = 2; layer <= 4; ++layer) {
                axes.push_back(axisOf(kind, layer, c));
            }
        }
    }
    for (Axis &a : axes) {
        a.point = point;
    }
    return axes;
}

// Layers 2..4 map to indices 0..2. Thresholds have layers 1..4 and a field of their own, so
// callers handle that kind before they come here; it would otherwise fall through to the range
// shape.
double &fieldOf(TuningParameters &p, Kind kind, int layer, int c)
{
    switch (kind) {
    case Kind::SpatialSigma:
        return p.spatialSigma[c][layer - 2];
    case Kind::RangeSigma:
        return p.rangeSigma[c][layer - 2];
    case Kind::RangeShape:
    default:
        return p.rangeShape[c][layer - 2];
    }
}

using Point = std::vector<int>;

// Turns the coordinates of one ladder point into parameters. Axes of other points are skipped, and
// an axis with channel -1 writes its value to both channels.
TuningParameters parametersAt(const std::vector<Axis> &axes, const Point &x, int point = 0)
{
    TuningParameters p;
    for (size_t i = 0; i < axes.size(); ++i) {
        const Axis &a = axes[i];
        if (a.point != point) {
            continue;
        }
        for (int c = 0; c < 2; ++c) {
            if (a.channel >= 0 && a.channel != c) {
                continue;
            }
            if (a.kind == Kind::Threshold) {
                p.threshold[c][a.layer - 1] = x[i];
            } else {
                fieldOf(p, a.kind, a.layer, c) = static_cast<double>(x[i]) / a.scale;
            }
        }
    }
    return p;
}

// Sets the coordinates of `point` in x from p.
void setPoint(const std::vector<Axis> &axes, const TuningParameters &p, int point, Point &x)
{
    // Coordinates that other points have already set survive the resize, so fitTuning can fill one
    // vector point by point.
    x.resize(axes.size());
    for (size_t i = 0; i < axes.size(); ++i) {
        const Axis &a = axes[i];
        if (a.point != point) {
            continue;
        }
        // A shared axis is read from channel 0. That loses nothing, because approximateTuning with
        // `shared` and the built-in start both give the two channels equal values.
        const int c = std::max(a.channel, 0);
        // The const_cast is there only to reuse fieldOf; the value is read and not changed.
        const double v = a.kind == Kind::Threshold ? p.threshold[c][a.layer - 1]
                                                   : fieldOf(const_cast<TuningParameters &>(p), a.kind, a.layer, c);
        // Rounds to the grid and clamps to the axis, so the point can differ a little from the
        // parameters given. A range sigma of 10 becomes index 40, and one of 250 is held at 800,
        // which is 200 levels.
        x[i] = std::clamp(static_cast<int>(std::lround(v * a.scale)), a.lo, a.hi);
    }
}

// ---- Approximating a given tuning -------------------------------------

double tableDistance(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t n)
{
    // Sum of squared differences over the first `n` entries; both tables must be at least that
    // long.
    double d = 0;
    for (size_t i = 0; i < n; ++i) {
        const double e = static_cast<double>(a[i]) - b[i];
        d += e * e;
    }
    return d;
}

// Range sigma and shape indices (scales 4 and 8) closest to the tables of
// `channels`, coarse to fine.
std::pair<int, int> closestRange(const Tuning &t, int layer, const std::vector<int> &channels)
{
    // The axes are used only for their bounds and scales, so the values tried here are on the same
    // grid as the search.
    const Axis sa = axisOf(Kind::RangeSigma, layer, -1), pa = axisOf(Kind::RangeShape, layer, -1);
    const auto distance = [&](int s, int p) {
        const std::vector<uint8_t> table = rangeTable(static_cast<double>(s) / sa.scale, static_cast<double>(p) / pa.scale);
        double d = 0;
        for (int c : channels) {
            d += tableDistance(table, t.range[c][layer - 2], kRangeEntries);
        }
        return d;
    };
    std::pair<int, int> best{0, 16};
    double bestD = std::numeric_limits<double>::max();
    // Sigma moves by 8 indices (2 levels) and shape by 4 (0.5), which takes 101 * 16 = 1616
    // tables. Trying the full grid would take 801 * 61 = 48861.
    for (int s = sa.lo; s <= sa.hi; s += 8) {
        for (int p = pa.lo; p <= pa.hi; p += 4) {
            const double d = distance(s, p);
            if (d < bestD) {
                bestD = d;
                best = {s, p};
            }
        }
    }
    // The centre is copied because `best` changes while the finer pass runs. That pass reaches one
    // coarse step to either side, which covers the gaps around the centre with at most 17 * 9 =
    // 153 more tables.
    const std::pair<int, int> coarse = best;
    for (int s = std::max(sa.lo, coarse.first - 8); s <= std::min(sa.hi, coarse.first + 8); ++s) {
        for (int p = std::max(pa.lo, coarse.second - 4); p <= std::min(pa.hi, coarse.second + 4); ++p) {
            const double d = distance(s, p);
            if (d < bestD) {
                bestD = d;
                best = {s, p};
            }
        }
    }
    return best;
}

// With one parameter, the 161 grid values are few enough to try them all. Given two channels, it
// picks the sigma whose table has the smallest summed distance to both. On a tie the smaller sigma
// wins, since a later one must be strictly closer.
int closestSpatial(const Tuning &t, int layer, const std::vector<int> &channels)
{
    const Axis a = axisOf(Kind::SpatialSigma, layer, -1);
    int best = 0;
    double bestD = std::numeric_limits<double>::max();
    for (int s = a.lo; s <= a.hi; ++s) {
        const std::vector<uint8_t> table = spatialTable(static_cast<double>(s) / a.scale);
        double d = 0;
        for (int c : channels) {
            d += tableDistance(table, t.spatial[c][layer - 2], kSpatialEntries);
        }
        if (d < bestD) {
            bestD = d;
            best = s;
        }
    }
    return best;
}

// ---- Output -----------------------------------------------------------

std::string joined(const std::vector<double> &values)
{
    std::string out;
    for (double v : values) {
        char text[32];
        // %.10g drops trailing zeros, so a grid value such as 2.5 prints as "2.5" and goes back
        // into a command line unchanged.
        snprintf(text, sizeof text, "%.10g", v);
        out += (out.empty() ? "" : ",") + std::string(text);
    }
    return out;
}

std::string formatScore(double v, bool ssim)
{
    char text[32];
    snprintf(text, sizeof text, ssim ? "%.5f" : "%.3f", v);
    return text;
}

}  // namespace

// Writes the parameters as options. Where the channels agree, one option serves both, as in
// "--threshold 8,6,2,0"; where they differ, the names get the suffixes 0 and 1 and both lists are
// given.
std::string makeArguments(const TuningParameters &p)
{
    std::string out;
    const auto option = [&](const std::string &name, const std::vector<double> &v0, const std::vector<double> &v1) {
        if (v0 == v1) {
            out += (out.empty() ? "--" : " --") + name + " " + joined(v0);
        } else {
            out += (out.empty() ? "--" : " --") + name + "0 " + joined(v0) + " --" + name + "1 " + joined(v1);
        }
    };
    std::vector<double> t[2], s[2], r[2], q[2];
    for (int c = 0; c < 2; ++c) {
        t[c].assign(p.threshold[c].begin(), p.threshold[c].end());
        s[c].assign(p.spatialSigma[c].begin(), p.spatialSigma[c].end());
        r[c].assign(p.rangeSigma[c].begin(), p.rangeSigma[c].end());
        q[c].assign(p.rangeShape[c].begin(), p.rangeShape[c].end());
    }
    option("threshold", t[0], t[1]);
    option("spatial-sigma", s[0], s[1]);
    option("range-sigma", r[0], r[1]);
    option("range-shape", q[0], q[1]);
    return out;
}

// The mean of the scores, less kGuardWeight times the total shortfall. The shortfall is a sum and
// not a mean, so a frame's penalty does not shrink as more frames are added. With a noisy score of
// 34 and a guard of 0.1, a frame at 34.05 adds 0.05. A guard of 0 leaves the plain mean, and an
// empty list counts as mean 0.
double guardedScore(const std::vector<double> &scores, const std::vector<double> &noisy,
                    const std::vector<bool> &counted, double guard, int *shortOf)
{
    double sum = 0, shortfall = 0;
    int n = 0;
    for (size_t i = 0; i < scores.size(); ++i) {
        sum += scores[i];
        // A frame the ladder leaves off scores exactly its noisy score, so it would be short by
        // the whole guard whatever the search did; `counted` keeps it out.
        if (guard > 0 && counted[i] && scores[i] < noisy[i] + guard) {
            shortfall += noisy[i] + guard - scores[i];
            ++n;
        }
    }
    if (shortOf) {
        *shortOf = n;
    }
    return (scores.empty() ? 0 : sum / static_cast<double>(scores.size())) - kGuardWeight * shortfall;
}

// Finds the parameters whose tables lie closest to a given tuning, so that the parametric search
// can start from it. With `shared`, one set is matched to both channels together and written to
// both.
TuningParameters approximateTuning(const Tuning &t, bool shared)
{
    TuningParameters p;
    for (int c = 0; c < 2; ++c) {
        const std::vector<int> channels = shared ? std::vector<int>{0, 1} : std::vector<int>{c};
        for (int layer = 1; layer <= 4; ++layer) {
            int sum = 0;
            for (int k : channels) {
                // Thresholds are stored from the last layer to the first: layer 1 is at index 3
                // and layer 4 at index 0.
                sum += t.thr[k][4 - layer];
            }
            // An integer mean rounded half up: 7 and 8 give (15 + 1) / 2 = 8. For a single channel
            // the added half is 0 and the value passes unchanged.
            p.threshold[c][layer - 1] = (sum + static_cast<int>(channels.size()) / 2) / static_cast<int>(channels.size());
        }
        for (int layer = 2; layer <= 4; ++layer) {
            p.spatialSigma[c][layer - 2] =
                static_cast<double>(closestSpatial(t, layer, channels)) / axisOf(Kind::SpatialSigma, layer, -1).scale;
            const std::pair<int, int> range = closestRange(t, layer, channels);
            p.rangeSigma[c][layer - 2] = static_cast<double>(range.first) / axisOf(Kind::RangeSigma, layer, -1).scale;
            p.rangeShape[c][layer - 2] = static_cast<double>(range.second) / axisOf(Kind::RangeShape, layer, -1).scale;
        }
    }
    return p;
}

// The parser keeps references to the fields of `o` and fills them when the command line is parsed,
// so `o` must outlive that. --guard is held as text because it also accepts "off"; fitTuning
// parses it.
CLI::App *addFitCommand(CLI::App *tuning, FitOptions &o)
{
    CLI::App *fit = tuning->add_subcommand(
        "fit", "Fit a tuning to clean/noisy pairs: maximise the mean chroma PSNR (or SSIM) of the denoised frames");
    fit->add_option("--pairs", o.pairs,
                    "Pairs file (repeat for more): [{name, width, height, clean, noisy: {level: file}}], or a "
                    "camera pairs file whose entries also give isp and true_std; paths relative to it unless "
                    "absolute");
    fit->add_option("--level", o.level,
                    "Noise levels to fit (keys of the noisy objects): one, a comma list (g4,g5,high), or all; each "
                    "pairs file gives its frames at the listed levels it has");
    fit->add_option("-r,--reference", o.references, "A clean frame (repeat, one per --noisy)");
    fit->add_option("-n,--noisy", o.noisy, "Its noisy frame (repeat)");
    fit->add_option("-W,--width", o.width, "Frame width of raw --reference/--noisy frames");
    fit->add_option("-H,--height", o.height, "Frame height of raw --reference/--noisy frames");
    fit->add_option("-f,--format", o.format, "Format of the --reference/--noisy frames, overriding the extensions")
        ->check(CLI::IsMember({"nv21", "nv12", "png"}));
    fit->add_option("-o,--output", o.output, "Tuning file to write")->required();
    fit->add_option("--start", o.start, "Tuning to start from (default: built-in moderate parameters)");
    fit->add_option("--metric", o.metric, "What to maximise: mean chroma psnr or ssim over the pairs")
        ->check(CLI::IsMember({"psnr", "ssim"}));
    fit->add_option("--report", o.report, "PNG: score against step, and the fitted filter curves");
    fit->add_option("--ladder", o.ladder,
                    "Fit the tunings of this ladder's points together, as --tuning auto applies them: the pairs "
                    "at each point's level (with --level: at the listed levels), each denoised with the tuning the "
                    "ladder gives for its noise estimate; --output is the ladder with the fitted tunings");
    fit->add_option("--guard", o.guard,
                    "Guard every frame: penalise each denoised frame that ends below its noisy score + GUARD "
                    "(metric units) by what it falls short; \"off\" or 0 fits the plain mean (default: 0.1 dB "
                    "for --ladder with psnr, else off)");
    fit->add_flag("--per-channel", o.perChannel, "Fit each chroma channel's parameters on its own");
    fit->add_option("-j,--jobs", o.jobs, "Worker processes (default: one per core)")->check(CLI::Range(1, 256));
    fit->add_option("--max-steps", o.maxSteps, "Most search steps after the starting scan")->check(CLI::Range(0, 100000));
    fit->add_option("--search", o.search,
                    "parametric: the families of tuning make; free: then a coordinate search on the tables "
                    "themselves (per-channel thresholds, any radial spatial profile, any non-increasing range "
                    "table), from the parametric result or the start, whichever scores better")
        ->check(CLI::IsMember({"parametric", "free"}));
    fit->add_option("--free-steps", o.freeSteps, "Most steps of the free search")->check(CLI::Range(0, 100000));
    return fit;
}

namespace {

// Copies a ladder point's tables into vectors, in the same shape as a tuning read from a file, so
// both kinds of fit share the rest of the code. setPointTuning goes the other way.
Tuning tuningOf(const CnrLadderPoint &point)
{
    Tuning t;
    for (int c = 0; c < 2; ++c) {
        std::copy(point.thr[c], point.thr[c] + 4, t.thr[c].begin());
        for (int k = 0; k < 3; ++k) {
            t.spatial[c][k].assign(point.tables.spatial[c][k], point.tables.spatial[c][k] + kSpatialEntries);
            t.range[c][k].assign(point.tables.range[c][k], point.tables.range[c][k] + kRangeEntries);
        }
    }
    return t;
}

void setPointTuning(CnrLadderPoint &point, const Tuning &t)
{
    for (int c = 0; c < 2; ++c) {
        std::copy(t.thr[c].begin(), t.thr[c].end(), point.thr[c]);
        for (int k = 0; k < 3; ++k) {
            std::copy(t.spatial[c][k].begin(), t.spatial[c][k].end(), point.tables.spatial[c][k]);
            // The tuning's range table may be longer than what the filter reads, so the copy is
            // bounded by kRangeEntries.
            std::copy(t.range[c][k].begin(), t.range[c][k].begin() + kRangeEntries, point.tables.range[c][k]);
        }
    }
}

// Builds the "tuning" object of a ladder point, with one key per channel and kind. Range tables
// are written at the full length the tuning holds, not cut to kRangeEntries.
json tuningJson(const Tuning &t)
{
    json doc;
    for (int c = 0; c < 2; ++c) {
        doc["thr" + std::to_string(c)] = std::vector<int>(t.thr[c].begin(), t.thr[c].end());
    }
    for (int c = 0; c < 2; ++c) {
        json spatial = json::array(), range = json::array();
        for (int k = 0; k < 3; ++k) {
            spatial.push_back(std::vector<int>(t.spatial[c][k].begin(), t.spatial[c][k].end()));
            range.push_back(std::vector<int>(t.range[c][k].begin(), t.range[c][k].end()));
        }
        doc["spatial" + std::to_string(c)] = spatial;
        doc["range" + std::to_string(c)] = range;
    }
    return doc;
}

// Images of the same width, one above the other.
Image stacked(const std::vector<Image> &images)
{
    // Rows are stored from the top down, so appending pixel data stacks the images. This works
    // only when their widths are equal, as the width is taken from the first one.
    Image out;
    out.width = images.empty() ? 0 : images[0].width;
    for (const Image &im : images) {
        out.height += im.height;
        out.rgb.insert(out.rgb.end(), im.rgb.begin(), im.rgb.end());
    }
    return out;
}

// The ladder being fitted: its points, which of them carry a tuning, and
// its document (kept to be written back with the fitted tunings).
struct LadderFit {
    CnrLadder ladder;
    // The same index is used for ladder.points and for the document's "points" array, so both must
    // list the points in the same order.
    std::vector<int> tuned;  // indices of the points that are not "off"
    json doc;
};

LadderFit loadLadder(const std::string &path)
{
    LadderFit f;
    char error[256];
    // The file is read twice: once by the library, which gives the points as --tuning auto applies
    // them, and once as JSON, so that fields the fit does not touch are written back.
    if (cnr_ladder_load(path.c_str(), &f.ladder, error, sizeof error) != 0) {
        inputError(error);
    }
    const std::string text = readWhole(path, "cannot read the ladder");
    try {
        f.doc = json::parse(text);
    } catch (const json::exception &e) {
        inputError(path + ": not valid JSON: " + e.what());
    }
    for (int i = 0; i < f.ladder.count; ++i) {
        if (!f.ladder.points[i].off) {
            // Required even when --level names the levels, since the point's label is also used in
            // the report and in the printed arguments.
            if (f.ladder.points[i].label[0] == '\0') {
                inputError(path + ": point " + std::to_string(i) +
                           " has no \"level\": a ladder fit takes its pairs from the level of each point");
            }
            f.tuned.push_back(i);
        }
    }
    if (f.tuned.empty()) {
        inputError(path + ": every point is \"off\": nothing to fit");
    }
    return f;
}

// A fit measures what the library does to the frames: refused when its
// switch has turned denoising off (every tuning would score the noisy
// frames). The library runs in this process only for the test, and has
// stopped before the workers start.
void refuseSwitchedOff()
{
    Session library(false);
    const bool off = library.switchedOff();
    // The session is finished before the result is acted on, so the library has stopped both when
    // the error is thrown and when the workers are forked.
    library.finish();
    if (off) {
        std::string value;
        const char *env = getenv("cnr");
        // The value goes into an error message, so it is cut at 32 characters and unprintable
        // bytes become '?'. The cast is needed because isprint is undefined for negative values.
        for (const char *c = env != nullptr ? env : ""; *c != '\0' && value.size() < 32; ++c) {
            value += std::isprint(static_cast<unsigned char>(*c)) ? *c : '?';
        }
        inputError("tuning fit: denoising is switched off (cnr=\"" + value +
                   "\"; the library denoises only with cnr=yes or cnr unset): a fit would measure nothing");
    }
}

}  // namespace

// Bad input ends in a thrown Failure and success returns 0. The order of the stages matters:
// options and overwrite checks, pairs, the probe of the library's switch, the check of the
// outputs, and only then the fork, because the workers keep the pairs as they are at that moment.
int fitTuning(const FitOptions &o)
{
    const auto began = std::chrono::steady_clock::now();
    const bool ssim = o.metric == "ssim";
    const char *unit = ssim ? "SSIM" : "dB";
    const bool ladderMode = !o.ladder.empty();
    // Nothing the fit reads may be written: the files named here now, the
    // frames once the pairs are read.
    if (!o.report.empty() && o.report == o.output) {
        inputError("tuning fit: --output and --report name the same file");
    }
    // This first check covers the files named on the command line and runs before any frame is
    // read, so a mistaken output name fails at once. The start and the ladder are added even when
    // they are empty.
    std::vector<std::string> inputs = o.pairs;
    inputs.push_back(o.start);
    inputs.push_back(o.ladder);
    inputs.insert(inputs.end(), o.references.begin(), o.references.end());
    inputs.insert(inputs.end(), o.noisy.begin(), o.noisy.end());
    refuseClobber(inputs, {o.output, o.report});
    if (ladderMode && (o.pairs.empty() || !o.start.empty())) {
        inputError("tuning fit: --ladder takes --pairs (and, optionally, --level), without --start: it starts "
                   "from the ladder's own tunings");
    }
    // The default margin is in dB, so it is used only for a ladder fit scored by PSNR; an SSIM fit
    // or a single tuning has no guard unless one is given.
    double guard = ladderMode && !ssim ? kLadderGuardDb : 0;
    if (!o.guard.empty() && o.guard != "off") {
        char *end = nullptr;
        errno = 0;
        guard = strtod(o.guard.c_str(), &end);
        // In turn this refuses text with no number, trailing characters such as "0.1x", values out
        // of range for a double, "inf" and "nan", and negative margins. The upper limit follows
        // the metric's own scale.
        if (end == o.guard.c_str() || *end != '\0' || errno != 0 || !std::isfinite(guard) || guard < 0 ||
            guard > (ssim ? 1.0 : 100.0)) {
            inputError("tuning fit: --guard " + o.guard + ": not a margin: give off, or a number from 0 to " +
                       (ssim ? "1 (SSIM)" : "100 (dB)"));
        }
    } else if (o.guard == "off") {
        guard = 0;
    }

    // The tunings being fitted: one, or one per tuned ladder point.
    std::optional<LadderFit> ladder;
    std::vector<Tuning> startTunings;
    std::vector<Pair> pairs;
    if (ladderMode) {
        ladder = loadLadder(o.ladder);
        const std::vector<PairsFile> files = readPairsFiles(o.pairs);
        for (size_t j = 0; j < ladder->tuned.size(); ++j) {
            // startTunings[j] belongs to the ladder point tuned[j]; candidates and fitted tunings
            // keep this numbering.
            startTunings.push_back(tuningOf(ladder->ladder.points[ladder->tuned[j]]));
        }
        if (!o.level.empty()) {
            // Every listed level of every file, each frame denoised with
            // what the ladder gives for its own estimate.
            pairs = loadPairsFiles(files, levelsOf(o.level, files), true);
        } else {
            // The frames at each point's level.
            for (size_t j = 0; j < ladder->tuned.size(); ++j) {
                const std::string label = ladder->ladder.points[ladder->tuned[j]].label;
                if (std::none_of(files.begin(), files.end(), [&](const PairsFile &f) {
                        return std::find(f.levels.begin(), f.levels.end(), label) != f.levels.end();
                    })) {
                    inputError(o.ladder + ": point " + std::to_string(ladder->tuned[j]) + " is at level \"" + label +
                               "\", but no pairs file has a noisy frame at that level (give --level for other levels)");
                }
                // Names end in the level here, so the same photo taken at two points' levels shows
                // as two distinct rows.
                for (Pair &p : loadPairsFiles(files, {label}, true)) {
                    pairs.push_back(std::move(p));
                }
            }
        }
        for (Pair &p : pairs) {
            CnrNoiseEstimate e;
            // The luma pointer is passed only when the plane holds width * height samples, so that
            // the estimator is not given a buffer shorter than the frame.
            const uint8_t *luma = p.noisy.luma.size() >= static_cast<size_t>(p.noisy.width) * p.noisy.height
                                      ? p.noisy.luma.data()
                                      : nullptr;
            CnrNoiseProfile profile;
            if (cnr_tune_estimate_frame(luma, p.noisy.chroma.data(), p.noisy.width, p.noisy.height, &e, &profile) !=
                0) {
                inputError("pair " + p.name + ": the noise of a " + std::to_string(p.noisy.width) + "x" +
                           std::to_string(p.noisy.height) + " frame cannot be estimated");
            }
            // Computed once from the noisy frame, so a pair keeps the same estimate through the
            // whole search while the tunings around it change.
            p.estimate = cnr_tune_level(&e, &profile);  // as --tuning auto chooses by it
        }
    } else {
        if (!o.start.empty()) {
            startTunings.push_back(readTuning(o.start));
        }
        pairs = loadPairs(o);
    }
    const int points = ladderMode ? static_cast<int>(ladder->tuned.size()) : 1;
    std::vector<Axis> axes;
    Point best;
    for (int j = 0; j < points; ++j) {
        const std::vector<Axis> more = searchAxes(o.perChannel, j);
        axes.insert(axes.end(), more.begin(), more.end());
    }
    // A second loop, because setPoint sizes the vector by the complete list of axes.
    for (int j = 0; j < points; ++j) {
        TuningParameters startParameters;
        if (!startTunings.empty()) {
            startParameters = approximateTuning(startTunings[static_cast<size_t>(j)], !o.perChannel);
        } else {
            // Range shapes are not set here and keep the default of TuningParameters. Only a plain
            // fit without --start gets here, as a ladder fit has a start tuning for each fitted
            // point.
            for (int c = 0; c < 2; ++c) {
                startParameters.threshold[c] = {8, 6, 2, 0};
                startParameters.spatialSigma[c] = {2, 2, 1};
                startParameters.rangeSigma[c] = {10, 4, 3};
            }
            startTunings.push_back(makeTuning(startParameters));
        }
        // The search begins from the grid point nearest the start, while startTunings keeps the
        // exact tables. The two can score differently, which is why the start is compared with the
        // result again at the end.
        setPoint(axes, startParameters, j, best);
    }

    for (const Pair &p : pairs) {
        inputs.insert(inputs.end(), p.files.begin(), p.files.end());
    }
    // Repeated now that the names of the frames inside the pairs files are known.
    refuseClobber(inputs, {o.output, o.report});
    for (const std::string &input : inputs) {
        // The start and the ladder are in the list even when they were not given, so empty names
        // are passed over.
        if (!input.empty()) {
            refuseClobber(input, "-");  // the table goes to standard output
        }
    }
    // The workers' library logs to CNR_LOG_FILE, where that is set.
    refuseLogOnInputs(inputs);
    refuseSwitchedOff();

    // An output that cannot be written fails now; it is opened only when
    // the result is ready, so that no temporary file stands for the whole
    // search (or stays behind if the fit is killed).
    Output::check(o.output);
    if (!o.report.empty()) {
        Output::check(o.report);
    }

    // hardware_concurrency may return 0 when the number of cores is unknown; one worker is used
    // then.
    const int jobs = o.jobs > 0 ? o.jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    // Forks here, after `pairs` has its final content. When this goes out of scope, on return or
    // on an exception, the destructor stops the workers and waits for them.
    Workers workers(jobs, pairs, ssim);
    size_t tried = 0;

    std::vector<double> noisyScores;
    for (const Pair &p : pairs) {
        noisyScores.push_back(score(*p.clean, p.noisy, ssim));
    }
    // The frames the guard counts: every frame the fit denoises (a frame a
    // ladder leaves off scores as its input, whatever the tunings).
    std::vector<bool> denoised(pairs.size(), true);
    // Scores of a batch of candidates (one tuning per point), per pair. In a
    // ladder fit each pair is denoised with the tuning the ladder gives for
    // its estimate, as --tuning auto does; a pair it leaves off scores as
    // its noisy frame.
    const auto scoreAll = [&](const std::vector<std::vector<Tuning>> &candidates) {
        std::vector<Request> requests;
        // Needed because pairs that the ladder leaves off send no request, so a reply's position
        // alone does not tell its pair. With 40 pairs, candidate 2 and pair 5 give slot 85, and 85
        // / 40 = 2 and 85 % 40 = 5 lead back.
        std::vector<size_t> slots;  // candidate * pairs + pair of each request
        std::vector<std::vector<double>> scores(candidates.size(), std::vector<double>(pairs.size()));
        for (size_t k = 0; k < candidates.size(); ++k) {
            std::optional<CnrLadder> trial;
            if (ladderMode) {
                // A copy, so that the trial tunings of one candidate do not reach the loaded
                // ladder or the next candidate.
                trial = ladder->ladder;
                for (int j = 0; j < points; ++j) {
                    setPointTuning(trial->points[ladder->tuned[static_cast<size_t>(j)]], candidates[k][static_cast<size_t>(j)]);
                }
            }
            for (size_t i = 0; i < pairs.size(); ++i) {
                if (!trial) {
                    requests.push_back(requestFor(static_cast<uint32_t>(i), candidates[k][0].record()));
                    slots.push_back(k * pairs.size() + i);
                    continue;
                }
                CnrTuning t;
                CnrTuneTables tables;
                const int rc = cnr_ladder_tuning(&*trial, pairs[i].estimate, &t, &tables, nullptr);
                if (rc == CNR_LADDER_OFF) {
                    scores[k][i] = noisyScores[i];
                    denoised[i] = false;
                } else if (rc == CNR_LADDER_TUNED) {
                    // requestFor copies the table bytes, so `t` and `tables` may go out of scope
                    // before the batch runs.
                    requests.push_back(requestFor(static_cast<uint32_t>(i), t));
                    slots.push_back(k * pairs.size() + i);
                } else {
                    processingError("pair " + pairs[i].name + ": the ladder gives no tuning");
                }
            }
        }
        const std::vector<Reply> replies = workers.run(requests);
        for (size_t r = 0; r < requests.size(); ++r) {
            const size_t k = slots[r] / pairs.size(), i = slots[r] % pairs.size();
            // One failed frame ends the fit: a mean over fewer frames could not be compared with
            // the others.
            if (replies[r].status != 0) {
                processingError("pair " + pairs[i].name + ": the denoiser failed");
            }
            scores[k][i] = replies[r].score;
        }
        tried += candidates.size();
        return scores;
    };
    // One tuning for each fitted point, in the order of startTunings; scoreAll and the free search
    // use the same layout.
    const auto candidateAt = [&](const Point &x) {
        std::vector<Tuning> c;
        for (int j = 0; j < points; ++j) {
            c.push_back(makeTuning(parametersAt(axes, x, j)));
        }
        return c;
    };
    const auto mean = [](const std::vector<double> &v) {
        double s = 0;
        for (double x : v) {
            s += x;
        }
        return s / static_cast<double>(v.size());
    };
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };

    // What the search maximises: the mean score, less the guard's penalty.
    const auto objective = [&](const std::vector<double> &scores) {
        // The search compares candidates by this value only. Progress notes and the table show the
        // plain mean, which can drop in a step that removes a large shortfall.
        return guardedScore(scores, noisyScores, denoised, guard);
    };
    const auto shortCount = [&](const std::vector<double> &scores) {
        int n = 0;
        guardedScore(scores, noisyScores, denoised, guard, &n);
        return n;
    };
    // The progress note of a guarded fit: the frames within the guard.
    const auto guardNote = [&](const std::vector<double> &scores) {
        if (guard <= 0) {
            return std::string();
        }
        char text[96];
        snprintf(text, sizeof text, ", %d frame%s short of noisy + %s %s", shortCount(scores),
                 shortCount(scores) == 1 ? "" : "s", formatScore(guard, ssim).c_str(), unit);
        return std::string(text);
    };

    // Scores the start with its exact tables, before they are placed on the grid. It also has to
    // run before the first use of the objective, because scoreAll is what marks in `denoised` the
    // frames the ladder leaves off.
    const std::vector<double> startScores = scoreAll({startTunings})[0];
    // history[0] is the start's mean, the base of the "over the start" figures; the report plots
    // the list.
    std::vector<double> history{mean(startScores)};
    fprintf(stderr, "tuning fit: %zu pair%s, %zu parameters, %d worker processes; noisy %s %s, start %s %s%s\n",
            pairs.size(), pairs.size() == 1 ? "" : "s", axes.size(), jobs, formatScore(mean(noisyScores), ssim).c_str(),
            unit, formatScore(history[0], ssim).c_str(), unit, guardNote(startScores).c_str());
    if (guard > 0) {
        fprintf(stderr,
                "tuning fit: guard %s %s: each frame short of its noisy score + %s costs the mean what it falls "
                "short (--guard off: the plain mean)\n",
                formatScore(guard, ssim).c_str(), unit, formatScore(guard, ssim).c_str());
    }

    // Starting scan: the start's thresholds and sigmas scaled up and down
    // together, in case the start is far too weak or too strong.
    std::map<Point, double> seen;
    const std::vector<double> factors{0.35, 0.5, 0.7, 1.0, 1.4, 2.0, 2.8};
    std::vector<Point> scan;
    for (double f : factors) {
        Point x = best;
        for (size_t i = 0; i < axes.size(); ++i) {
            if (axes[i].kind != Kind::RangeShape) {
                // Scales the strength but not the shape of the range curve. At factor 0.5 a
                // threshold of 8 becomes 4 and a range sigma index of 40 becomes 20; an index of 0
                // stays 0 at any factor.
                x[i] = std::clamp(static_cast<int>(std::lround(best[i] * f)), axes[i].lo, axes[i].hi);
            }
        }
        // Rounding, clamping and zeros can make two factors give the same point; it is scored
        // once.
        if (std::find(scan.begin(), scan.end(), x) == scan.end()) {
            scan.push_back(x);
        }
    }
    std::vector<std::vector<Tuning>> candidates;
    for (const Point &x : scan) {
        candidates.push_back(candidateAt(x));
    }
    std::vector<std::vector<double>> scanScores = scoreAll(candidates);
    // bestScore is the best objective; the history and the table show the
    // mean score of the tuning it picks.
    double bestScore = -std::numeric_limits<double>::max();
    std::vector<double> bestPairs;
    for (size_t k = 0; k < scan.size(); ++k) {
        const double m = objective(scanScores[k]);
        seen[scan[k]] = m;
        // Factor 1.0 is in the list, so the grid version of the start competes here and the scan
        // cannot end below it.
        if (m > bestScore) {
            bestScore = m;
            best = scan[k];
            bestPairs = scanScores[k];
        }
    }
    history.push_back(mean(bestPairs));
    fprintf(stderr, "tuning fit: scan: best %s %s%s, %zu tunings, %.0f s\n", formatScore(history.back(), ssim).c_str(),
            unit, guardNote(bestPairs).c_str(), tried, elapsed());

    // Greedy coordinate search: every coordinate moved alone by 1 to 32
    // units either way, all moves scored in one batch and the best taken,
    // until no move gains; then polishing: single grid steps of one
    // coordinate and unit steps of two at once.
    const double epsilon = ssim ? 1e-7 : 1e-5;
    // Long moves let one coordinate cross a flat or worse stretch in a single step. At 32 units, a
    // range sigma moves by 64 grid steps, which is 16 levels.
    const std::vector<int> multiples{1, 2, 3, 4, 6, 8, 12, 16, 24, 32};
    bool polishing = false;
    for (int step = 1; step <= o.maxSteps; ++step) {
        std::vector<Point> moves;
        const auto consider = [&](const Point &x) {
            // Clamping at a bound can give back the current point or repeat a move. A point in
            // `seen` was already scored and not chosen, or was passed by a better one, so scoring
            // it again would only cost time.
            if (x != best && !seen.count(x) && std::find(moves.begin(), moves.end(), x) == moves.end()) {
                moves.push_back(x);
            }
        };
        for (size_t i = 0; i < axes.size(); ++i) {
            const int stride = polishing ? 1 : axes[i].unit;
            for (int m : polishing ? std::vector<int>{1} : multiples) {
                for (int sign : {1, -1}) {
                    Point x = best;
                    x[i] = std::clamp(x[i] + sign * m * stride, axes[i].lo, axes[i].hi);
                    consider(x);
                }
            }
        }
        // Coupled parameters (a threshold and its layer's filter, the two
        // sigmas of a filter) gain together where neither gains alone.
        for (size_t i = 0; polishing && i < axes.size(); ++i) {
            // Pairs are formed within one ladder point; the condition ends the loop at the first
            // axis of the next point. For 13 shared axes that is 78 pairs with 4 sign choices, so
            // up to 312 moves.
            for (size_t j = i + 1; j < axes.size() && axes[j].point == axes[i].point; ++j) {
                for (int si : {1, -1}) {
                    for (int sj : {1, -1}) {
                        Point x = best;
                        x[i] = std::clamp(x[i] + si * axes[i].unit, axes[i].lo, axes[i].hi);
                        x[j] = std::clamp(x[j] + sj * axes[j].unit, axes[j].lo, axes[j].hi);
                        consider(x);
                    }
                }
            }
        }
        // An index past the end means that no move was taken, which also covers a step where all
        // neighbours had been scored before.
        size_t pick = moves.size();
        if (!moves.empty()) {
            candidates.clear();
            for (const Point &x : moves) {
                candidates.push_back(candidateAt(x));
            }
            const std::vector<std::vector<double>> scores = scoreAll(candidates);
            // Starting above the current best by epsilon makes the loop take the best move of the
            // batch, and only if its gain is larger than that.
            double pickScore = bestScore + epsilon;
            for (size_t k = 0; k < moves.size(); ++k) {
                const double m = objective(scores[k]);
                seen[moves[k]] = m;
                if (m > pickScore) {
                    pickScore = m;
                    pick = k;
                }
            }
            if (pick < moves.size()) {
                best = moves[pick];
                bestScore = pickScore;
                bestPairs = scores[pick];
            }
        }
        if (pick == moves.size()) {
            // The first step without gain changes to polishing, and one without gain while
            // polishing ends the search. There is no way back to the long moves. The step that
            // makes the change counts towards --max-steps and repeats the last score in the
            // history.
            if (polishing) {
                break;
            }
            polishing = true;
        }
        history.push_back(mean(bestPairs));
        fprintf(stderr, "tuning fit: step %d%s: best %s %s (%+.*f over the start)%s, %zu tunings, %.0f s\n", step,
                polishing ? " (polishing)" : "", formatScore(history.back(), ssim).c_str(), unit, ssim ? 5 : 3,
                history.back() - history[0], guardNote(bestPairs).c_str(), tried, elapsed());
    }

    // `best` stays the parametric result from here on, even if other tables are written, and the
    // printed make arguments are built from it.
    std::vector<Tuning> fitted = candidateAt(best);
    // The free search: from the parametric result, or from the start where
    // that scores better (a start the families cannot express).
    const double parametricMean = mean(bestPairs);
    std::optional<double> freeFrom;
    int freeStepsRun = 0;
    if (o.search == "free") {
        FreeState state{fitted, bestPairs, bestScore};
        // Compared by the objective and not the mean, so a start with a higher mean but more
        // frames short of the guard does not win by that alone.
        const bool fromStart = objective(startScores) > bestScore;
        if (fromStart) {
            state = FreeState{startTunings, startScores, objective(startScores)};
        }
        freeFrom = mean(state.scores);
        fprintf(stderr, "tuning fit: free search from the %s: %s %s\n", fromStart ? "start" : "parametric result",
                formatScore(*freeFrom, ssim).c_str(), unit);
        const auto scoreFree = [&](const std::vector<Candidate> &batch) { return scoreAll(batch); };
        const auto progress = [&](int step, int size, size_t moves, size_t taken, const FreeState &s) {
            // Overwritten at each call, so the count in the final summary is that of the last step
            // reported.
            freeStepsRun = step;
            history.push_back(mean(s.scores));
            static const char *const sizes[] = {"coarse", "medium", "fine"};
            fprintf(stderr, "tuning fit: free step %d (%s moves): best %s %s (%+.*f over the start)%s, %zu moves, %zu "
                            "taken, %zu tunings, %.0f s\n",
                    step, sizes[size], formatScore(history.back(), ssim).c_str(), unit, ssim ? 5 : 3,
                    history.back() - history[0], guardNote(s.scores).c_str(), moves, taken, tried, elapsed());
        };
        state = freeSearch(state, o.freeSteps, epsilon, scoreFree, objective, progress);
        fitted = state.tunings;
        bestPairs = state.scores;
        bestScore = state.objective;
    }
    // A start whose tables the families cannot express can score better than
    // the parametric result: the fit never writes a tuning worse than its
    // start (the free search already starts from the better of the two).
    bool keptStart = false;
    // freeFrom is set only when the free search ran, and that search has already compared the
    // start with the parametric result.
    if (!freeFrom && objective(startScores) > bestScore) {
        keptStart = true;
        fitted = startTunings;
        bestPairs = startScores;
        bestScore = objective(startScores);
        fprintf(stderr, "tuning fit: the start scores better than the parametric result; writing the start\n");
    }
    Output output(o.output);
    std::optional<Output> report;
    if (!o.report.empty()) {
        report.emplace(o.report);
    }
    if (ladderMode) {
        for (int j = 0; j < points; ++j) {
            // Only points that were fitted get a new tuning. If point 0 is "off" and points 1 and
            // 2 are tuned, `tuned` is {1, 2} and j = 0 writes to points[1]; the rest of the
            // document goes back as it was parsed.
            ladder->doc["points"][static_cast<size_t>(ladder->tuned[static_cast<size_t>(j)])]["tuning"] =
                tuningJson(fitted[static_cast<size_t>(j)]);
        }
        fprintf(output.file(), "%s\n", ladder->doc.dump(1).c_str());
    } else {
        writeTuning(output.file(), fitted[0]);
    }
    if (report) {
        std::vector<Image> images;
        // One panel per point. The score history is common to all of them, since the points are
        // fitted together; only the curves differ.
        for (int j = 0; j < points; ++j) {
            std::string what = ssim ? "mean chroma SSIM" : "mean chroma PSNR, dB";
            if (ladderMode) {
                what += " (curves of point " +
                        std::string(ladder->ladder.points[ladder->tuned[static_cast<size_t>(j)]].label) + ")";
            }
            images.push_back(renderFitReport(history, what, startTunings[static_cast<size_t>(j)],
                                             fitted[static_cast<size_t>(j)]));
        }
        const Image image = stacked(images);
        writePng(report->file(), report->name(), image.rgb, image.width, image.height);
    }
    // The outputs are complete before the table is printed: an output whose
    // write fails (on a full device, often only when it is closed) leaves no
    // report of a result that was never written.
    output.commit();
    if (report) {
        report->commit();
    }

    // The table: a row per frame, with its noise estimate in a ladder fit
    // and its true noise std where the pairs file gives it.
    int nameWidth = 20;
    bool anyTrue = false;
    for (const Pair &p : pairs) {
        nameWidth = std::max(nameWidth, static_cast<int>(p.name.size()));
        anyTrue = anyTrue || p.trueStd.has_value();
    }
    printf("%-*s %10s %10s %10s%s%s   (chroma %s%s)\n", nameWidth, "pair", "noisy", "start", "fitted",
           ladderMode ? "   estimate" : "", anyTrue ? "   true std" : "", ssim ? "SSIM" : "PSNR", ssim ? "" : ", dB");
    for (size_t i = 0; i < pairs.size(); ++i) {
        const char *mark = "";
        // The order of the tests matters: a frame left off equals its noisy score and would
        // otherwise be marked as within the guard.
        if (!denoised[i]) {
            mark = "   (left off)";
        } else if (bestPairs[i] < noisyScores[i]) {
            mark = "   below noisy";
        } else if (guard > 0 && bestPairs[i] < noisyScores[i] + guard) {
            mark = "   within the guard";
        }
        char noise[64] = "";
        if (ladderMode) {
            snprintf(noise, sizeof noise, " %10.2f", pairs[i].estimate);
        }
        if (anyTrue) {
            // The true noise column is appended after the estimate if there is one. A frame
            // without a known value gets "-", so that the columns stay aligned.
            const size_t used = strlen(noise);
            if (pairs[i].trueStd) {
                // Element 2 is the overall value; 0 and 1 are V and U.
                snprintf(noise + used, sizeof noise - used, " %10.2f", (*pairs[i].trueStd)[2]);
            } else {
                snprintf(noise + used, sizeof noise - used, " %10s", "-");
            }
        }
        printf("%-*s %10s %10s %10s%s%s\n", nameWidth, pairs[i].name.c_str(), formatScore(noisyScores[i], ssim).c_str(),
               formatScore(startScores[i], ssim).c_str(), formatScore(bestPairs[i], ssim).c_str(), noise, mark);
    }
    printf("%-*s %10s %10s %10s\n", nameWidth, "mean", formatScore(mean(noisyScores), ssim).c_str(),
           formatScore(history[0], ssim).c_str(), formatScore(mean(bestPairs), ssim).c_str());
    if (guard > 0) {
        printf("guard %s %s: %d of %zu frames short of noisy + %s at the start, %d fitted\n",
               formatScore(guard, ssim).c_str(), unit, shortCount(startScores), pairs.size(),
               formatScore(guard, ssim).c_str(), shortCount(bestPairs));
    }
    if (freeFrom) {
        printf("free search: %d steps from %s %s to %s %s (the parametric search: %s %s); its tables are free, "
               "so %s\n",
               freeStepsRun, formatScore(*freeFrom, ssim).c_str(), unit, formatScore(mean(bestPairs), ssim).c_str(),
               unit, formatScore(parametricMean, ssim).c_str(), unit,
               "the tuning make arguments below are the parametric search's");
    }
    if (keptStart) {
        printf("the start (%s %s) scores better than the parametric search (%s %s) and is written as it is, so "
               "the tuning make arguments below are the parametric search's\n",
               formatScore(mean(startScores), ssim).c_str(), unit, formatScore(parametricMean, ssim).c_str(), unit);
    }
    for (int j = 0; j < points; ++j) {
        if (ladderMode) {
            printf("point %s: ", ladder->ladder.points[ladder->tuned[static_cast<size_t>(j)]].label);
        }
        // The prefix appears when the tables written are not the parametric ones, as running these
        // arguments would then give a different tuning from the one in the output file.
        printf("%stuning make arguments: %s\n", freeFrom || keptStart ? "parametric search: " : "",
               makeArguments(parametersAt(axes, best, j)).c_str());
    }
    // Goes to standard error like the other progress notes, which leaves standard output to the
    // table and the arguments.
    fprintf(stderr, "tuning fit: wrote %s%s%s after %zu tunings in %.0f s\n", output.name().c_str(),
            report ? " and " : "", report ? report->name().c_str() : "", tried, elapsed());
    return 0;
}

}  // namespace cnrtool
