// SPDX-License-Identifier: BSD-2-Clause
// cnrtool: denoise frames with libcnr, make and check tuning files, and
// measure and show the result.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cnrtool.h"
#include "colour_options.h"
#include "estimate.h"
#include "average.h"
#include "cnr_desk.h"
#include "denoise.h"
#include "fit.h"
#include "formats.h"
#include "options.h"
#include "tuning_list.h"

namespace cnrtool {

namespace {

// Takes the last part of a path for the montage's panel labels, so "out/a.png" is shown as "a.png"
// and "-" stays "-". Two inputs of the same name in different directories therefore get the same
// label; the table and the JSON go through displayName instead.
std::string baseName(const std::string &path)
{
    return std::filesystem::path(path).filename().string();
}

// Options of the convert command. runCommand copies them one by one into a DenoiseOptions, so a
// field added here has no effect until it is copied there too. An unset width or height and an
// empty format string both mean that the option was not given.
struct FrameOptions {
    std::string input, output;
    std::optional<int> width, height;
    std::string format, inputFormat, outputFormat;
    int quality = kDefaultJpegQuality;
    Colour colour;
};

// Ties each option to a field of `o` by reference. Parsing happens later and writes through those
// references, so `o` must outlive the parse. The colour options are not added here: the caller
// adds them for its own Colour.
void addFrameOptions(CLI::App *command, FrameOptions &o)
{
    command->add_option("-i,--input", o.input, "Input file, '-' for standard input")->required();
    command->add_option("-o,--output", o.output, "Output file, '-' for standard output")->required();
    addFrameSizeOptions(command, o.width, o.height, "raw input (images: from the file)");
    command->add_option("-f,--format", o.format, "Format of input and output, overriding the content and the "
                                                 "extensions (inputs: PNG and JPEG by their first bytes, else "
                                                 ".nv12 or nv21; outputs: .png, .jpg/.jpeg, .nv12, else nv21)")
        ->check(CLI::IsMember(formatNames()));
    command->add_option("--input-format", o.inputFormat, "Format of the input alone")
        ->check(CLI::IsMember(formatNames()));
    command->add_option("--output-format", o.outputFormat, "Format of the output alone")
        ->check(CLI::IsMember(formatNames()));
    // The default in the help is plain text, while the value used comes from kDefaultJpegQuality,
    // so a change to one needs the same change to the other.
    command->add_option("--quality", o.quality, "JPEG output quality, 1..100 (default 95)")
        ->check(CLI::Range(1, 100));
}

// Lists for tuning make. The plain names serve both channels, and those ending in 0 or 1 serve one
// channel. An empty vector means that the option was not given, which is how pick() chooses
// between them. Thresholds come as four values (layers 1 to 4), the others as three (layers 2 to
// 4).
struct MakeOptions {
    std::string output;
    std::vector<int> threshold, threshold0, threshold1;
    std::vector<double> spatial, spatial0, spatial1, range, range0, range1, shape, shape0, shape1;
};

// Chooses the list for channel c: the channel's own when given, else the shared one, as a whole
// and not value by value. With --threshold 8,6,4,2 and --threshold0 10,8,6,4, channel 0 gets
// 10,8,6,4 and channel 1 gets 8,6,4,2. N must match the expected() count of the option that fills
// the vectors.
template <typename T, size_t N>
std::array<T, N> pick(const std::vector<T> &channel, const std::vector<T> &both, const std::string &option, int c)
{
    const std::vector<T> &v = !channel.empty() ? channel : both;
    if (v.empty()) {
        inputError("tuning make: give --" + option + " (or --" + option + std::to_string(c) + " for channel " +
                   std::to_string(c) + ")");
    }
    // The array starts with indeterminate values and the copy checks no length: v must hold
    // exactly N values. Fewer would leave elements unset, and more would write past the end.
    std::array<T, N> out;
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

// Gathers the parameters of both channels, builds the tuning and only then opens the output, so
// that a missing option or a refused parameter stops the command before the output is touched.
// Problems are thrown, so the return value is 0 whenever there is one.
int makeTuningFile(const MakeOptions &o)
{
    TuningParameters p;
    for (int c = 0; c < 2; ++c) {
        p.threshold[c] = pick<int, 4>(c == 0 ? o.threshold0 : o.threshold1, o.threshold, "threshold", c);
        p.spatialSigma[c] = pick<double, 3>(c == 0 ? o.spatial0 : o.spatial1, o.spatial, "spatial-sigma", c);
        p.rangeSigma[c] = pick<double, 3>(c == 0 ? o.range0 : o.range1, o.range, "range-sigma", c);
        // The shape is the one parameter that may be left out, so it is tested before pick(),
        // which refuses an empty choice. With --range-shape0 alone, channel 0 takes those values
        // and channel 1 keeps what TuningParameters starts with.
        if (!(c == 0 ? o.shape0 : o.shape1).empty() || !o.shape.empty()) {
            p.rangeShape[c] = pick<double, 3>(c == 0 ? o.shape0 : o.shape1, o.shape, "range-shape", c);
        }
    }
    const Tuning tuning = makeTuning(p);
    Output out(o.output);
    writeTuning(out.file(), tuning);
    // The commit comes last, so an exception from writeTuning skips it.
    out.commit();
    return 0;
}

// The check is readTuning itself: it throws on a file it refuses, so reaching the printf is what
// makes the tuning valid. The path is printed through printable() because a file name may hold
// control bytes.
int checkTuningFile(const std::string &path)
{
    const Tuning tuning = readTuning(path);
    printf("%s: a valid tuning\n%s", printable(path).c_str(), describeTuning(tuning).c_str());
    return 0;
}

// Options of compare. An empty montage or json path means that this output is not wanted.
struct CompareOptions {
    std::string reference;
    std::vector<std::string> tests;
    std::optional<int> width, height;
    std::string format;
    std::string montage;
    std::string json;
    // Kept as text because it can be checked only against the size of the first reference frame,
    // which is known after loading. When unset, the regions are chosen automatically.
    std::optional<std::string> crop;
    // cropHeight has no option of its own: runCommand works it out from cropWidth after parsing,
    // and the values here already have that 4:3 ratio.
    int cropWidth = 160, cropHeight = 120, zoom = 3;
    Colour colour;  // of PNG inputs and of the montage
};

// Loads all frames of one input, reference or test, and brings them to NV21. Both sides then hold
// their chroma bytes in the same order, so an NV12 reference can be measured against a PNG or NV21
// test.
std::vector<Frame> loadForCompare(const std::string &path, const CompareOptions &o)
{
    const Format format = inputFormatOf(path, formatNamed(o.format));
    // Raw frames carry no size of their own, so both dimensions are needed, and one alone is
    // refused as well. An image may come without them.
    if (!isImage(format) && (!o.width || !o.height)) {
        inputError(displayName(path, false) + ": raw " + formatName(format) + " input needs --width and --height (or --size WxH)");
    }
    // After the check above, a missing dimension can only belong to an image, so the 0 put in its
    // place does not reach the reading of raw frames.
    std::vector<Frame> frames = readFrames(path, format, o.width.value_or(0), o.height.value_or(0), o.colour);
    for (Frame &f : frames) {
        convertLayout(f, Format::Nv21);
    }
    return frames;
}

// Formats one figure as text, so that an infinite PSNR can stand in the same %8s column as a
// finite one. `format` must take exactly one double: 41.237 with "%.2f" gives "41.24". Text beyond
// 31 characters is cut off.
std::string figure(double v, const char *format)
{
    if (std::isinf(v)) {
        return "inf";
    }
    char text[32];
    snprintf(text, sizeof text, format, v);
    return text;
}

// The figures of compare as JSON; PSNR of identical planes (infinite) is null.
nlohmann::ordered_json compareJson(const CompareOptions &o, const std::vector<Frame> &reference,
                                   const std::vector<ChromaQuality> &quality, const std::vector<Crop> &crops)
{
    // JSON has no way to write infinity; a default-constructed value is null.
    const auto psnr = [](double v) { return std::isinf(v) ? nlohmann::ordered_json() : nlohmann::ordered_json(v); };
    // The ordered type writes keys in the order they are added here, so moving these statements
    // changes the layout of the output.
    nlohmann::ordered_json doc;
    doc["reference"] = displayName(o.reference, false);
    doc["frames"] = reference.size();
    // Needs a reference of at least one frame. Its first frame gives the size for the whole
    // report.
    doc["width"] = reference[0].width;
    doc["height"] = reference[0].height;
    doc["tests"] = nlohmann::ordered_json::array();
    // quality runs parallel to o.tests: entry i holds the pooled figures of test i.
    for (size_t i = 0; i < o.tests.size(); ++i) {
        const ChromaQuality &q = quality[i];
        doc["tests"].push_back({{"test", displayName(o.tests[i], false)},
                                {"psnr", psnr(q.psnr())},
                                {"ssim", q.ssim()},
                                {"u_psnr", psnr(q.psnr(0))},
                                {"v_psnr", psnr(q.psnr(1))},
                                {"u_ssim", q.ssim(0)},
                                {"v_ssim", q.ssim(1)}});
    }
    // Without a montage the key is left out altogether, rather than written with an empty list of
    // crops.
    if (!o.montage.empty()) {
        nlohmann::ordered_json regions = nlohmann::ordered_json::array();
        for (const Crop &c : crops) {
            regions.push_back({{"x", c.x}, {"y", c.y}, {"width", c.width}, {"height", c.height}});
        }
        doc["montage"] = {{"path", displayName(o.montage, true)}, {"crops", regions}, {"zoom", o.zoom}};
    }
    return doc;
}

// Runs in a fixed order: check the paths, load and measure, write the montage, write the JSON,
// print the table. All frames stay in memory until the end, because the montage goes back to the
// first frame of each input. The figures do not affect the exit status: it is 0 for any completed
// comparison, however poor the match.
int compare(const CompareOptions &o)
{
    std::vector<std::string> inputs{o.reference};
    inputs.insert(inputs.end(), o.tests.begin(), o.tests.end());
    // Done before any input is read, since an output written over an input would destroy the
    // frames to be measured. An output that was not asked for is passed as an empty string.
    refuseClobber(inputs, {o.montage, o.json});
    const std::vector<Frame> reference = loadForCompare(o.reference, o);
    std::vector<std::vector<Frame>> tests;
    // One accumulator for each test. Every frame of the test is added to it, so the figures
    // printed later cover the whole sequence and not a single frame.
    std::vector<ChromaQuality> quality(o.tests.size());
    // Every test frame measured against its reference frame.
    const size_t total = o.tests.size() * reference.size();
    // Counts frame comparisons, not input frames: two tests against a reference of five frames
    // make 10. The count is right only because each test must hold as many frames as the
    // reference.
    Progress progress("cnrtool: compare", total, "frames", Progress::terminal() && total > 1);
    for (size_t i = 0; i < o.tests.size(); ++i) {
        tests.push_back(loadForCompare(o.tests[i], o));
        // Frames are paired by index, so both sides need the same count. Checking it before the
        // inner loop keeps tests[i][f] within bounds, and also makes sure that tests[i][0] exists
        // for the montage.
        if (tests[i].size() != reference.size()) {
            inputError(displayName(o.tests[i], false) + " holds " + std::to_string(tests[i].size()) +
                       " frames; the reference holds " + std::to_string(reference.size()));
        }
        for (size_t f = 0; f < reference.size(); ++f) {
            // A failure raised while measuring does not say which input it concerns, so it is
            // caught and raised again with the test's name in front.
            try {
                quality[i].add(reference[f], tests[i][f]);
            } catch (const Failure &e) {
                inputError(displayName(o.tests[i], false) + ": " + e.what());
            }
            progress.advance();
        }
    }
    progress.finish();
    // The montage is checked and written before anything is printed, so that
    // a refused crop or a failed write leaves no report behind.
    const Frame &first = reference[0];
    std::vector<Crop> crops;
    if (!o.montage.empty()) {
        // --crop gives exactly one region, checked against the size of the reference. Otherwise
        // chooseCrops picks regions on the reference, and the same ones are used for every panel
        // so that they can be compared.
        crops = o.crop ? std::vector<Crop>{parseCrop(*o.crop, first.width, first.height)}
                       : chooseCrops(first, o.cropWidth, o.cropHeight);
        // Panels point into reference and tests rather than holding copies, so neither may be
        // changed until renderMontage has returned.
        std::vector<Panel> panels{{&first, baseName(o.reference), "reference"}};
        for (size_t i = 0; i < o.tests.size(); ++i) {
            panels.push_back({&tests[i][0], baseName(o.tests[i]),
                              "PSNR " + figure(quality[i].psnr(), "%.2f") + " dB SSIM " +
                                  figure(quality[i].ssim(), "%.4f")});
        }
        // Rendered before the output is opened, so a failure here does not touch the montage file.
        const Image image = renderMontage(panels, crops, o.zoom, o.colour);
        Output out(o.montage);
        writePng(out.file(), out.name(), image.rgb, image.width, image.height);
        out.commit();
    }
    // Comes after the montage so that the crops actually used can be recorded. If this write
    // fails, the montage has already been committed and stays.
    if (!o.json.empty()) {
        Output out(o.json);
        // A file name that is not UTF-8 has its stray bytes replaced (U+FFFD).
        const std::string text =
            compareJson(o, reference, quality, crops).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
            "\n";
        fputs(text.c_str(), out.file());
        out.commit();
        // Returning here keeps the table and the montage line out of standard output, which then
        // holds a single JSON document that another program can parse.
        if (o.json == "-") {
            return 0;   // the JSON is the report
        }
    }
    printf("reference %s: %zu frame%s of %dx%d; chroma PSNR and SSIM (U and V pooled, then each)\n",
           printable(displayName(o.reference, false)).c_str(), reference.size(), reference.size() == 1 ? "" : "s",
           first.width, first.height);
    printf("%8s %7s %8s %8s %7s %7s  %s\n", "PSNR dB", "SSIM", "U PSNR", "V PSNR", "U SSIM", "V SSIM", "test");
    for (size_t i = 0; i < o.tests.size(); ++i) {
        const ChromaQuality &q = quality[i];
        // PSNR goes through figure() as text because it may be infinite, while SSIM is printed
        // directly. The temporary strings behind c_str() live until the printf call ends.
        printf("%8s %7.4f %8s %8s %7.4f %7.4f  %s\n", figure(q.psnr(), "%.2f").c_str(), q.ssim(),
               figure(q.psnr(0), "%.2f").c_str(), figure(q.psnr(1), "%.2f").c_str(), q.ssim(0), q.ssim(1),
               printable(displayName(o.tests[i], false)).c_str());
    }
    if (!o.montage.empty()) {
        printf("montage %s: ", printable(displayName(o.montage, true)).c_str());
        for (size_t i = 0; i < crops.size(); ++i) {
            printf("%scrop %dx%d at (%d, %d)", i == 0 ? "" : ", ", crops[i].width, crops[i].height, crops[i].x,
                   crops[i].y);
        }
        printf(", %dx zoom\n", o.zoom);
    }
    return 0;
}

// Declares every command, parses the arguments and runs the one command chosen. The option structs
// are locals that CLI11 fills by reference, so they must stay in scope until the dispatch at the
// end. Usage errors are returned as a status; failures of the commands are thrown to run().
int runCommand(int argc, char **argv)
{
    CLI::App app{"cnrtool: chroma noise reduction of NV21/NV12 frames with libcnr"};
    // Exactly one command must be given. The dispatch below depends on it: once the other commands
    // are ruled out, compare is the only one left.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("cnrtool ") + CNR_VERSION);

    DenoiseOptions denoiseOptions;
    CLI::App *denoise = addDenoiseCommand(app, denoiseOptions);

    EstimateOptions estimateOptions;
    CLI::App *estimate =
        app.add_subcommand("estimate", "Estimate the chroma noise of frames (std in chroma code values), per "
                                       "channel and overall, from the frames alone");
    estimate->add_option("-i,--input", estimateOptions.input, "Input file, '-' for standard input")->required();
    addFrameSizeOptions(estimate, estimateOptions.width, estimateOptions.height, "raw input (PNG: from the file)");
    estimate->add_option("-f,--format", estimateOptions.format, "Input format, overriding the extension")
        ->check(CLI::IsMember(formatNames()));
    estimate->add_flag("--json", estimateOptions.json, "Print the estimates as JSON");
    addMatrixOption(estimate, estimateOptions.colour);
    addRangeOption(estimate, estimateOptions.colour, "; limited-range noise is given on the full-range scale");
    estimate->add_option("--plot", estimateOptions.plot,
                         "PNG: each channel's noise against brightness (the frames' mean per luma bin)");

    FrameOptions convertOptions;
    CLI::App *convert = app.add_subcommand("convert", "Convert frames between NV21, NV12, PNG and JPEG");
    addFrameOptions(convert, convertOptions);
    addColourOptions(convert, convertOptions.colour);

    CLI::App *tuning = app.add_subcommand("tuning", "Make, fit, check and list tunings");
    // The same rule one level down: tuning alone is an error, and one of its own commands must
    // follow.
    tuning->require_subcommand(1);
    MakeOptions make;
    CLI::App *makeCommand =
        tuning->add_subcommand("make", "Make a tuning from thresholds and Gaussian filter sigmas per layer");
    makeCommand->add_option("-o,--output", make.output, "Tuning file to write, '-' for standard output")->required();
    const auto thresholdOption = [&](const std::string &name, std::vector<int> &v, const std::string &what) {
        // The comma delimiter splits "8,6,4,2" into four values, each checked against the range on
        // its own. expected(4) has to agree with the pick<int, 4> calls in makeTuningFile.
        makeCommand->add_option(name, v, what + ": detail thresholds of layers 1,2,3,4 (finest first), 0..255")
            ->expected(4)
            ->delimiter(',')
            ->check(CLI::Range(0, 255));
    };
    thresholdOption("--threshold", make.threshold, "Both channels");
    thresholdOption("--threshold0", make.threshold0, "Channel 0 (V in NV21)");
    thresholdOption("--threshold1", make.threshold1, "Channel 1 (U in NV21)");
    // CLI::Range lets NaN through (every comparison with it is false).
    const CLI::Validator sigmaRange(
        [](std::string &text) -> std::string {
            double v = 0;
            // The conversion comes first, so v is tested only when the text was a number. "1000"
            // passes, "1000.5" and "-1" fail on the bounds, and "nan" and "inf" fail on isfinite.
            // A validator reports an error by returning text; an empty string accepts the value.
            if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || v < 0 || v > 1000) {
                return "sigma " + text + " is not a number from 0 to 1000";
            }
            return "";
        },
        "0..1000");
    const auto sigmaOption = [&](const std::string &name, std::vector<double> &v, const std::string &what) {
        // Three values, matching pick<double, 3>: the low-band filter has sigmas for layers 2 to 4
        // only, while the thresholds start at layer 1.
        makeCommand->add_option(name, v, what + " for layers 2,3,4, 0..1000")
            ->expected(3)
            ->delimiter(',')
            ->check(sigmaRange);
    };
    sigmaOption("--spatial-sigma", make.spatial,
                "Both channels: spatial Gaussian sigma of the low-band filter, in pixels of the layer (0: centre only)");
    sigmaOption("--spatial-sigma0", make.spatial0, "Channel 0: spatial sigma");
    sigmaOption("--spatial-sigma1", make.spatial1, "Channel 1: spatial sigma");
    sigmaOption("--range-sigma", make.range,
                "Both channels: range Gaussian sigma of the low-band filter, in chroma levels (0: only differences "
                "below 4)");
    sigmaOption("--range-sigma0", make.range0, "Channel 0: range sigma");
    sigmaOption("--range-sigma1", make.range1, "Channel 1: range sigma");
    const auto shapeOption = [&](const std::string &name, std::vector<double> &v, const std::string &what) {
        // The limits and the default in this help text are written out by hand, while the check
        // uses kMinRangeShape and kMaxRangeShape, so they must be changed together.
        makeCommand->add_option(name, v, what + " for layers 2,3,4, 0.5..8 (default 2)")
            ->expected(3)
            ->delimiter(',')
            ->check(CLI::Range(kMinRangeShape, kMaxRangeShape));
    };
    shapeOption("--range-shape", make.shape,
                "Both channels: range shape p, weights exp(-(|d| / sigma)^p / 2): 2 Gaussian, above 2 flat-topped, "
                "below 2 heavier-tailed");
    shapeOption("--range-shape0", make.shape0, "Channel 0: range shape");
    shapeOption("--range-shape1", make.shape1, "Channel 1: range shape");

    FitOptions fit;
    CLI::App *fitCommand = addFitCommand(tuning, fit);

    std::string checkPath;
    CLI::App *checkCommand = tuning->add_subcommand("check", "Validate a tuning file and print it readably");
    addTuningOption(checkCommand, "tuning,-t,--tuning", checkPath, "Tuning file (JSON), or a shipped tuning's name",
                    false)
        ->required();

    TuningListOptions listOptions;
    CLI::App *listCommand = addTuningListCommand(tuning, listOptions);

    AverageOptions avg;
    CLI::App *averageCommandLine = app.add_subcommand(
        "average", "Average the frames of a static scene (a burst from a tripod) into the clean reference of a "
                   "calibration pair, and report the noise left");
    averageCommandLine->add_option("-i,--input", avg.inputs,
                                   "Frames to average: raw files of one or more frames, PNGs, '-' for standard "
                                   "input (repeat for more)")
        ->required();
    averageCommandLine->add_option("-o,--output", avg.output, "The average, '-' for standard output")->required();
    addFrameSizeOptions(averageCommandLine, avg.width, avg.height, "raw input (PNG: from the file)");
    averageCommandLine->add_option("-f,--format", avg.format, "Format of inputs and output, overriding the extensions")
        ->check(CLI::IsMember(formatNames()));
    averageCommandLine->add_option("--input-format", avg.inputFormat, "Format of the inputs alone")
        ->check(CLI::IsMember(formatNames()));
    averageCommandLine->add_option("--output-format", avg.outputFormat, "Format of the output alone")
        ->check(CLI::IsMember(formatNames()));
    // Trimming takes K values from each end: with 9 frames and K = 2, the middle five are
    // averaged. The input must therefore hold more than 2K frames for any to remain.
    averageCommandLine->add_option("--trim", avg.trim,
                                   "Leave out the K lowest and K highest values of each byte (a robust mean, "
                                   "against something passing through a few frames)")
        ->check(CLI::Range(0, kMaxTrim));
    addColourOptions(averageCommandLine, avg.colour);

    CompareOptions cmp;
    CLI::App *compareCommand =
        app.add_subcommand("compare", "Chroma PSNR and SSIM of test frames against a reference, and a montage");
    compareCommand->add_option("-r,--reference", cmp.reference, "Reference frames (raw or PNG)")->required();
    compareCommand->add_option("-i,--input,--test", cmp.tests, "Frames to measure (repeat for more)")->required();
    // In tuning check, -t names a tuning. Here it gets a message pointing to -i and --test.
    refuseMovedLetter(compareCommand, "-t",
                      "names a tuning, which compare does not take: give the frames to measure with -i or --test");
    addFrameSizeOptions(compareCommand, cmp.width, cmp.height, "raw inputs");
    compareCommand->add_option("-f,--format", cmp.format, "Format of every input, overriding the extensions")
        ->check(CLI::IsMember(formatNames()));
    compareCommand->add_option("-m,--montage", cmp.montage,
                               "PNG of crops of the first frame of the reference and of each test side by side");
    compareCommand->add_option("--json", cmp.json,
                               "Also write the figures as JSON to this file ('-': to standard output, in place of "
                               "the table)");
    compareCommand->add_option("--crop", cmp.crop, "Montage region X,Y,W,H in pixels (default: a detailed and a "
                                                   "flat region, chosen on the reference)");
    // Sets the width alone; the height follows from it after parsing. It matters only when --crop
    // is absent.
    compareCommand->add_option("--crop-size", cmp.cropWidth, "Width of the chosen regions")
        ->check(CLI::Range(16, 4096));
    compareCommand->add_option("--zoom", cmp.zoom, "Montage upscaling factor")->check(CLI::Range(1, 16));
    addColourOptions(compareCommand, cmp.colour);

    try {
        // CLI11 reports help and version requests as exceptions too, and their types derive from
        // ParseError. They must be caught before it, or --help would end as an input error. For
        // them app.exit prints the text and returns the status for success.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        fprintf(stderr, "cnrtool: %s (see cnrtool --help)\n", printable(e.what()).c_str());
        return kExitInput;
    }
    // Must follow the parse, when cropWidth has its final value. Integer arithmetic rounds down:
    // 160 gives 120, 100 gives 75, and 17 gives 51 / 4 = 12.
    cmp.cropHeight = cmp.cropWidth * 3 / 4;

    if (denoise->parsed()) {
        return denoiseCommand(denoiseOptions);
    }
    if (estimate->parsed()) {
        return estimateCommand(estimateOptions);
    }
    if (convert->parsed()) {
        // convert shares the options type of denoise, with its single input as a list of one.
        // Fields not set here keep their defaults.
        DenoiseOptions c;
        c.inputs = {convertOptions.input};
        c.output = convertOptions.output;
        c.width = convertOptions.width;
        c.height = convertOptions.height;
        c.format = convertOptions.format;
        c.inputFormat = convertOptions.inputFormat;
        c.outputFormat = convertOptions.outputFormat;
        c.quality = convertOptions.quality;
        c.colour = convertOptions.colour;
        return convertCommand(c);
    }
    // The commands under tuning are tested directly. One of them is sure to be parsed when tuning
    // is, so tuning itself needs no branch.
    if (makeCommand->parsed()) {
        return makeTuningFile(make);
    }
    if (fitCommand->parsed()) {
        return fitTuning(fit);
    }
    if (checkCommand->parsed()) {
        return checkTuningFile(checkPath);
    }
    if (listCommand->parsed()) {
        return tuningListCommand(listOptions);
    }
    if (averageCommandLine->parsed()) {
        return averageCommand(avg);
    }
    return compare(cmp);
}

}  // namespace

// Turns every outcome into an exit status and writes errors to standard error as one "cnrtool:"
// message. The order of the handlers matters: Failure comes first so that its own status is kept,
// and bad_alloc comes before its base class std::exception.
int run(int argc, char **argv)
{
    try {
        const int status = runCommand(argc, argv);
        // Reports and tables go to standard output through stdio; a full disk
        // or a closed pipe shows only when the buffer is flushed.
        if (fflush(stdout) != 0 || ferror(stdout)) {
            processingError(std::string("writing standard output: ") + strerror(errno));
        }
        return status;
    } catch (const Failure &e) {
        // Messages quote file names and labels: their control bytes are shown, not sent.
        fprintf(stderr, "cnrtool: %s\n", printable(e.what()).c_str());
        return e.status;
    } catch (const std::bad_alloc &) {
        // A fixed text, with no string built for it, since memory has just run out.
        fprintf(stderr, "cnrtool: out of memory\n");
        return kExitProcessing;
    } catch (const std::exception &e) {
        fprintf(stderr, "cnrtool: %s\n", printable(e.what()).c_str());
        return kExitProcessing;
    }
}

}  // namespace cnrtool
