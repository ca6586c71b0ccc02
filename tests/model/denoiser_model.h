// SPDX-License-Identifier: BSD-2-Clause
// An account of what cnr() makes of a frame's chroma plane, written from the
// definitions of the stages in plain scalar code and sharing nothing with the
// library: each chroma channel on its own, whole arrays per layer and band,
// int arithmetic, no workspace, no vector steps, no reference kernels. Only
// the CnrTuning record is taken from the public header.
//
// The frame tests hold cnr() to this byte for byte, so a fault in the wiring
// between the kernels (which tuning entry serves which layer and channel, the
// stripe split, the write-back) shows as a difference.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "cnr.h"

namespace cnrmodel {

// One channel of one band: h rows of w samples (pixels, not elements).
struct Band {
    int w = 0, h = 0;
    std::vector<int> v;

    Band() = default;
    Band(int width, int height) : w(width), h(height), v(static_cast<size_t>(width) * height, 0) {}
    int &at(int y, int x) { return v[static_cast<size_t>(y) * w + x]; }
    int at(int y, int x) const { return v[static_cast<size_t>(y) * w + x]; }
};

// The four bands of one layer of one channel.
struct Layer {
    Band ll, hl, lh, hh;
};

// One level of the 2x2 Haar analysis. A block is a (top-left), b (top-right),
// c (bottom-left), d (bottom-right); a band with an odd width or height is
// read as if its last column or row were repeated. >> rounds towards minus
// infinity on these ints.
inline Layer analyse(const Band &in)
{
    const int w = (in.w + 1) / 2, h = (in.h + 1) / 2;
    Layer out{Band(w, h), Band(w, h), Band(w, h), Band(w, h)};
    for (int y = 0; y < h; ++y) {
        const int top = 2 * y, bottom = std::min(2 * y + 1, in.h - 1);
        for (int x = 0; x < w; ++x) {
            const int left = 2 * x, right = std::min(2 * x + 1, in.w - 1);
            const int a = in.at(top, left), b = in.at(top, right);
            const int c = in.at(bottom, left), d = in.at(bottom, right);
            out.ll.at(y, x) = (a + b + c + d + 2) >> 2;
            out.hl.at(y, x) = (a - b + c - d + 2) >> 2;
            out.lh.at(y, x) = (a + b - c - d + 2) >> 2;
            out.hh.at(y, x) = (a - b - c + d + 2) >> 2;
        }
    }
    return out;
}

// The inverse level into a finer band of w x h: each coarse sample gives a
// 2x2 block of magnitudes capped at 255. At an odd edge the block's right
// column or bottom row falls on its left column or top row; the outputs are
// placed top-left, top-right, bottom-left, bottom-right, the later winning.
inline Band compose(const Layer &in, int w, int h)
{
    Band out(w, h);
    auto cap = [](int s) { return std::min(abs(s), 255); };
    for (int y = 0; y < in.ll.h; ++y) {
        const int top = 2 * y, bottom = std::min(2 * y + 1, h - 1);
        for (int x = 0; x < in.ll.w; ++x) {
            const int left = 2 * x, right = std::min(2 * x + 1, w - 1);
            const int ll = in.ll.at(y, x), hl = in.hl.at(y, x), lh = in.lh.at(y, x), hh = in.hh.at(y, x);
            out.at(top, left) = cap(ll + hl + lh + hh);
            out.at(top, right) = cap(ll - hl + lh - hh);
            out.at(bottom, left) = cap(ll + hl - lh - hh);
            out.at(bottom, right) = cap(ll - hl - lh + hh);
        }
    }
    return out;
}

// Index i of a band of n rows or pixels, extended two places either side by
// mirroring: -1 reads 0, -2 reads 1, n reads n - 1, n + 1 reads n - 2. A band
// of one row or pixel repeats it everywhere.
inline int mirrorIndex(int i, int n)
{
    if (i < 0) {
        i = -1 - i;
    }
    if (i >= n) {
        i = 2 * n - 1 - i;
    }
    return std::max(i, 0);
}

// 5x5 bilateral filter: each sample becomes the mean of its mirrored 5x5
// neighbourhood weighted by spatial[position] * range[|difference| / 4],
// rounded to nearest with halves up. Every mean is over unfiltered samples.
inline Band bilateral(const Band &in, const uint8_t *spatial, const uint8_t *range)
{
    Band out(in.w, in.h);
    for (int y = 0; y < in.h; ++y) {
        for (int x = 0; x < in.w; ++x) {
            const int centre = in.at(y, x);
            uint32_t sum = 0, weighted = 0;
            for (int i = 0; i < 5; ++i) {
                for (int j = 0; j < 5; ++j) {
                    const int v = in.at(mirrorIndex(y + i - 2, in.h), mirrorIndex(x + j - 2, in.w));
                    const uint32_t g = uint32_t{range[abs(v - centre) / 4]} * spatial[5 * i + j];
                    sum += g;
                    weighted += static_cast<uint32_t>(v) * g;
                }
            }
            out.at(y, x) = static_cast<int>((weighted + sum / 2) / sum);
        }
    }
    return out;
}

// Hard threshold: magnitudes below t become 0.
inline void threshold(Band &band, int t)
{
    for (int &v : band.v) {
        if (abs(v) < t) {
            v = 0;
        }
    }
}

// One stripe, `rows` rows of `width` bytes at `plane`, denoised on its own:
// the whole stripe's result, every row.
inline std::vector<uint8_t> denoiseStripe(const uint8_t *plane, int width, int rows, const CnrTuning &tuning)
{
    std::vector<uint8_t> out(static_cast<size_t>(width) * rows);
    const int pixels = width / 2;
    for (int ch = 0; ch < 2; ++ch) {
        // The tuning runs thresholds from layer 4 down (index 4 - k) and
        // tables from layer 2 up (index k - 2).
        const uint8_t *thr = ch == 0 ? tuning.thr0 : tuning.thr1;
        const uint8_t *const *spatial = ch == 0 ? tuning.spatial0 : tuning.spatial1;
        const uint8_t *const *range = ch == 0 ? tuning.range0 : tuning.range1;

        Layer layer[5];
        layer[0].ll = Band(pixels, rows);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < pixels; ++x) {
                layer[0].ll.at(y, x) = plane[static_cast<size_t>(y) * width + 2 * x + ch];
            }
        }
        for (int k = 1; k <= 4; ++k) {
            layer[k] = analyse(layer[k - 1].ll);
        }
        for (int k = 4; k >= 1; --k) {
            if (k >= 2) {
                layer[k].ll = bilateral(layer[k].ll, spatial[k - 2], range[k - 2]);
            }
            threshold(layer[k].hl, thr[4 - k]);
            threshold(layer[k].lh, thr[4 - k]);
            threshold(layer[k].hh, thr[4 - k]);
            layer[k - 1].ll = compose(layer[k], layer[k - 1].ll.w, layer[k - 1].ll.h);
        }
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < pixels; ++x) {
                out[static_cast<size_t>(y) * width + 2 * x + ch] = static_cast<uint8_t>(layer[0].ll.at(y, x));
            }
        }
    }
    return out;
}

// A whole frame of w x h pixels (h / 2 chroma rows of w bytes). Up to 256
// chroma rows it is one stripe. Beyond, it is cut at row S = 64 * (rows /
// 128), a multiple of 64 at or below the middle. The top stripe covers rows
// 0 .. S + 63 and the bottom one rows S - 64 .. end, both denoised from the
// plane as given; rows above S come from the top stripe, the rest from the
// bottom one.
inline std::vector<uint8_t> denoiseFrame(const std::vector<uint8_t> &plane, int w, int h, const CnrTuning &tuning)
{
    const int rows = h / 2;
    if (rows <= 256) {
        return denoiseStripe(plane.data(), w, rows, tuning);
    }
    const int cut = 64 * (rows / 128);
    const int bottomStart = cut - 64;
    const std::vector<uint8_t> top = denoiseStripe(plane.data(), w, cut + 64, tuning);
    const std::vector<uint8_t> bottom =
        denoiseStripe(plane.data() + static_cast<size_t>(bottomStart) * w, w, rows - bottomStart, tuning);
    std::vector<uint8_t> out(top.begin(), top.begin() + static_cast<ptrdiff_t>(cut) * w);
    out.insert(out.end(), bottom.begin() + static_cast<ptrdiff_t>(cut - bottomStart) * w, bottom.end());
    return out;
}

}  // namespace cnrmodel
