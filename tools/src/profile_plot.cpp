// SPDX-License-Identifier: BSD-2-Clause
#include "profile_plot.h"

#include <algorithm>
#include <cmath>


namespace cnrtool {

namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 400;
// Left edge of the plot box; the 48 pixels between the chart margin and this edge hold the labels
// of the vertical scale.
constexpr int kLeft = 64;
const Ink kShare{80, 80, 80};

}  // namespace

Image renderNoiseProfile(const std::vector<CnrNoiseProfile> &profiles, const std::string names[2],
                         const std::string &title)
{
    // The first profile sets the number of bins: a later one with fewer adds only those it has,
    // and extra bins are ignored. An empty list gives 0 bins and a chart with axes but no data.
    const int bins = profiles.empty() ? 0 : profiles[0].bins;
    // variance holds sums of squared stds at first; the square root further down turns the same
    // array into stds.
    std::vector<double> variance[2], luma(static_cast<size_t>(bins), 0), share(static_cast<size_t>(bins), 0);
    std::vector<int> measured[2];
    for (int c = 0; c < 2; ++c) {
        variance[c].assign(static_cast<size_t>(bins), 0);
        measured[c].assign(static_cast<size_t>(bins), 0);
    }
    std::vector<double> lumaBlocks(static_cast<size_t>(bins), 0);
    double blocks = 0;
    for (const CnrNoiseProfile &p : profiles) {
        for (int b = 0; b < bins && b < p.bins; ++b) {
            share[b] += p.blocks[b];
            blocks += p.blocks[b];
            if (p.blocks[b] > 0) {
                // Weighted by blocks: 10 blocks at luma 40 and 30 at luma 48 put the bin at 46.
                luma[b] += static_cast<double>(p.luma[b]) * p.blocks[b];
                lumaBlocks[b] += p.blocks[b];
            }
            for (int c = 0; c < 2; ++c) {
                // A negative std marks a bin the frame did not measure; 0 is a measurement and
                // counts.
                if (p.channel[c][b] >= 0) {
                    variance[c][b] += static_cast<double>(p.channel[c][b]) * p.channel[c][b];
                    ++measured[c][b];
                }
            }
        }
    }
    // Starting at 1 keeps the scale above zero when nothing was measured or the noise is 0.
    double top = 1;
    for (int c = 0; c < 2; ++c) {
        for (int b = 0; b < bins; ++b) {
            if (measured[c][b] > 0) {
                // Stds of 3 and 5 give sqrt((9 + 25) / 2), about 4.12, not 4.
                variance[c][b] = std::sqrt(variance[c][b] / measured[c][b]);
                top = std::max(top, variance[c][b]);
            }
        }
    }
    // Leaves 15% of headroom and a whole number for the scale label: a highest std of 4.12 gives
    // 5.
    top = std::ceil(top * 1.15);

    Image im = blankImage(kWidth, kHeight, kChartBackground);
    drawText(im, kChartMargin, kChartMargin, title, kWidth - 2 * kChartMargin);
    drawText(im, kChartMargin, kChartMargin + kChartLine,
             "noise std: " + names[0] + " orange, " + names[1] + " blue, grey: share of blocks",
             kWidth - 2 * kChartMargin);
    // Works out to 640 x 268 pixels at (64, 76), which leaves 56 rows below for the luma labels
    // and the axis title.
    const Box box{kLeft, kChartMargin + 3 * kChartLine, kWidth - kLeft - kChartMargin, kHeight - 5 * kChartLine - 2 * kChartMargin};
    // The share of the frame's blocks in each bin, as bars under the curves.
    const double binWidth = 256.0 / std::max(1, bins);
    for (int b = 0; b < bins; ++b) {
        const double f = blocks > 0 ? share[b] / blocks : 0;
        // With 16 bins each is 40 pixels wide, and the inset of 2 on both sides leaves a bar of
        // 36. A bin with a quarter of the blocks is 67 pixels high.
        const int x0 = box.x + static_cast<int>(b * binWidth / 256 * box.w) + 2;
        const int x1 = box.x + static_cast<int>((b + 1) * binWidth / 256 * box.w) - 2;
        const int y1 = box.y + box.h, y0 = y1 - static_cast<int>(f * box.h);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                dot(im, x, y, kShare);
            }
        }
    }
    frameBox(im, box);
    for (int c = 0; c < 2; ++c) {
        std::vector<std::pair<double, double>> points;
        for (int b = 0; b < bins; ++b) {
            if (measured[c][b] > 0) {
                // A bin with a std but no blocks has no mean luma, so its centre is used.
                const double x = lumaBlocks[b] > 0 ? luma[b] / lumaBlocks[b] : (b + 0.5) * binWidth;
                points.push_back({x, variance[c][b]});
            }
        }
        curve(im, box, points, 0, 256, 0, top, kChannelColour[c]);
        for (const auto &pt : points) {  // a square at each measured bin
            const int x = box.x + static_cast<int>(pt.first / 256 * box.w);
            // Image rows grow downwards, so the height is taken from the bottom; the scales match
            // those given to curve(), which keeps the squares on the line.
            const int y = box.y + box.h - static_cast<int>(pt.second / top * box.h);
            for (int dy = -3; dy <= 3; ++dy) {
                for (int dx = -3; dx <= 3; ++dx) {
                    dot(im, x + dx, y + dy, kChannelColour[c]);
                }
            }
        }
    }
    drawText(im, kChartMargin, box.y - 4, number(top, 0), kLeft - kChartMargin);
    drawText(im, kChartMargin, box.y + box.h - kChartLine / 2, "0", kLeft - kChartMargin);
    for (int v : {0, 64, 128, 192, 255}) {
        // The last label is shifted further left, to start at 665, because the image ends at 720.
        const int x = box.x + static_cast<int>(v / 256.0 * box.w) - (v == 255 ? 36 : 8);
        drawText(im, x, box.y + box.h + 6, std::to_string(v), 60);
    }
    drawText(im, box.x + box.w / 2 - 40, box.y + box.h + 6 + kChartLine, "mean luma", 200);
    return im;
}

}  // namespace cnrtool
