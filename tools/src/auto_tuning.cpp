/*
 * Measures the chroma noise of frames and either reports it or turns it into a tuning taken from a
 * ladder. Both paths go through estimateFrame, which fills an estimate and a profile of noise by
 * luma bin. estimateCommand loops over an input, gathers its report as text or JSON and prints it
 * at the end. AutoTuner loads a ladder once; startInput then settles whether choose works from
 * each frame's own estimate or from stream_, whose state carries over between frames, so a
 * stream's frames must come in order. choose leaves its result in the object's own members, where
 * the next call overwrites it.
 */
#include "auto_tuning.h"

#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "failure.h"
#include "output.h"
#include "profile_plot.h"

namespace cnrtool {

namespace {

// Names of the two chroma channels of a frame in its layout: channel 0 is
// the even byte (V in NV21, U in NV12).
const char *channelName(Format layout, int channel)
{
    // Every layout but NV12 counts as V first, PNG included. For NV12, channel 0 compares true
    // with false and gives "U", channel 1 gives "V".
    const bool vFirst = layout != Format::Nv12;
    return (channel == 0) == vFirst ? "V" : "U";
}

std::string fixed(double v, int digits)
{
    // snprintf cuts the text to 31 characters and a terminator rather than overrun the buffer.
    // fixed(1.256, 2) gives "1.26".
    char text[32];
    snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

double rounded(double v, int digits)
{
    // Scales up, rounds to the nearest integer (halves away from zero) and scales back: 1.23456
    // with 4 digits becomes 1.2346. The result stays a number, so the JSON lists it without
    // quotes.
    const double scale = std::pow(10.0, digits);
    return std::round(v * scale) / scale;
}

std::string describeEstimate(const CnrNoiseEstimate &e, Format layout)
{
    return "noise " + fixed(e.overall, 2) + " (" + channelName(layout, 0) + " " + fixed(e.channel[0], 2) + ", " +
           channelName(layout, 1) + " " + fixed(e.channel[1], 2) + ")";
}

std::string describePoint(const CnrLadder &ladder, int i)
{
    // i must be a valid index of this ladder; callers pass the lower or upper point of a choice
    // made from the same one. A point labelled dusk at index 3 reads: point 3 "dusk" (noise 2.50).
    const CnrLadderPoint &p = ladder.points[i];
    std::string text = "point " + std::to_string(i);
    if (p.label[0] != 0) {
        text += std::string(" \"") + p.label + "\"";
    }
    return text + " (noise " + fixed(p.noise, 2) + (p.off ? ", off)" : ")");
}

// What the stream did with a frame, in --verbose.
const char *streamEvent(int event)
{
    switch (event) {
    case CNR_TUNE_STREAM_FIRST:
        return "first frame";
    case CNR_TUNE_STREAM_HELD:
        return "held";
    case CNR_TUNE_STREAM_MOVED:
        return "moved";
    case CNR_TUNE_STREAM_SETTLING:
        return "settling";
    case CNR_TUNE_STREAM_RESTARTED:
        return "scene change";
    case CNR_TUNE_STREAM_SKIPPED:
        return "estimate left out";
    // An event without a case still gives text, so the caller can append the result to a string
    // without a null check.
    default:
        return "none";
    }
}

std::string executableDirectory()
{
    char path[PATH_MAX];
    // readlink does not end the text with a zero byte. The byte held back here leaves room for
    // path[n] even when the link fills the buffer.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return "";
    }
    path[n] = 0;
    std::string dir(path);
    // Cuts off the program's own name: /usr/bin/cnrtool gives /usr/bin. An empty result tells
    // defaultLadderPath that it has no directory to search from.
    const size_t slash = dir.rfind('/');
    return slash == std::string::npos ? "" : dir.substr(0, slash);
}

bool readable(const std::string &path)
{
    // This only picks between candidate paths; loading the ladder can still fail afterwards and
    // reports its own error.
    return access(path.c_str(), R_OK) == 0;
}

}  // namespace

CnrNoiseEstimate estimateFrame(const Frame &frame, const std::string &what, CnrNoiseProfile *profile)
{
    CnrNoiseEstimate e;
    // When the luma plane holds fewer than width * height bytes, a null pointer goes to the
    // library instead of a plane shorter than the size it is told. The cast makes the product a
    // size_t, so a large frame does not overflow int.
    const uint8_t *luma = frame.luma.size() >= static_cast<size_t>(frame.width) * frame.height ? frame.luma.data()
                                                                                                  : nullptr;
    // Every nonzero result is reported as a frame below the minimum size. inputError does not
    // return, so e is handed back only after a successful call.
    if (cnr_tune_estimate_frame(luma, frame.chroma.data(), frame.width, frame.height, &e, profile) != 0) {
        inputError(what + ": " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                   " is too small to estimate the noise of (it needs at least " +
                   std::to_string(CNR_TUNE_MIN_WIDTH) + "x" + std::to_string(CNR_TUNE_MIN_HEIGHT) + ")");
    }
    return e;
}

namespace {

// The most frames one estimate run takes: the report of every frame is held
// until the end (about 3 KB of JSON a frame), so that a refused input
// leaves nothing printed. An endless input (/dev/zero) ends here.
constexpr size_t kMaxEstimateFrames = 16384;

// One frame's figures, as the report's JSON lists them.
nlohmann::json frameJson(size_t index, const CnrNoiseEstimate &e, const CnrNoiseProfile &profile, Format layout)
{
    // Each channel's noise stands under two keys, its byte position and its name, so a reader can
    // go by either. In NV21 "channel0" and "V" hold the same number.
    nlohmann::json item = {{"frame", index},
                           {"overall", rounded(e.overall, 4)},
                           {"channel0", rounded(e.channel[0], 4)},
                           {"channel1", rounded(e.channel[1], 4)},
                           {channelName(layout, 0), rounded(e.channel[0], 4)},
                           {channelName(layout, 1), rounded(e.channel[1], 4)},
                           {"blocks", e.blocks}};
    for (int c = 0; c < 2; ++c) {
        nlohmann::json energies = nlohmann::json::array(), components = nlohmann::json::array();
        for (int l = 0; l < CNR_TUNE_LEVELS; ++l) {
            energies.push_back(rounded(e.level_energy[c][l], 6));
        }
        for (int k = 0; k < 3; ++k) {
            components.push_back(rounded(e.component[c][k], 4));
        }
        item["level_energy" + std::to_string(c)] = energies;
        item["components" + std::to_string(c)] = components;
        item["texture" + std::to_string(c)] = rounded(e.texture[c], 4);
        item["model" + std::to_string(c)] = rounded(profile.model[c], 4);
        item["binned" + std::to_string(c)] = rounded(profile.binned[c], 4);
    }
    // Noise against brightness: per luma bin, its share of the frame's
    // blocks and each channel's noise (null where the bin is too sparse).
    nlohmann::json bins = nlohmann::json::array();
    // The bins split the 256 luma codes evenly: with 16 bins each is 16 wide, and bin 3 runs from
    // 48 to 63.
    for (int b = 0; b < profile.bins; ++b) {
        const int width = 256 / profile.bins;
        nlohmann::json bin = {{"luma_from", b * width},
                              {"luma_to", (b + 1) * width - 1},
                              {"blocks", profile.blocks[b]},
                              {"mean_luma", profile.blocks[b] > 0 ? nlohmann::json(rounded(profile.luma[b], 2))
                                                                  : nlohmann::json(nullptr)}};
        for (int c = 0; c < 2; ++c) {
            // A negative value marks a bin without a figure. It has to become null here, or it
            // would read as a measured noise level.
            const nlohmann::json v = profile.channel[c][b] >= 0 ? nlohmann::json(rounded(profile.channel[c][b], 4))
                                                                : nlohmann::json(nullptr);
            bin["channel" + std::to_string(c)] = v;
            bin[channelName(layout, c)] = v;
        }
        bins.push_back(bin);
    }
    item["profile"] = bins;
    // What --tuning auto chooses a single frame's tuning by.
    item["coarseness"] = rounded(cnr_tune_coarseness(&profile), 4);
    item["luma_detail"] = rounded(profile.luma_detail, 3);
    item["level"] = rounded(cnr_tune_level(&e, &profile), 4);
    // The same product that choose forms for the coarse ladder when it is not streaming.
    item["coarse_level"] = rounded(e.overall * cnr_tune_busy_factor(e.overall, CNR_TUNE_BUSY_COARSE, &profile), 4);
    return item;
}

// JSON text of a value; bytes that are not UTF-8 (in a file name) become
// U+FFFD rather than failing the report.
std::string jsonText(const nlohmann::json &value, int indent)
{
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `text` with every line but the first indented by `by` spaces.
std::string indentLines(const std::string &text, size_t by)
{
    std::string out;
    // The first line is left alone because the caller puts its own lead before it, which differs
    // between the first frame and later ones.
    for (const char c : text) {
        out += c;
        if (c == '\n') {
            out.append(by, ' ');
        }
    }
    return out;
}

}  // namespace

int estimateCommand(const EstimateOptions &o)
{
    std::optional<Format> override;
    if (!o.format.empty()) {
        // Any name other than "nv12" and "png" means NV21 here. With no name given the override
        // stays empty.
        override = o.format == "nv12" ? Format::Nv12 : o.format == "png" ? Format::Png : Format::Nv21;
    }
    const Format format = formatOf(o.input, override);
    if (format != Format::Png && (o.width <= 0 || o.height <= 0)) {
        inputError(displayName(o.input, false) + ": raw " + formatName(format) + " input needs --width and --height");
    }
    if (!o.plot.empty()) {
        // Checked before the first frame is read, so a refused plot path costs no work.
        refuseClobber(o.input, o.plot);
    }
    // One frame at a time: a frame is read, estimated and dropped; only its
    // report (and, for --plot, its profile) is kept.
    std::optional<RawReader> reader;
    // A PNG is one frame. For raw input an empty count means that the length is not known; the
    // count serves only to name the frames, and the loop finds the end by itself.
    std::optional<size_t> count = 1;
    if (format != Format::Png) {
        reader.emplace(o.input, o.width, o.height, format);
        count = reader->frameCount();
    }
    const std::string name = displayName(o.input, false);
    std::vector<CnrNoiseProfile> profiles;
    std::string items;  // the frames' JSON, each indented as the document lists it
    std::string text;
    double sum = 0;
    size_t frames = 0;
    Frame f;
    for (;;) {
        if (reader) {
            if (!reader->next(f)) {
                break;
            }
        } else if (frames == 0) {
            f = readPng(o.input);
        } else {
            break;
        }
        // Counted before the estimate, so frame 16384 is still taken and the next one is refused.
        // The same counter numbers the frames from 1 in the messages and the JSON.
        if (++frames > kMaxEstimateFrames) {
            inputError(name + ": too large: more than " + std::to_string(kMaxEstimateFrames) +
                       " frames to estimate in one run");
        }
        // An empty count compares unequal to 1, so the frames of a stream are numbered from the
        // first one on.
        const std::string what = count == 1u ? name : name + ": frame " + std::to_string(frames);
        CnrNoiseProfile profile;
        const CnrNoiseEstimate e = estimateFrame(f, what, &profile);
        sum += e.overall;
        if (o.json) {
            // Each frame is turned into text at once, so no tree of JSON objects builds up. Two
            // spaces are the depth of an array element in a document dumped with an indent of 1.
            items += (items.empty() ? "  " : ",\n  ") + indentLines(jsonText(frameJson(frames, e, profile, f.layout), 1), 2);
        } else {
            text += printable(what) + ": " + describeEstimate(e, f.layout) + "\n";
        }
        if (!o.plot.empty()) {
            profiles.push_back(profile);
        }
    }
    if (!count && frames == 1) {
        // A stream turned out to hold one frame: it is named as a single frame is.
        const std::string lead = printable(name + ": frame 1") + ": ";
        // In a JSON run the text is empty, the comparison fails and nothing changes. In a text run
        // "clip: frame 1: noise 2.50" becomes "clip: noise 2.50".
        if (text.compare(0, lead.size(), lead) == 0) {
            text = printable(name) + ": " + text.substr(lead.size());
        }
    }
    // The plot is written and committed before the report is printed, so a failure to write it
    // comes while standard output is still empty.
    if (!o.plot.empty()) {
        const std::string channels[2] = {channelName(f.layout, 0), channelName(f.layout, 1)};
        const Image image = renderNoiseProfile(
            profiles, channels,
            "noise against brightness" + (frames > 1 ? ", mean of " + std::to_string(frames) + " frames" : "") +
                ": " + name);
        Output out(o.plot);
        writePng(out.file(), out.name(), image.rgb, image.width, image.height);
        out.commit();
    }
    if (o.json) {
        // The document's own fields, the frames put in their place.
        const std::string mark = "\x01frames\x01";
        nlohmann::json doc = {{"input", o.input}, {"format", formatName(format)}};
        doc["width"] = f.width;
        doc["height"] = f.height;
        doc["frames"] = mark;
        // The mean is taken over the unrounded estimates and rounded once, so it can differ in the
        // last digit from a mean of the listed values.
        doc["overall"] = rounded(sum / static_cast<double>(frames), 4);
        std::string out = jsonText(doc, 1);
        // JSON escapes the mark's control bytes, so the text to search for is the mark's own dump,
        // quotes included. The document sorts its keys, which puts "frames" before "input": the
        // first match is the placeholder, whatever the file name contains.
        const std::string quoted = jsonText(nlohmann::json(mark), -1);
        out.replace(out.find(quoted), quoted.size(), "[\n" + items + "\n ]");
        printf("%s\n", out.c_str());
    } else {
        printf("%s", text.c_str());
        // For a single frame the mean would only repeat the line above.
        if (frames > 1) {
            printf("%s: mean noise %.2f over %zu frames\n", printable(name).c_str(), sum / static_cast<double>(frames),
                   frames);
        }
    }
    return 0;
}

std::string defaultLadderPath()
{
    const std::string dir = executableDirectory();
    std::vector<std::string> looked;
    if (!dir.empty()) {
        // Built from the program's own directory and not the working directory, so the installed
        // tree can be moved as a whole.
        const std::string installed = dir + "/../share/cnr/tunings/ladder.json";
        looked.push_back(installed);
        if (readable(installed)) {
            return installed;
        }
#if defined(CNR_BUILD_DIR) && defined(CNR_SOURCE_DIR)
        // A cnrtool inside its build folder uses the source tree's ladder.
        char real[PATH_MAX], buildReal[PATH_MAX];
        // The build folder is resolved because dir is resolved too, and a symbolic link in the
        // configured path would make equal folders look different. If that fails, the path is
        // compared as configured.
        const std::string build = realpath(CNR_BUILD_DIR, buildReal) != nullptr ? buildReal : CNR_BUILD_DIR;
        // Accepts the build folder itself or a folder below it. The added slash keeps /src/build2
        // from passing as part of /src/build, and rfind from position 0 tests only the start of
        // the path.
        if (realpath(dir.c_str(), real) != nullptr &&
            (std::string(real) == build || std::string(real).rfind(build + "/", 0) == 0)) {
            const std::string source = std::string(CNR_SOURCE_DIR) + "/tunings/ladder.json";
            looked.push_back(source);
            if (readable(source)) {
                return source;
            }
        }
#endif
    }
    std::string where;
    for (const std::string &p : looked) {
        where += (where.empty() ? "" : ", ") + p;
    }
    // Reached when no candidate was readable. The list of places is left out when the program's
    // directory was unknown, since nothing was tried then.
    inputError("--tuning auto: no tuning ladder found" + (where.empty() ? std::string() : " (looked for " + where + ")") +
               "; give one with --ladder");
}

AutoTuner::AutoTuner(const std::string &ladderPath, bool verbose) : path_(ladderPath), verbose_(verbose)
{
    char error[512];
    // The set is filled once here, and choose reads it for each frame. On failure the library's
    // own text in error becomes the message.
    if (cnr_ladder_set_load(ladderPath.c_str(), &set_, error, sizeof error) != 0) {
        inputError(std::string("tuning ladder ") + error);
    }
    // Gives the stream a defined state even if startInput is not called; streaming_ is false then,
    // and choose works frame by frame.
    cnr_tune_stream_reset(&stream_, nullptr);
    if (verbose_) {
        fprintf(stderr, "cnrtool: tuning ladder %s: %d points", printable(ladderPath).c_str(), set_.fine.count);
        if (set_.coarse.count > 0) {
            fprintf(stderr, ", %d for coarse noise", set_.coarse.count);
        }
        fprintf(stderr, "\n");
    }
}

void AutoTuner::startInput(bool stream)
{
    // smoothing_ is read here and not in choose, so a call of setSmoothing takes effect at the
    // next startInput. The reset keeps the last input's noise level out of the new one.
    streaming_ = stream && smoothing_;
    cnr_tune_stream_reset(&stream_, nullptr);
}

namespace {

// One ladder's part of a choice, for --verbose.
std::string describeChoice(const CnrLadder &ladder, const CnrLadderChoice &choice)
{
    // Equal indices mean one point and no mix. Otherwise the weight belongs to the upper point:
    // 0.25 between points 2 and 3 reads as 0.75 of point 2 and 0.25 of point 3.
    if (choice.lower == choice.upper) {
        return "of " + describePoint(ladder, choice.lower);
    }
    return fixed(1 - choice.weight, 2) + " of " + describePoint(ladder, choice.lower) + " and " +
           fixed(choice.weight, 2) + " of " + describePoint(ladder, choice.upper);
}

}  // namespace

const CnrTuning *AutoTuner::choose(const Frame &frame, const std::string &what)
{
    CnrNoiseProfile profile;
    // A frame that is too small ends here, before the stream state is touched.
    const CnrNoiseEstimate e = estimateFrame(frame, what, &profile);
    float level, fineLevel, coarseLevel, coarseness;
    if (streaming_) {
        // The level, the busy factors and the coarseness held together while
        // the scene's noise does not change.
        CnrTuneStreamChoice held;
        // This advances stream_, so it must run once per frame and in input order. The levels to
        // tune by come back in held; the level for the messages is read from the stream itself.
        cnr_tune_stream_choose(&stream_, &e, &profile, &held);
        level = stream_.level;
        fineLevel = held.fine_noise;
        coarseLevel = held.coarse_noise;
        coarseness = held.coarseness;
    } else {
        // A busy scene takes a weaker tuning, for fine-grained noise soonest.
        level = e.overall;
        // The two ladders are looked up at levels of their own: a noise of 4.0 with a busy factor
        // of 0.75 is looked up as 3.0.
        fineLevel = level * cnr_tune_busy_factor(level, CNR_TUNE_BUSY_FINE, &profile);
        coarseLevel = level * cnr_tune_busy_factor(level, CNR_TUNE_BUSY_COARSE, &profile);
        coarseness = cnr_tune_coarseness(&profile);
    }
    CnrLadderSetChoice choice;
    // Fills tuning_ and tables_ together. A negative result is a failure, CNR_LADDER_OFF means
    // that the frame stays untouched, and CNR_LADDER_TUNED that the thresholds can be shown.
    const int rc = cnr_ladder_set_tuning(&set_, fineLevel, coarseLevel, coarseness, &tuning_, &tables_, &choice);
    if (rc < 0) {
        processingError(what + ": no tuning for noise " + fixed(level, 2));
    }
    if (verbose_) {
        std::string how = rc == CNR_LADDER_OFF ? "off, the frame is left as it is (" : "tuning ";
        // coarseness is the coarse ladder's share of the tuning: at 0 only the fine choice is
        // described, at 1 only the coarse one, and at 0.3 both, joined by a semicolon.
        if (choice.coarseness < 1) {
            how += rc == CNR_LADDER_OFF ? describePoint(set_.fine, choice.fine.lower) : describeChoice(set_.fine, choice.fine);
        }
        if (choice.coarseness > 0) {
            how += (choice.coarseness < 1 ? "; coarse noise " + fixed(choice.coarseness, 2) + ": " : "coarse noise: ") +
                   (rc == CNR_LADDER_OFF ? describePoint(set_.coarse, choice.coarse.lower)
                                         : describeChoice(set_.coarse, choice.coarse));
        }
        if (rc == CNR_LADDER_OFF) {
            how += ")";
        }
        if (rc == CNR_LADDER_TUNED) {
            // The thresholds finest first, as `tuning make --threshold` takes them.
            for (int c = 0; c < 2; ++c) {
                // The arrays run the other way round from the printout: index 3 is shown as L1 and
                // index 0 as L4.
                const uint8_t *thr = c == 0 ? tuning_.thr0 : tuning_.thr1;
                how += std::string(c == 0 ? "; thresholds L1..L4 " : ", ") + channelName(frame.layout, c) + " " +
                       std::to_string(thr[3]) + "," + std::to_string(thr[2]) + "," + std::to_string(thr[1]) + "," +
                       std::to_string(thr[0]);
            }
        }
        std::string noise = describeEstimate(e, frame.layout);
        if (streaming_) {
            noise += ", smoothed " + fixed(stream_.smoothed, 2) + ", level " + fixed(level, 2) + " (" +
                     streamEvent(stream_.event) + ")";
        }
        if (fineLevel < level) {
            noise += ", busy scene: tuned as " + fixed(fineLevel, 2) + " (fine), " + fixed(coarseLevel, 2) + " (coarse)";
        }
        // The ladder's labels and the file name are the user's text: shown, not sent.
        fprintf(stderr, "cnrtool: %s: %s: %s\n", printable(what).c_str(), noise.c_str(), printable(how).c_str());
    }
    // The off case needs a null pointer, since &tuning_ would have the caller treat a frame that
    // the ladder leaves alone.
    return rc == CNR_LADDER_OFF ? nullptr : &tuning_;
}

}  // namespace cnrtool
