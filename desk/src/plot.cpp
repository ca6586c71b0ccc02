// SPDX-License-Identifier: BSD-2-Clause
#include "cnr_desk.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

namespace cnrdesk {

// Draws line plots straight into an 8-bit RGB buffer, three bytes per pixel, rows from the top
// down. A caller makes a canvas of one grey level, adds the left and bottom axes with frameBox()
// and lays each series over them with curve(), which maps data to pixels. Both go through line(),
// and each pixel write passes the bounds test in dot(), so strokes may run off the canvas. Nothing
// is blended: later strokes overwrite earlier ones.
Image blankImage(int width, int height, uint8_t background)
{
    Image im;
    im.width = width;
    im.height = height;
    im.rgb.assign(static_cast<size_t>(width) * height * 3, background);
    return im;
}

void dot(Image &im, int x, int y, Ink c)
{
    if (x < 0 || y < 0 || x >= im.width || y >= im.height) {
        return;
    }
    uint8_t *p = &im.rgb[3 * (static_cast<size_t>(y) * im.width + x)];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

void line(Image &im, double x0, double y0, double x1, double y1, Ink c)
{
    // One step per pixel along the longer axis leaves no gaps: (0,0) to (10,4) takes n = 10. The
    // minimum of 1 keeps i / n defined when both ends coincide.
    const int n = std::max(1, static_cast<int>(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)))));
    for (int i = 0; i <= n; ++i) {
        const double t = static_cast<double>(i) / n;
        const int x = static_cast<int>(std::lround(x0 + t * (x1 - x0)));
        const int y = static_cast<int>(std::lround(y0 + t * (y1 - y0)));
        dot(im, x, y, c);
        // The right and lower neighbours thicken the stroke to about two pixels.
        dot(im, x + 1, y, c);
        dot(im, x, y + 1, c);
    }
}

void frameBox(Image &im, const Box &b)
{
    line(im, b.x, b.y, b.x, b.y + b.h, kAxisColour);
    line(im, b.x, b.y + b.h, b.x + b.w, b.y + b.h, kAxisColour);
}

std::string number(double v, int decimals)
{
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

void curve(Image &im, const Box &b, const std::vector<std::pair<double, double>> &points, double x0, double x1,
           double y0, double y1, Ink c)
{
    const auto px = [&](double x) { return b.x + (x - x0) / (x1 - x0) * b.w; };
    // Image rows count downwards, so y0 lands on the bottom edge of the box and y1 on the top.
    // Neither range may be empty, since both maps divide by its length.
    const auto py = [&](double y) { return b.y + b.h - (y - y0) / (y1 - y0) * b.h; };
    for (size_t i = 1; i < points.size(); ++i) {
        line(im, px(points[i - 1].first), py(points[i - 1].second), px(points[i].first), py(points[i].second), c);
    }
}

}  // namespace cnrdesk
