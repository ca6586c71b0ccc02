/*
 * Draws a tuning fit as one RGB image: the best score per search step on top, then a row for each
 * of layers 2 to 4 with range weights left and spatial weights right, then a line of thresholds.
 * rangeCurve and spatialCurve turn weight tables into points, which renderFitReport scales into
 * framed boxes. A running y offset places the parts, while the image height is summed beforehand
 * from the same constants, so the two must change together.
 */
#include "fit_report.h"

#include "plot.h"

#include <algorithm>
#include <cmath>

namespace cnrtool {

namespace {

constexpr int kWidth = 1240;
constexpr int kPlotHeight = 220;
constexpr int kScoreHeight = 260;

const Colour kStart{110, 110, 110};
const Colour kScore{120, 230, 120};

// Range weight against |difference|: a step of 4 levels per entry, up to 63.
std::vector<std::pair<double, double>> rangeCurve(const std::vector<uint8_t> &table)
{
    // Two points per entry draw a flat step: entry 3 gives (12, w) and (16, w), and entry 4 starts
    // at 16 again, which makes the vertical edge. The table needs at least 16 entries.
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
        // The table is a 5x5 grid stored by rows, centre at index 12: offset (1,2) reads index 5 *
        // 3 + 4 = 19, at distance 2.24. The offsets are sorted by distance, so the curve runs left
        // to right.
        points.push_back({std::sqrt(o[0] * o[0] + o[1] * o[1]), table[5 * (o[0] + 2) + o[1] + 2]});
    }
    return points;
}

}  // namespace

Image renderFitReport(const std::vector<double> &history, const std::string &unit, const Tuning &start,
                      const Tuning &fitted)
{
    Image im;
    im.width = kWidth;
    const int plotWidth = (kWidth - 3 * kChartMargin) / 2;
    const int rowHeight = kPlotHeight + 3 * kChartLine + kChartMargin;
    im.height = kChartMargin + kScoreHeight + 3 * kChartLine + kChartMargin + 3 * rowHeight + kChartLine;
    im.rgb.assign(static_cast<size_t>(im.width) * im.height * 3, kChartBackground);

    // Score against step.
    double lo = *std::min_element(history.begin(), history.end());
    // Both extremes are dereferenced, so history must hold at least the starting score.
    double hi = *std::max_element(history.begin(), history.end());
    // A flat history would leave the axis without height: a constant 30.0 is drawn on 30.0 to
    // 30.001.
    if (hi - lo < 1e-9) {
        hi = lo + 1e-3;
    }
    const int decimals = unit.find("SSIM") != std::string::npos ? 4 : 2;
    drawText(im, kChartMargin, kChartMargin, "best " + unit + " against search step (0: start, 1: scan)", kWidth);
    const Box score{kChartMargin + 100, kChartMargin + kChartLine + 8, kWidth - 2 * kChartMargin - 110, kScoreHeight - kChartLine};
    frameBox(im, score);
    drawText(im, kChartMargin, score.y, number(hi, decimals), 96);
    drawText(im, kChartMargin, score.y + score.h - kChartLine, number(lo, decimals), 96);
    const double steps = std::max<double>(1, static_cast<double>(history.size()) - 1);
    std::vector<std::pair<double, double>> points;
    for (size_t i = 0; i < history.size(); ++i) {
        points.push_back({static_cast<double>(i), history[i]});
    }
    // A single score is repeated at x = 1 to give a line across the box.
    if (points.size() == 1) {
        points.push_back({1, history[0]});
    }
    curve(im, score, points, 0, steps, lo - 0.05 * (hi - lo), hi + 0.05 * (hi - lo), kScore);
    drawText(im, score.x, score.y + score.h + 4, "0", 60);
    const std::string last = std::to_string(history.size() - 1);
    // Right-aligned at 12 pixels per character: "150" starts 36 pixels left of the box's edge.
    drawText(im, score.x + score.w - 12 * static_cast<int>(last.size()), score.y + score.h + 4, last, 120);

    // Per layer: range curves, spatial curves.
    int top = score.y + score.h + 2 * kChartLine + kChartMargin;
    drawText(im, kChartMargin, top, "fitted filter: channel 0 orange, channel 1 blue (one curve if equal), start grey",
             kWidth);
    top += kChartLine + 4;
    for (int k = 0; k < 3; ++k) {
        const int layer = k + 2;
        const bool same = fitted.range[0][k] == fitted.range[1][k] && fitted.spatial[0][k] == fitted.spatial[1][k];
        const Box range{kChartMargin, top + kChartLine + 4, plotWidth, kPlotHeight};
        const Box spatial{2 * kChartMargin + plotWidth, top + kChartLine + 4, plotWidth, kPlotHeight};
        drawText(im, range.x, top, "layer " + std::to_string(layer) + ": range weight, difference 0-64", plotWidth);
        drawText(im, spatial.x, top, "layer " + std::to_string(layer) + ": spatial weight, distance 0-2.8", plotWidth);
        frameBox(im, range);
        frameBox(im, spatial);
        for (int c = 0; c < 2; ++c) {
            curve(im, range, rangeCurve(start.range[c][k]), 0, 64, 0, 260, kStart);
            curve(im, spatial, spatialCurve(start.spatial[c][k]), 0, std::sqrt(8.0), 0, 260, kStart);
        }
        // Counts down so that channel 0 lies on top; with equal tables only channel 0 is drawn.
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
            // thr holds layer 4 first: layer 1 is entry 3.
            now += (layer == 1 ? "" : ",") + std::to_string(fitted.thr[c][4 - layer]);
            before += (layer == 1 ? "" : ",") + std::to_string(start.thr[c][4 - layer]);
        }
        thresholds += "  channel " + std::to_string(c) + " " + now + " (start " + before + ")";
    }
    drawText(im, kChartMargin, top - kChartMargin, thresholds, kWidth - 2 * kChartMargin);
    return im;
}

}  // namespace cnrtool
