// SPDX-License-Identifier: BSD-2-Clause
// The picture of a fit, and the table and lines the command prints at its
// end.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>


namespace cnrtool {

namespace {

// Sizes in pixels. The height of the picture is computed from these in renderFitReport, and the
// equal width of all its pictures is what lets stacked join them.
constexpr int kWidth = 1240;
constexpr int kPlotHeight = 220;
constexpr int kScoreHeight = 260;

const Ink kStart{110, 110, 110};
const Ink kScore{120, 230, 120};

// Range weight against |difference|: a step of 4 levels per entry, up to 63.
std::vector<std::pair<double, double>> rangeCurve(const std::vector<uint8_t> &table)
{
    // Two points per entry draw a flat step, not a slope between entries: entry 3 gives (12, v)
    // and (16, v). The last step ends at 64, the right edge of the plot. The table must have at
    // least 16 entries.
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i < 16; ++i) {
        points.push_back({4.0 * i, table[i]});
        points.push_back({4.0 * i + 4, table[i]});
    }
    return points;
}

// Spatial weight against distance from the centre, along a row and the
// diagonal (the offsets (0,0) (0,1) (1,1) (0,2) (1,2) (2,2)).
std::vector<std::pair<double, double>> spatialCurve(const std::vector<uint8_t> &table)
{
    const int offsets[6][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}};
    std::vector<std::pair<double, double>> points;
    for (const auto &o : offsets) {
        // The table is 5 by 5, row by row, with the centre at index 12. Offset (1,2) reads index 5
        // * 3 + 4 = 19 at distance 2.24, and (2,2) reads index 24 at 2.83, the right edge of the
        // plot. The offsets are listed by growing distance, so the curve runs from left to right.
        points.push_back({std::sqrt(o[0] * o[0] + o[1] * o[1]), table[5 * (o[0] + 2) + o[1] + 2]});
    }
    return points;
}

// Ten significant digits without trailing zeros, so 1.50 prints as 1.5. No space follows a comma,
// which keeps the list one word on a command line.
std::string joined(const std::vector<double> &values)
{
    std::string out;
    for (double v : values) {
        char text[32];
        snprintf(text, sizeof text, "%.10g", v);
        out += (out.empty() ? "" : ",") + std::string(text);
    }
    return out;
}

// Images of the same width, one above the other.
Image stacked(const std::vector<Image> &images)
{
    // Appending the pixel data works because the rows are stored top to bottom without gaps and
    // the widths agree. An empty list gives an image of size 0 by 0.
    Image out;
    out.width = images.empty() ? 0 : images[0].width;
    for (const Image &im : images) {
        out.height += im.height;
        out.rgb.insert(out.rgb.end(), im.rgb.begin(), im.rgb.end());
    }
    return out;
}

}  // namespace

// Draws from top to bottom: the score curve, a row of two plots for each of layers 2 to 4, and a
// line of thresholds. The history must not be empty, since its smallest and largest values are
// read straight away.
Image renderFitReport(const std::vector<double> &history, const std::string &unit, const Tuning &start,
                      const Tuning &fitted)
{
    Image im;
    im.width = kWidth;
    const int plotWidth = (kWidth - 3 * kChartMargin) / 2;
    // The height of a row is also the step by which `top` moves down per layer, and the total
    // height below counts three of them. A change in the vertical spacing has to be made in both
    // places.
    const int rowHeight = kPlotHeight + 3 * kChartLine + kChartMargin;
    im.height = kChartMargin + kScoreHeight + 3 * kChartLine + kChartMargin + 3 * rowHeight + kChartLine;
    im.rgb.assign(static_cast<size_t>(im.width) * im.height * 3, kChartBackground);

    // Score against step.
    double lo = *std::min_element(history.begin(), history.end());
    double hi = *std::max_element(history.begin(), history.end());
    // A flat history would give the plot a range of zero height. It is widened a little: a
    // constant 38.2 is drawn between 38.2 and 38.201.
    if (hi - lo < 1e-9) {
        hi = lo + 1e-3;
    }
    // The unit text decides the precision of the labels: four decimals if it contains "SSIM",
    // otherwise two.
    const int decimals = unit.find("SSIM") != std::string::npos ? 4 : 2;
    drawText(im, kChartMargin, kChartMargin, "best " + unit + " against search step (0: start, 1: scan)", kWidth);
    const Box score{kChartMargin + 100, kChartMargin + kChartLine + 8, kWidth - 2 * kChartMargin - 110, kScoreHeight - kChartLine};
    frameBox(im, score);
    drawText(im, kChartMargin, score.y, number(hi, decimals), 96);
    drawText(im, kChartMargin, score.y + score.h - kChartLine, number(lo, decimals), 96);
    // At least 1, so that a history of one entry does not give a horizontal range of zero.
    const double steps = std::max<double>(1, static_cast<double>(history.size()) - 1);
    std::vector<std::pair<double, double>> points;
    for (size_t i = 0; i < history.size(); ++i) {
        points.push_back({static_cast<double>(i), history[i]});
    }
    // A single score gets a second point at step 1, which draws it as a level line across the
    // plot.
    if (points.size() == 1) {
        points.push_back({1, history[0]});
    }
    // A margin of 5 percent keeps the curve off the frame: scores from 36 to 38 are drawn on a
    // scale from 35.9 to 38.1, though the labels show 36 and 38.
    curve(im, score, points, 0, steps, lo - 0.05 * (hi - lo), hi + 0.05 * (hi - lo), kScore);
    drawText(im, score.x, score.y + score.h + 4, "0", 60);
    const std::string last = std::to_string(history.size() - 1);
    // Moved left by 12 pixels per digit so that the number ends near the right edge: "150" starts
    // 36 pixels before it.
    drawText(im, score.x + score.w - 12 * static_cast<int>(last.size()), score.y + score.h + 4, last, 120);

    // Per layer: range curves, spatial curves.
    int top = score.y + score.h + 2 * kChartLine + kChartMargin;
    drawText(im, kChartMargin, top, "fitted filter: channel 0 orange, channel 1 blue (one curve if equal), start grey",
             kWidth);
    top += kChartLine + 4;
    for (int k = 0; k < 3; ++k) {
        const int layer = k + 2;
        // Both kinds of table must agree between the channels. If just one differs, both channels
        // are drawn in both plots.
        const bool same = fitted.range[0][k] == fitted.range[1][k] && fitted.spatial[0][k] == fitted.spatial[1][k];
        const Box range{kChartMargin, top + kChartLine + 4, plotWidth, kPlotHeight};
        const Box spatial{2 * kChartMargin + plotWidth, top + kChartLine + 4, plotWidth, kPlotHeight};
        drawText(im, range.x, top, "layer " + std::to_string(layer) + ": range weight, difference 0-64", plotWidth);
        drawText(im, spatial.x, top, "layer " + std::to_string(layer) + ": spatial weight, distance 0-2.8", plotWidth);
        frameBox(im, range);
        frameBox(im, spatial);
        // The start curves are drawn first so that the fitted ones lie on top. The scale goes up
        // to 260 because a weight is a byte: the largest, 255, stays just below the frame.
        for (int c = 0; c < 2; ++c) {
            curve(im, range, rangeCurve(start.range[c][k]), 0, 64, 0, 260, kStart);
            curve(im, spatial, spatialCurve(start.spatial[c][k]), 0, std::sqrt(8.0), 0, 260, kStart);
        }
        // Counts down so that channel 0 is drawn last, over channel 1. When the channels are
        // equal, the loop runs once, for channel 0.
        for (int c = same ? 0 : 1; c >= 0; --c) {
            curve(im, range, rangeCurve(fitted.range[c][k]), 0, 64, 0, 260, kChannelColour[c]);
            curve(im, spatial, spatialCurve(fitted.spatial[c][k]), 0, std::sqrt(8.0), 0, 260, kChannelColour[c]);
        }
        top += rowHeight;
    }
    std::string thresholds = "thresholds L1-4:";
    for (int c = 0; c < 2; ++c) {
        std::string now, before;
        for (int layer = 1; layer <= 4; ++layer) {
            // Thresholds are stored from layer 4 down, so layer 1 is at index 3 and layer 4 at
            // index 0. The range and spatial tables run the other way, with layer 2 at index 0.
            now += (layer == 1 ? "" : ",") + std::to_string(fitted.thr[c][4 - layer]);
            before += (layer == 1 ? "" : ",") + std::to_string(start.thr[c][4 - layer]);
        }
        thresholds += "  channel " + std::to_string(c) + " " + now + " (start " + before + ")";
    }
    // `top` has moved past the last row by now; going back by one margin puts this line in the
    // space below the last plots.
    drawText(im, kChartMargin, top - kChartMargin, thresholds, kWidth - 2 * kChartMargin);
    return im;
}

// Makes one picture per fitted tuning and stacks them into one PNG. startTunings must match
// result.fitted index by index. The score curve is the same in each picture, since the history
// belongs to the search as a whole. `ladder` is null outside a ladder fit.
void writeReport(Output &report, const SearchResult &result, const std::vector<Tuning> &startTunings, bool ssim,
                 const LadderFit *ladder)
{
    std::vector<Image> images;
    for (size_t j = 0; j < result.fitted.size(); ++j) {
        std::string what = ssim ? "mean chroma SSIM" : "mean chroma PSNR, dB";
        if (ladder) {
            // The fitted tunings count just the tuned points, so j goes through `tuned` to reach
            // the right point of the ladder.
            what += " (curves of point " + std::string(ladder->ladder.points[ladder->tuned[j]].label) + ")";
        }
        images.push_back(renderFitReport(result.history, what, startTunings[j], result.fitted[j]));
    }
    const Image image = stacked(images);
    writePng(report.file(), report.name(), image.rgb, image.width, image.height);
}

// Channels with equal values share one option, others get one each with the channel's number:
// {8,6} for both gives "--threshold 8,6", while {8,6} and {9,6} give "--threshold0 8,6
// --threshold1 9,6".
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
    // Copied into plain vectors of double so that the one lambda above can compare and print all
    // four kinds of parameter.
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

// The pairs, the start, noisy and fitted scores and the denoised flags are all read with the same
// index, so they must be in the same order and of the same length.
void printSummary(const std::vector<Pair> &pairs, const std::vector<double> &startScores, const SearchResult &result,
                  const SearchSpace &space, const Scoring &scoring, const LadderFit *ladder)
{
    const bool ssim = scoring.ssim();
    const char *unit = scoring.unit();
    const double guard = scoring.guard();
    const bool ladderMode = ladder != nullptr;
    const std::vector<double> &noisyScores = scoring.noisyScores();
    const std::vector<bool> &denoised = scoring.denoised();
    const std::vector<double> &bestPairs = result.scores;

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
        // The first case that fits wins. A score below the noisy one is also short of the guard,
        // so it is tested earlier. With a guard of 0.1 and a noisy score of 35, a fitted 34.9 is
        // marked below noisy and 35.05 within the guard.
        if (!denoised[i]) {
            mark = "   (left off)";
        } else if (bestPairs[i] < noisyScores[i]) {
            mark = "   below noisy";
        } else if (guard > 0 && bestPairs[i] < noisyScores[i] + guard) {
            mark = "   within the guard";
        }
        // Both optional columns are built here, 11 characters wide each, the same as their
        // headings.
        char noise[64] = "";
        if (ladderMode) {
            snprintf(noise, sizeof noise, " %10.2f", pairs[i].estimate);
        }
        if (anyTrue) {
            // Appends after the estimate if there is one; otherwise the text is empty and this
            // column starts the buffer.
            const size_t used = strlen(noise);
            // Index 2 is the overall value, after V and U. A pair without one gets a dash of the
            // same width, so the marks stay in line.
            if (pairs[i].trueStd) {
                snprintf(noise + used, sizeof noise - used, " %10.2f", (*pairs[i].trueStd)[2]);
            } else {
                snprintf(noise + used, sizeof noise - used, " %10s", "-");
            }
        }
        printf("%-*s %10s %10s %10s%s%s\n", nameWidth, pairs[i].name.c_str(), formatScore(noisyScores[i], ssim).c_str(),
               formatScore(startScores[i], ssim).c_str(), formatScore(bestPairs[i], ssim).c_str(), noise, mark);
    }
    // The start column shows the first entry of the history, which is the score at step 0.
    printf("%-*s %10s %10s %10s\n", nameWidth, "mean", formatScore(mean(noisyScores), ssim).c_str(),
           formatScore(result.history[0], ssim).c_str(), formatScore(mean(bestPairs), ssim).c_str());
    // With a guard of 0 the whole line is left out. Otherwise it compares how many frames miss the
    // margin before and after the fit.
    if (guard > 0) {
        printf("guard %s %s: %d of %zu frames short of noisy + %s at the start, %d fitted\n",
               formatScore(guard, ssim).c_str(), unit, scoring.shortCount(startScores), pairs.size(),
               formatScore(guard, ssim).c_str(), scoring.shortCount(bestPairs));
    }
    // Freely searched tables do not come from the parameters, so no arguments can reproduce them.
    // The line says so and gives the parametric score that the printed arguments belong to.
    if (result.freeFrom) {
        printf("free search: %d steps from %s %s to %s %s (the parametric search: %s %s); its tables are free, "
               "so %s\n",
               result.freeStepsRun, formatScore(*result.freeFrom, ssim).c_str(), unit,
               formatScore(mean(bestPairs), ssim).c_str(), unit, formatScore(result.parametricMean, ssim).c_str(), unit,
               "the tuning make arguments below are the parametric search's");
    }
    if (result.keptStart) {
        printf("the start (%s %s) scores better than the parametric search (%s %s) and is written as it is, so "
               "the tuning make arguments below are the parametric search's\n",
               formatScore(mean(startScores), ssim).c_str(), unit, formatScore(result.parametricMean, ssim).c_str(),
               unit);
    }
    // result.best holds the parameters of all points together, and parametersAt takes out those of
    // point j. In a ladder fit j counts the tuned points, as in writeReport.
    for (int j = 0; j < space.points; ++j) {
        if (ladderMode) {
            printf("point %s: ", ladder->ladder.points[ladder->tuned[static_cast<size_t>(j)]].label);
        }
        // The prefix appears when the tuning written is not the one these arguments describe.
        printf("%stuning make arguments: %s\n", result.freeFrom || result.keptStart ? "parametric search: " : "",
               makeArguments(parametersAt(space.axes, result.best, j)).c_str());
    }
}

}  // namespace cnrtool
