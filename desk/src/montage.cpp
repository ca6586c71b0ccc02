// SPDX-License-Identifier: BSD-2-Clause
#include "cnr_desk.h"

#include <ctype.h>

#include <algorithm>
#include <limits>


namespace cnrdesk {

namespace {

// Builds a comparison picture that shows the same regions of several frames side by side,
// enlarged, with two lines of text above each column. The regions are Crop rectangles with even
// coordinates and sizes, either parsed from a typed X,Y,W,H or picked by measuring detail over the
// frame with summed-area tables. renderMontage takes such rectangles, lays the panels out as
// columns and the crops as rows, and has drawText write the labels from the built-in bitmap font.
// No state is kept between calls; the font and the layout constants are all that the functions
// share.
constexpr int kMargin = 12;
constexpr int kGlyphScale = 2;
constexpr int kGlyphWidth = 5, kGlyphHeight = 7;
// Includes one blank font column, so a character takes (5 + 1) * 2 = 12 pixels; drawText divides
// by this to find how many fit.
constexpr int kAdvance = (kGlyphWidth + 1) * kGlyphScale;
// Three blank font rows separate the lines: (7 + 3) * 2 = 20 pixels, of which the glyph covers 14.
constexpr int kLineHeight = (kGlyphHeight + 3) * kGlyphScale;
constexpr uint8_t kBackground = 40;

struct Glyph {
    char c;
    // One string per row, top to bottom, with '#' for a lit dot. drawText reads kGlyphWidth
    // characters from each without checking, so a row must not be shorter.
    const char *rows[kGlyphHeight];
};

// A 5x7 font: capitals, digits and the punctuation of file names and figures.
const Glyph kFont[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"####.", "....#", "....#", ".###.", "....#", "....#", "####."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'_', {".....", ".....", ".....", ".....", ".....", ".....", "#####"}},
    {'/', {".....", "....#", "...#.", "..#..", ".#...", "#....", "....."}},
    {'(', {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#."}},
    {')', {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#..."}},
    {'+', {".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."}},
    {'=', {".....", ".....", "#####", ".....", "#####", ".....", "....."}},
    {'%', {"##...", "##..#", "...#.", "..#..", ".#...", "#..##", "...##"}},
    {'?', {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."}},
};

// Small letters share the capitals' shapes, and a character that the font lacks is drawn as '?'.
const Glyph &glyphOf(char c)
{
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    const char upper = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const Glyph &g : kFont) {
        if (g.c == upper) {
            return g;
        }
    }
    // The fallback is whatever entry stands last, so '?' must stay at the end of kFont.
    return kFont[sizeof kFont / sizeof kFont[0] - 1];
}

// Sum over a box of a summed-area table with (w + 1) x (h + 1) entries.
double boxSum(const std::vector<double> &table, int w, int x0, int y0, int x1, int y1)
{
    // Entry (x, y) holds the sum of the cells left of x and above y, so x1 and y1 are exclusive.
    // The strip above the box and the strip to its left are subtracted, and their shared corner,
    // taken off twice, is added back.
    const size_t s = static_cast<size_t>(w) + 1;
    return table[y1 * s + x1] - table[y0 * s + x1] - table[y1 * s + x0] + table[y0 * s + x0];
}

}  // namespace

void drawText(Image &image, int x, int y, const std::string &text, int maxWidth)
{
    // For example, a width of 100 gives 100 / 12 = 8 characters; a ten-letter "abcdefghij" then
    // becomes "..efghij". With room for three or fewer, the dots would crowd out the name, so its
    // first characters are shown instead.
    const int fit = std::max(0, maxWidth / kAdvance);
    std::string shown = text;
    if (static_cast<int>(shown.size()) > fit) {
        // Keep the end of long names, where the distinguishing part usually is.
        shown = fit > 3 ? ".." + shown.substr(shown.size() - static_cast<size_t>(fit - 2)) : shown.substr(0, fit);
    }
    for (size_t i = 0; i < shown.size(); ++i) {
        const Glyph &g = glyphOf(shown[i]);
        for (int gy = 0; gy < kGlyphHeight; ++gy) {
            for (int gx = 0; gx < kGlyphWidth; ++gx) {
                if (g.rows[gy][gx] != '#') {
                    continue;
                }
                for (int sy = 0; sy < kGlyphScale; ++sy) {
                    for (int sx = 0; sx < kGlyphScale; ++sx) {
                        const int px = x + static_cast<int>(i) * kAdvance + gx * kGlyphScale + sx;
                        const int py = y + gy * kGlyphScale + sy;
                        // Text is clipped pixel by pixel, so a label that runs past the edge of
                        // the image is cut there instead of writing outside the buffer.
                        if (px >= 0 && px < image.width && py >= 0 && py < image.height) {
                            uint8_t *p = &image.rgb[3 * (static_cast<size_t>(py) * image.width + px)];
                            p[0] = p[1] = p[2] = 235;
                        }
                    }
                }
            }
        }
    }
}

// Accepts exactly four unsigned decimal numbers separated by single commas; signs, spaces and
// trailing characters are refused. The steps rely on inputError not returning.
Crop parseCrop(const std::string &text, int frameWidth, int frameHeight)
{
    // Each number is read into 64 bits and capped well above any frame size,
    // so that no sum below can overflow.
    constexpr int64_t kCap = int64_t{1} << 40;
    const std::string quoted = "--crop " + (text.size() <= 40 ? text : text.substr(0, 40) + "...");
    int64_t v[4];
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != ',') {
                inputError(quoted + ": give four whole numbers X,Y,W,H");
            }
            ++at;
        }
        const size_t start = at;
        v[i] = 0;
        for (; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); ++at) {
            // The cap is applied after each digit, so the product never exceeds ten times 2^40
            // plus 9, and a very long run of digits stays at the cap and fails the frame check
            // below.
            v[i] = std::min(kCap, v[i] * 10 + (text[at] - '0'));
        }
        // No digit was consumed: this catches an empty field, as in "1,,3,4", and a minus sign.
        if (at == start) {
            inputError(quoted + ": give four whole numbers X,Y,W,H");
        }
    }
    if (at != text.size()) {
        inputError(quoted + ": give four whole numbers X,Y,W,H");
    }
    for (int64_t &n : v) {
        // Rounds down to even, since one chroma sample covers two pixels each way: 101 becomes
        // 100. A width or height of 1 becomes 0, which the next check refuses.
        n &= ~int64_t{1};
    }
    if (v[2] <= 0 || v[3] <= 0 || v[0] + v[2] > frameWidth || v[1] + v[3] > frameHeight) {
        inputError(quoted + " does not lie inside the " + std::to_string(frameWidth) + "x" +
                   std::to_string(frameHeight) + " frame");
    }
    // The narrowing loses nothing: the values are not negative, and the check above bounds them by
    // the frame's int dimensions.
    return Crop{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
}

// Returns two crops of equal size, the one with the most chroma detail first and the flattest
// second. The size is reduced to the frame's if it is larger, so the position (0, 0) always fits.
std::vector<Crop> chooseCrops(const Frame &reference, int width, int height)
{
    width = std::min(width, reference.width) & ~1;
    height = std::min(height, reference.height) & ~1;
    // Gradient magnitudes of U and V (detail), and of luma at chroma
    // resolution (flatness), summed over the chroma grid.
    const int cw = reference.width / 2, ch = reference.height / 2;
    const size_t s = static_cast<size_t>(cw) + 1;
    // The extra first row and column stay zero, which lets boxSum handle boxes at the top and left
    // edges without special cases.
    std::vector<double> chromaDetail(s * (ch + 1), 0.0), allDetail(s * (ch + 1), 0.0), brightness(s * (ch + 1), 0.0);
    const size_t stride = static_cast<size_t>(reference.width);
    for (int y = 0; y < ch; ++y) {
        double rowChroma = 0, rowAll = 0, rowLuma = 0;
        for (int x = 0; x < cw; ++x) {
            double c = 0;
            for (int k = 0; k < 2; ++k) {
                const int v = reference.chroma[y * stride + 2 * x + k];
                // U and V are interleaved, so the next sample of the same plane is two bytes on.
                // At the last column or row the sample is compared with itself and adds nothing.
                const int right = reference.chroma[y * stride + 2 * std::min(x + 1, cw - 1) + k];
                const int down = reference.chroma[std::min(y + 1, ch - 1) * stride + 2 * x + k];
                c += std::abs(v - right) + std::abs(v - down);
            }
            // Luma is read at every second pixel and line, giving one value per chroma sample, so
            // that all three tables share one grid.
            const int l = reference.luma[2 * y * stride + 2 * x];
            const int lr = reference.luma[2 * y * stride + 2 * std::min(x + 1, cw - 1)];
            const int ld = reference.luma[2 * std::min(y + 1, ch - 1) * stride + 2 * x];
            rowChroma += c;
            rowAll += c + std::abs(l - lr) + std::abs(l - ld);
            rowLuma += l;
            // The running sum of this row plus the entry directly above gives the whole area up to
            // this cell in one addition.
            chromaDetail[(y + 1) * s + x + 1] = chromaDetail[y * s + x + 1] + rowChroma;
            allDetail[(y + 1) * s + x + 1] = allDetail[y * s + x + 1] + rowAll;
            brightness[(y + 1) * s + x + 1] = brightness[y * s + x + 1] + rowLuma;
        }
    }
    const int bw = width / 2, bh = height / 2;
    Crop detailed{0, 0, width, height}, flat{0, 0, width, height};
    // The flat region is looked for among mid-tone regions first, where
    // chroma noise is easiest to see, then anywhere.
    double most = -1;
    // The second pass runs only when no box had a mean luma from 64 to 192; it drops that
    // condition and leaves the detailed crop alone.
    for (int pass = 0; pass < 2; ++pass) {
        double least = std::numeric_limits<double>::max();
        // Steps of 4 chroma samples put the candidates 8 pixels apart, so the result is the best
        // on that grid and not at every possible position.
        for (int y = 0; y + bh <= ch; y += 4) {
            for (int x = 0; x + bw <= cw; x += 4) {
                const double d = boxSum(chromaDetail, cw, x, y, x + bw, y + bh);
                const double a = boxSum(allDetail, cw, x, y, x + bw, y + bh);
                const double meanLuma = boxSum(brightness, cw, x, y, x + bw, y + bh) / (bw * bh);
                // Starting from -1 lets even a frame without any chroma detail yield a box; on a
                // tie the first one found, topmost and then leftmost, is kept.
                if (pass == 0 && d > most) {
                    most = d;
                    detailed = Crop{2 * x, 2 * y, width, height};
                }
                if (a < least && (pass == 1 || (meanLuma >= 64 && meanLuma <= 192))) {
                    least = a;
                    flat = Crop{2 * x, 2 * y, width, height};
                }
            }
        }
        if (least < std::numeric_limits<double>::max()) {
            break;
        }
    }
    return {detailed, flat};
}

// Crops are not clipped here, so each must lie inside the frame of every panel.
Image renderMontage(const std::vector<Panel> &panels, const std::vector<Crop> &crops, int zoom, const Colour &colour)
{
    int cropWidth = 0;
    for (const Crop &c : crops) {
        cropWidth = std::max(cropWidth, c.width * zoom);
    }
    const int header = 2 * kLineHeight;
    Image image;
    // Two panels with crops 200 wide at zoom 2 give 12 + 2 * (400 + 12) = 836 pixels.
    image.width = kMargin + static_cast<int>(panels.size()) * (cropWidth + kMargin);
    image.height = kMargin + header;
    for (const Crop &c : crops) {
        image.height += c.height * zoom + kMargin;
    }
    // Filling everything first leaves the margins, the header and the space beside narrower crops
    // in the background grey.
    image.rgb.assign(static_cast<size_t>(image.width) * image.height * 3, kBackground);
    for (size_t p = 0; p < panels.size(); ++p) {
        const int left = kMargin + static_cast<int>(p) * (cropWidth + kMargin);
        drawText(image, left, kMargin, panels[p].title, cropWidth);
        drawText(image, left, kMargin + kLineHeight, panels[p].caption, cropWidth);
        // The whole frame is converted once per panel, and its crops are then all copied from that
        // result.
        const std::vector<uint8_t> rgb = rgbFromFrame(*panels[p].frame, colour);
        const int fw = panels[p].frame->width;
        int top = kMargin + header;
        for (const Crop &c : crops) {
            for (int y = 0; y < c.height * zoom; ++y) {
                for (int x = 0; x < c.width * zoom; ++x) {
                    // Integer division repeats each source pixel zoom times in both directions: at
                    // zoom 3, columns 0 to 2 read the crop's first pixel. Nothing is blended, so
                    // single pixels stay visible.
                    const uint8_t *src = &rgb[3 * (static_cast<size_t>(c.y + y / zoom) * fw + c.x + x / zoom)];
                    uint8_t *dst = &image.rgb[3 * (static_cast<size_t>(top + y) * image.width + left + x)];
                    dst[0] = src[0];
                    dst[1] = src[1];
                    dst[2] = src[2];
                }
            }
            top += c.height * zoom + kMargin;
        }
    }
    return image;
}

}  // namespace cnrdesk
