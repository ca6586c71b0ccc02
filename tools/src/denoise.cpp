// SPDX-License-Identifier: BSD-2-Clause
#include "denoise.h"

#include "colour_options.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include <CLI/CLI.hpp>

#include "batch.h"
#include "cnr_desk.h"
#include "formats.h"
#include "options.h"

namespace cnrtool {

namespace {

namespace fs = std::filesystem;

// Turns the options of the denoise and convert commands into a checked batch, runs it and reports
// the outcome on standard error. Both commands end in transcode(), and whether they hand it a
// fixed tuning, an auto tuner or neither decides if frames are denoised or just converted. It
// settles inputs, formats and frame ranges first, then makes sure that no output collides with
// another output or with a file being read, and after that creates the output folder and starts
// the batch. The checks rely on inputError() not returning, as the code after them uses the values
// they have vetted.
std::string formatMs(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f ms", seconds * 1000);
    return text;
}

std::string count(size_t n, const std::string &unit)
{
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// --frames: frames first .. end - 1, counted from 0; no end: to the last.
struct FrameRange {
    size_t first = 0;
    std::optional<size_t> end;
};

// "A:B", "A:" or ":B" (":" takes every frame); empty: no range.
std::optional<FrameRange> parseFrames(const std::string &text)
{
    // Without --frames there is no range at all, while ":" gives a range from 0 with an open end;
    // both take the whole input.
    if (text.empty()) {
        return std::nullopt;
    }
    const auto refuse = [&](const std::string &why) { inputError("--frames " + text + ": " + why); };
    const size_t colon = text.find(':');
    // Exactly one colon is accepted, so "5" and "1:2:3" are both refused.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        refuse("give A:B (frames A to B - 1, counted from 0), A: (from A to the end) or :B (the first B)");
    }
    const auto number = [&](const std::string &digits) -> std::optional<size_t> {
        if (digits.empty()) {
            return std::nullopt;
        }
        // Fifteen digits keep the value far below what std::stoull can hold, so it cannot
        // overflow. The digit test also refuses signs and spaces, which stoull would accept.
        if (digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string::npos) {
            refuse("'" + digits + "' is not a frame number (0, 1, 2, ...)");
        }
        return static_cast<size_t>(std::stoull(digits));
    };
    FrameRange range;
    // "2:5" gives first 2 and end 5, which is three frames; ":3" gives first 0 and end 3.
    range.first = number(text.substr(0, colon)).value_or(0);
    range.end = number(text.substr(colon + 1));
    // Refuses "3:3" and also ":0", where both ends are 0. With an end given, end - first is
    // therefore at least 1 wherever the range is used.
    if (range.end && *range.end <= range.first) {
        refuse("the range takes no frame (B must be above A)");
    }
    return range;
}

// The frame files of a folder, by name: .nv21, .nv12, .png, .jpg and .jpeg
// (any case), not those whose name starts with a dot (an output's temporary
// file).
std::vector<std::string> folderFrames(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads end the loop instead of throwing. The code is looked at after the
    // loop, so a folder that fails halfway is refused rather than taken for a shorter one.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::string extension = it->path().extension().string();
        // Only the copy used for the comparison is lowered; the name keeps its case. The unsigned
        // char parameter matters because tolower() is undefined for negative values.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(tolower(c)); });
        // Kept apart from `error`, so that an entry whose type cannot be read is skipped and does
        // not end the listing.
        std::error_code kind;
        if (name[0] == '.' ||
            (extension != ".nv21" && extension != ".nv12" && extension != ".png" && extension != ".jpg" &&
             extension != ".jpeg") ||
            !it->is_regular_file(kind)) {
            continue;
        }
        names.push_back(name);
    }
    if (error) {
        inputError(displayName(folder, false) + ": " + error.message());
    }
    if (names.empty()) {
        inputError(displayName(folder, false) + ": no frame files (.nv21, .nv12, .png, .jpg) in the folder");
    }
    // Directory order is unspecified, so sorting makes the batch order repeatable. The comparison
    // is by character, not by number: "10.png" comes before "2.png".
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const std::string &name : names) {
        paths.push_back((fs::path(folder) / name).string());
    }
    return paths;
}

// An input's output in --output-dir: the input's name when its extension
// already names the output's format (clip.yuv as NV21), else its stem with
// the format's extension (a.png as NV21: a.nv21).
std::string outputName(const std::string &fileName, Format format)
{
    if (formatOf(fileName, std::nullopt) == format) {
        return fileName;
    }
    // The stem loses the last extension alone, so a.b.png becomes a.b.nv21. Inputs a.png and a.jpg
    // both become a.nv21; transcode() refuses such a pair.
    return fs::path(fileName).stem().string() + "." + formatName(format);
}

// Checks an image file's images against the sizes given and the library's
// rule, and tells once what reading them converts or drops.
void tellImages(const BatchItem &item, const DenoiseOptions &o)
{
    const std::string name = displayName(item.input, false);
    // Gathered over all images of the file, so each note is printed once however many images it
    // applies to.
    bool sixteen = false, grey = false, alpha = false, odd = false;
    for (size_t i = 0; i < item.images.size(); ++i) {
        const ImageInfo &image = item.images[i];
        // Images are numbered from 1 in these messages, unlike the frames of --frames, which count
        // from 0.
        const std::string what = item.images.size() > 1 ? name + ": image " + std::to_string(i + 1) : name;
        checkImageSize(image.width, image.height,
                       what + ": the " + (image.format == Format::Png ? "PNG" : "JPEG") + " is " + std::to_string(image.width) + "x" +
                           std::to_string(image.height));
        checkGivenSize(item.input, image.width, image.height, o.width, o.height);
        sixteen = sixteen || image.sixteenBit;
        grey = grey || image.grey;
        alpha = alpha || image.alpha;
        odd = odd || image.width % 2 != 0 || image.height % 2 != 0;
    }
    std::vector<std::string> notes;
    if (sixteen) {
        notes.push_back("16-bit samples scaled to 8 bits");
    }
    if (grey) {
        notes.push_back("grey read as colour");
    }
    // A PNG output does not get this note, since that format can hold alpha.
    if (alpha && item.outFormat != Format::Png) {
        notes.push_back(std::string("the alpha channel is dropped (") + formatName(item.outFormat) + " holds none)");
    }
    // For example, a 101x75 image goes into a 102x76 raw frame, because the chroma of NV21 and
    // NV12 is stored per 2x2 block of pixels.
    if (odd && !isImage(item.outFormat)) {
        notes.push_back(std::string("an odd size is written to ") + formatName(item.outFormat) +
                        " padded to even (last column and row repeated)");
    }
    for (const std::string &note : notes) {
        fprintf(stderr, "cnrtool: %s: %s\n", printable(name).c_str(), note.c_str());
    }
}

// hardware_concurrency() may return 0 when the number is unknown, and sysconf() is asked then. The
// result lies between 1 and 256, the same limits as --jobs.
int cores()
{
    const unsigned n = std::thread::hardware_concurrency();
    if (n > 0) {
        return static_cast<int>(std::min(n, 256u));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min(online, 256L)) : 1;
}

// Every frame of every input, denoised when `tuning` or `autoTuner` is
// given, into the outputs. `read` names the other files the run reads (the
// tuning, the ladder): no output may be one of them.
int transcode(const DenoiseOptions &o, const Tuning *tuning, AutoTuner *autoTuner,
              const std::vector<std::string> &read, const char *command)
{
    const bool intoFolder = !o.outputDir.empty();
    if (intoFolder && !o.output.empty()) {
        inputError("give --output (one input) or --output-dir, not both");
    }
    if (!intoFolder && o.output.empty()) {
        inputError("give --output OUT for one input, or --output-dir DIR");
    }
    const std::optional<FrameRange> range = parseFrames(o.frames);
    // --format is the fallback for both directions, and each specific option replaces it on its
    // own side: --format nv12 with --output-format png reads NV12 and writes PNG.
    const std::optional<Format> both = formatNamed(o.format);
    const std::optional<Format> inOverride = o.inputFormat.empty() ? both : formatNamed(o.inputFormat);
    const std::optional<Format> outOverride = o.outputFormat.empty() ? both : formatNamed(o.outputFormat);
    struct stat st;
    // Remembered before the folder is created, so that the clean-up further down removes nothing
    // that was there before the run.
    const bool folderExists = intoFolder && stat(o.outputDir.c_str(), &st) == 0;
    if (folderExists && !S_ISDIR(st.st_mode)) {
        inputError(displayName(o.outputDir, true) + ": --output-dir is not a folder");
    }

    // The inputs, a folder by its frame files.
    std::vector<std::string> inputs;
    for (const std::string &input : o.inputs) {
        if (input != "-" && stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!intoFolder) {
                inputError(displayName(input, false) + ": is a directory (a folder's frames go to --output-dir)");
            }
            const std::vector<std::string> files = folderFrames(input);
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            // Standard input has no file name from which an output in the folder could be named.
            if (intoFolder && input == "-") {
                inputError("standard input goes to --output, not to --output-dir");
            }
            inputs.push_back(input);
        }
    }
    if (!intoFolder && inputs.size() > 1) {
        inputError("--output takes one input; give --output-dir DIR for " + std::to_string(inputs.size()) + " inputs");
    }

    Batch batch;
    batch.width = o.width;
    batch.height = o.height;
    batch.tuning = tuning;
    batch.autoTuner = autoTuner;
    batch.verbose = o.verbose;
    // Zero or less stands for --jobs not given, since the option itself accepts 1 to 256.
    batch.jobs = o.jobs > 0 ? o.jobs : cores();
    batch.frames = o.frames;
    batch.quality = o.quality;
    batch.colour = o.colour;
    bool known = true;
    size_t total = 0;
    for (const std::string &input : inputs) {
        BatchItem item;
        const std::string name = displayName(input, false);
        item.input = input;
        item.inFormat = inputFormatOf(input, inOverride);
        // In folder mode the output format falls back to that of the same input, so a mixed folder
        // keeps each file's format. With --output the choice depends on that one output instead.
        item.outFormat = intoFolder ? outOverride.value_or(item.inFormat) : outputFormatOf(o.output, outOverride);
        item.output = intoFolder
                          ? (fs::path(o.outputDir) / outputName(fs::path(input).filename().string(), item.outFormat))
                                .string()
                          : o.output;
        // Raw frames carry no size of their own. This must come before wholeFrames() below, which
        // dereferences width and height.
        if (!isImage(item.inFormat)) {
            if (!o.width || !o.height) {
                inputError(name + ": raw " + formatName(item.inFormat) + " input needs --width and --height (or --size WxH)");
            }
            checkRawSize(*o.width, *o.height, name);
        }
        std::optional<size_t> held;  // the frames of the input, when known
        if (input != "-") {
            if (stat(input.c_str(), &st) != 0) {
                inputError(name + ": " + strerror(errno));
            }
            // True for regular files. A pipe is neither measured by its size nor opened for its
            // headers here, so its frame count stays unknown.
            item.file = S_ISREG(st.st_mode);
            if (!isImage(item.inFormat) && item.file) {
                // The count follows from the file size: a 640x480 NV21 frame takes 460800 bytes,
                // so 4608000 bytes are 10 frames.
                held = wholeFrames(static_cast<size_t>(st.st_size), *o.width, *o.height, item.inFormat, name);
            }
        }
        if (isImage(item.inFormat) && item.file) {
            // Its images' headers, so that a bad image among many is refused
            // before any is written.
            item.images = imageLayout(input);
            tellImages(item, o);
            held = item.images.size();
        }
        item.count = held;
        if (range) {
            // With 10 frames held, "10:" is refused as its first frame is missing, and "8:12"
            // because 12 is above 10. An input of unknown length cannot be checked at this point.
            if (held && (range->first >= *held || (range->end && *range->end > *held))) {
                inputError("--frames " + o.frames + ": " + name + " holds " + count(*held, "frame") +
                           (*held > 1 ? " (0 to " + std::to_string(*held - 1) + ")" : " (0)"));
            }
            item.first = range->first;
            // "2:5" counts 3 frames, and "8:" of a 10-frame input counts 2. "8:" of an input of
            // unknown length leaves the count open.
            item.count = range->end ? std::optional<size_t>(*range->end - range->first)
                                    : held ? std::optional<size_t>(*held - range->first) : std::nullopt;
        }
        // An unknown count passes this test, since there is nothing to compare yet.
        if (isImage(item.outFormat) && item.count && *item.count > 1) {
            inputError(range ? "--frames " + o.frames + " takes " + count(*item.count, "frame") + " of " + name +
                                   "; an image output holds one"
                             : name + " holds " + std::to_string(*item.count) + " frames; an image output holds one");
        }
        // A single input of unknown length makes the sum incomplete, so `known` stays false from
        // then on and the total is not shown as one.
        known = known && item.count.has_value();
        total += item.count.value_or(0);
        batch.items.push_back(item);
    }

    // Outputs: no two of one name, none a file the run reads.
    std::vector<std::string> readAll = inputs;
    readAll.insert(readAll.end(), read.begin(), read.end());
    if (intoFolder) {
        std::map<std::string, size_t> byName;
        for (size_t i = 0; i < batch.items.size(); ++i) {
            // emplace() leaves an existing entry alone and returns it, so `at` leads to the
            // earlier input that claimed this output name, and the message can give both.
            const auto [at, fresh] = byName.emplace(batch.items[i].output, i);
            if (!fresh) {
                inputError(displayName(batch.items[i].output, true) + ": " +
                           displayName(batch.items[at->second].input, false) + " and " +
                           displayName(batch.items[i].input, false) +
                           " would both be written to it; give the inputs different names");
            }
        }
        // An output that exists is checked against the inputs that are the
        // same file (by device and inode), by the one rule for all outputs.
        std::map<std::pair<dev_t, ino_t>, std::string> files;
        // Keyed by device and inode, so each output needs one lookup instead of a comparison with
        // every input, and links to the same file are recognised under any name.
        for (const std::string &path : readAll) {
            if (stat(path.c_str(), &st) == 0) {
                files.emplace(std::make_pair(st.st_dev, st.st_ino), path);
            }
        }
        for (const BatchItem &item : batch.items) {
            // An output that does not exist yet cannot be one of the files being read, so a
            // failing stat() needs no further check.
            if (stat(item.output.c_str(), &st) == 0) {
                const auto same = files.find(std::make_pair(st.st_dev, st.st_ino));
                if (same != files.end()) {
                    refuseClobber(same->second, item.output);
                }
            }
        }
    } else {
        refuseClobber(readAll, {o.output});
    }
    if (tuning != nullptr || autoTuner != nullptr) {
        refuseLogOnInputs(readAll);  // the library appends its lines to CNR_LOG_FILE
    }
    // Done after all the refusals above, so that a command line refused there leaves no new folder
    // behind.
    if (intoFolder) {
        std::error_code error;
        fs::create_directories(o.outputDir, error);
        if (error) {
            inputError(displayName(o.outputDir, true) + ": cannot make the folder: " + error.message());
        }
        try {
            // All outputs are checked before the first frame is processed, so a refusal of the
            // last one does not come after the work on the others.
            for (const BatchItem &item : batch.items) {
                Output::check(item.output);
            }
        } catch (...) {
            // fs::remove() takes a directory only when it is empty, and with an error code it
            // reports failure there, leaving the exception in flight to be passed on.
            if (!folderExists) {
                fs::remove(o.outputDir, error);
            }
            throw;
        }
    }

    // A total of 0 is passed when some input's length is unknown. The display is enabled on a
    // terminal alone, and not for a single known frame.
    Progress progress(std::string("cnrtool: ") + command, known ? total : 0, "frames",
                      Progress::terminal() && (!known || total > 1));
    // A steady clock is not moved by changes of the system time. The span covers the whole batch,
    // reading and writing included.
    const auto start = std::chrono::steady_clock::now();
    const BatchResult result = runBatch(batch, progress);
    progress.finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::string frames = count(result.frames, "frame");
    const std::string size = std::to_string(result.width) + "x" + std::to_string(result.height);
    const std::string into = intoFolder ? displayName(o.outputDir, true) : displayName(o.output, true);
    const std::string from = count(inputs.size(), "input");
    if (result.switchedOff) {
        // cnr() succeeded without touching a sample: not a denoised output.
        const char *value = getenv("cnr");
        const std::string left = intoFolder ? frames + " from " + from + " left as they are, written into " + into
                                            : frames + " of " + size + " left as " +
                                                  (result.frames == 1 ? "it is" : "they are") + ", written to " + into;
        fprintf(stderr, "cnrtool: the library is switched off (cnr=%s; only cnr=yes denoises): %s\n",
                printable(value != nullptr ? value : "").c_str(), printable(left).c_str());
        // Being switched off counts as success: the frames were written, and the message above
        // says they are unchanged.
        return 0;
    }
    const bool denoised = tuning != nullptr || autoTuner != nullptr;
    const std::string what = intoFolder ? frames + " from " + from + " into " + into : frames + " of " + size + " to " + into;
    fprintf(stderr, "cnrtool: %s %s", denoised ? "denoised" : "converted", printable(what).c_str());
    if (denoised) {
        // The second figure is elapsed time shared out over the frames: 50 frames in 2 seconds
        // print as 40.00 ms per frame in all.
        const double n = static_cast<double>(result.frames);
        fprintf(stderr, ": %s per frame in the denoiser, %s per frame in all", formatMs(result.denoiserSeconds / n).c_str(),
                formatMs(seconds / n).c_str());
    }
    if (result.workers > 0) {
        fprintf(stderr, ", %d worker processes", result.workers);
    }
    fprintf(stderr, "\n");
    return 0;
}

}  // namespace

// The options are bound to the fields of `o` by reference and filled when the command line is
// parsed, so `o` must outlive the returned subcommand's parsing.
CLI::App *addDenoiseCommand(CLI::App &app, DenoiseOptions &o)
{
    CLI::App *denoise = app.add_subcommand("denoise", "Denoise the chroma of raw NV21/NV12 frames or images (PNG, JPEG)");
    denoise->add_option("-i,--input", o.inputs,
                        "Input files and folders (a folder: its .nv21, .nv12 and .png files, by name), '-' for "
                        "standard input")
        ->required();
    denoise->add_option("-o,--output", o.output, "Output file of one input, '-' for standard output");
    denoise->add_option("--output-dir", o.outputDir,
                        "Folder for the outputs (made if missing), each named after its input");
    addFrameSizeOptions(denoise, o.width, o.height, "raw input (images: from the file)");
    // The membership check refuses unknown names during parsing, so transcode() looks up a listed
    // name or an empty string.
    denoise->add_option("-f,--format", o.format, "Format of input and output, overriding the content and the "
                                                 "extensions (inputs: PNG and JPEG by their first bytes, else "
                                                 ".nv12 or nv21; outputs: .png, .jpg/.jpeg, .nv12, else nv21)")
        ->check(CLI::IsMember(formatNames()));
    denoise->add_option("--input-format", o.inputFormat, "Format of the input alone")
        ->check(CLI::IsMember(formatNames()));
    denoise->add_option("--output-format", o.outputFormat, "Format of the output alone")
        ->check(CLI::IsMember(formatNames()));
    denoise->add_option("--quality", o.quality, "JPEG output quality, 1..100 (default 95)")->check(CLI::Range(1, 100));
    addTuningOption(denoise, "-t,--tuning", o.tuning,
                    "Tuning file (JSON), a shipped tuning's name (cnrtool tuning list), or 'auto': each frame's "
                    "tuning from a ladder by its noise estimate",
                    true)
        ->required();
    denoise->add_option("--ladder", o.ladder,
                        "Tuning ladder for --tuning auto (default: the ladder installed with cnrtool)");
    denoise->add_flag("--each-frame", o.eachFrame,
                      "With --tuning auto, tune every frame for its own noise estimate, not for the estimate "
                      "smoothed over the frames of the input (for frames of unrelated scenes in one input)");
    denoise->add_option("--frames", o.frames,
                        "Frames A to B - 1 of each input, counted from 0: A:B, A: (to the end) or :B; with --tuning "
                        "auto the smoothing starts at A");
    denoise->add_option("-j,--jobs", o.jobs, "Worker processes (default: one per core); 1: in this process")
        ->check(CLI::Range(1, 256));
    denoise->add_flag("-v,--verbose", o.verbose,
                      "Show every line the library logs, as it logs it, and with --tuning auto each frame's noise "
                      "estimate and tuning");
    // Added one by one instead of through addColourOptions(), because the help of --range needs an
    // extra clause here.
    addMatrixOption(denoise, o.colour);
    addRangeOption(denoise, o.colour, "; with --tuning auto, limited-range noise is read on the full-range scale");
    return denoise;
}

// The exact word "auto" selects the ladder; any other value goes to readTuning() as a file or a
// shipped name. A tuning file that is itself called auto therefore has to be given with a path,
// such as ./auto.
int denoiseCommand(const DenoiseOptions &o)
{
    if (o.tuning == "auto") {
        const std::string ladder = o.ladder.empty() ? defaultLadderPath() : o.ladder;
        AutoTuner tuner(ladder, o.verbose);
        // Smoothing and range are set before transcode(), which hands the batch a pointer to this
        // tuner. The tuner lives on this stack frame until the run is over.
        tuner.setSmoothing(!o.eachFrame);
        tuner.setRange(o.colour.range);
        // The ladder is named as a file the run reads, so that no output can replace it.
        return transcode(o, nullptr, &tuner, {ladder}, "denoise");
    }
    // Options that would have no effect with a fixed tuning are refused instead of being silently
    // ignored.
    if (!o.ladder.empty()) {
        inputError("--ladder needs --tuning auto");
    }
    if (o.eachFrame) {
        inputError("--each-frame needs --tuning auto");
    }
    const Tuning tuning = readTuning(o.tuning);
    // A shipped tuning's name need not be a path; in folder mode transcode() passes over names
    // that stat() does not find.
    return transcode(o, &tuning, nullptr, {o.tuning}, "denoise");
}

// Works on a copy because the caller's options are const. With neither tuning nor tuner,
// transcode() skips the log check and reports "converted"; one job keeps the work in this process.
int convertCommand(const DenoiseOptions &options)
{
    DenoiseOptions o = options;
    o.jobs = 1;
    o.verbose = false;
    return transcode(o, nullptr, nullptr, {}, "convert");
}

}  // namespace cnrtool
