// SPDX-License-Identifier: BSD-2-Clause
#include "estimate.h"

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "profile_plot.h"

namespace cnrtool {

namespace {

double rounded(double v, int digits)
{
    const double scale = std::pow(10.0, digits);
    return std::round(v * scale) / scale;
}


// The most frames one estimate run takes: the report of every frame is held
// until the end (about 3 KB of JSON a frame), so that a refused input
// leaves nothing printed. An endless input (/dev/zero) ends here.
constexpr size_t kMaxEstimateFrames = 16384;

// One frame's figures, as the report's JSON lists them.
nlohmann::json frameJson(size_t index, const CnrNoiseEstimate &e, const CnrNoiseProfile &profile, Format layout)
{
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
    for (int b = 0; b < profile.bins; ++b) {
        const int width = 256 / profile.bins;
        nlohmann::json bin = {{"luma_from", b * width},
                              {"luma_to", (b + 1) * width - 1},
                              {"blocks", profile.blocks[b]},
                              {"mean_luma", profile.blocks[b] > 0 ? nlohmann::json(rounded(profile.luma[b], 2))
                                                                  : nlohmann::json(nullptr)}};
        for (int c = 0; c < 2; ++c) {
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
    const Format format = inputFormatOf(o.input, formatNamed(o.format));
    if (!isImage(format) && (o.width <= 0 || o.height <= 0)) {
        inputError(displayName(o.input, false) + ": raw " + formatName(format) + " input needs --width and --height (or --size WxH)");
    }
    if (!o.plot.empty()) {
        refuseClobber(o.input, o.plot);
    }
    // One frame at a time: a frame is read, estimated and dropped; only its
    // report (and, for --plot, its profile) is kept.
    std::optional<RawReader> reader;
    std::optional<size_t> count = 1;
    if (!isImage(format)) {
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
            f = readPng(o.input, o.colour);
        } else {
            break;
        }
        if (++frames > kMaxEstimateFrames) {
            inputError(name + ": too large: more than " + std::to_string(kMaxEstimateFrames) +
                       " frames to estimate in one run");
        }
        const std::string what = count == 1u ? name : name + ": frame " + std::to_string(frames);
        CnrNoiseProfile profile;
        const CnrNoiseEstimate e = estimateFrame(f, what, &profile, o.colour.range);
        sum += e.overall;
        if (o.json) {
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
        if (text.compare(0, lead.size(), lead) == 0) {
            text = printable(name) + ": " + text.substr(lead.size());
        }
    }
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
        doc["overall"] = rounded(sum / static_cast<double>(frames), 4);
        std::string out = jsonText(doc, 1);
        const std::string quoted = jsonText(nlohmann::json(mark), -1);
        out.replace(out.find(quoted), quoted.size(), "[\n" + items + "\n ]");
        printf("%s\n", out.c_str());
    } else {
        printf("%s", text.c_str());
        if (frames > 1) {
            printf("%s: mean noise %.2f over %zu frames\n", printable(name).c_str(), sum / static_cast<double>(frames),
                   frames);
        }
    }
    return 0;
}

}  // namespace cnrtool
