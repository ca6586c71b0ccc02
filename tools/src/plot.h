// Line drawing for the tool's charts (the fit report, the noise profile):
// plain RGB images, lines two pixels wide, polylines in data coordinates.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "cnr_desk.h"

namespace cnrtool {

using namespace cnrdesk;

struct Colour {
    uint8_t r, g, b;
};

// A plot area in image pixels: (x, y) its top left corner.
struct Box {
    int x, y, w, h;
};

// The charts' common layout: margin, text line height, background grey.
constexpr int kChartMargin = 16;
constexpr int kChartLine = 20;
constexpr uint8_t kChartBackground = 40;

const Colour kAxisColour{150, 150, 150};
// The two chroma channels' colours in every chart: channel 0, channel 1.
const Colour kChannelColour[2] = {{255, 150, 40}, {60, 200, 255}};

// An image of width x height filled with grey `background`.
Image blankImage(int width, int height, uint8_t background);
void dot(Image &im, int x, int y, Colour c);
void line(Image &im, double x0, double y0, double x1, double y1, Colour c);
// The left and bottom axes of a box.
void frameBox(Image &im, const Box &b);
std::string number(double v, int decimals);
// Polyline of (x, y) in data coordinates, x over [x0, x1], y over [y0, y1].
void curve(Image &im, const Box &b, const std::vector<std::pair<double, double>> &points, double x0, double x1,
           double y0, double y1, Colour c);

}  // namespace cnrtool
