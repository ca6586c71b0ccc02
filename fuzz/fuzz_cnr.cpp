// SPDX-License-Identifier: BSD-2-Clause
// cnr() against the scalar references, on a geometry and a tuning the fuzzer
// chooses. Input bytes:
//   [0]          width / 8 - 1 (mod 32): widths 8 to 256
//   [1], [2]     v, little-endian. v below 0xF000: one stripe of
//                1 + v mod R chroma rows, R = min(256, 2048 / width), so a
//                frame stays within 2048 chroma bytes. From 0xF000 on: two
//                stripes of 257 + (v & 0xfff) mod 44 rows (heights 514 to
//                600), 8 bytes wide: the slowest frames, one input in 16.
//   [3..10]      thr0[0..3], thr1[0..3]
//   [11..160]    spatial0[0..2], spatial1[0..2]: 25 bytes each
//   [161..544]   range0[0..2], range1[0..2]: 64 bytes each
//   [545..]      the chroma plane, repeated to fill it (none: xorshift noise)
// Missing bytes are 0; a zero centre product (spatial entry 12 times range
// entry 0) gets a 1 in place of each zero factor. Every table is its own
// allocation of exactly the length the filter reads.
//
// Each stripe, cut as cnr() cuts the frame, runs through the vector kernels
// and through their references side by side; after every stage the bands it
// wrote must be equal. The frame that cnr() returns must equal the reference
// stripes' write-back.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cnr_kernels.h"
#include "kernels/ref/kernels_ref.h"
#include "pipeline/ref/pipeline_ref.h"
#include "pipeline/stripe.h"
#include "pipeline/workspace.h"
#include "wavelet/ref/wavelet_ref.h"

namespace {

constexpr size_t kGeometryBytes = 3;
constexpr size_t kTuningBytes = 8 + 6 * 25 + 6 * 64;
constexpr size_t kHeaderBytes = kGeometryBytes + kTuningBytes;
// Small frames keep the fuzzer at hundreds of executions a second: the
// references and the vector kernels run side by side, with every comparison
// traced, and their cost grows with the frame.
constexpr int kOneStripeBytes = 2048;
constexpr int kOneStripeRowsMax = 256;
constexpr int kTwoStripesFrom = 0xF000;
constexpr int kTwoStripeRowsMin = 257;
constexpr int kTwoStripeRowsSpan = 44;  // up to 300 rows

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "fuzz_cnr: %s\n", what.c_str());
    abort();
}

struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t at(size_t i) const { return i < size ? data[i] : 0; }
};

// The caller's record, with every table on the heap at its exact length.
struct FuzzTuning {
    CnrTuning record{};
    std::vector<uint8_t> spatial[2][3];
    std::vector<uint8_t> range[2][3];

    explicit FuzzTuning(const Input &in)
    {
        size_t at = kGeometryBytes;
        for (int i = 0; i < 4; ++i) {
            record.thr0[i] = in.at(at++);
        }
        for (int i = 0; i < 4; ++i) {
            record.thr1[i] = in.at(at++);
        }
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 3; ++k) {
                spatial[c][k].resize(25);
                for (uint8_t &v : spatial[c][k]) {
                    v = in.at(at++);
                }
            }
        }
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 3; ++k) {
                range[c][k].resize(64);
                for (uint8_t &v : range[c][k]) {
                    v = in.at(at++);
                }
            }
        }
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 3; ++k) {
                if (spatial[c][k][12] == 0) {
                    spatial[c][k][12] = 1;
                }
                if (range[c][k][0] == 0) {
                    range[c][k][0] = 1;
                }
            }
        }
        for (int k = 0; k < 3; ++k) {
            record.spatial0[k] = spatial[0][k].data();
            record.spatial1[k] = spatial[1][k].data();
            record.range0[k] = range[0][k].data();
            record.range1[k] = range[1][k].data();
        }
    }
};

// One stripe's two workspaces: vector kernels in `vec`, references in `ref`.
struct StripePair {
    WltLayers vec{}, ref{};
    bool open = false;
    StripePair(int width, int rows)
    {
        if (allocMemory(width, rows, &vec) != 0) {
            fail("allocMemory failed");
        }
        if (allocMemory(width, rows, &ref) != 0) {
            freeMemory(&vec);
            fail("allocMemory failed");
        }
        open = true;
    }
    ~StripePair()
    {
        if (open) {
            freeMemory(&vec);
            freeMemory(&ref);
        }
    }
    StripePair(const StripePair &) = delete;
    StripePair &operator=(const StripePair &) = delete;
};

// Band `name` of layer k, w x h elements with row stride w, equal in both.
void expectSameBand(const char *stage, int k, const char *name, const int16_t *a, const int16_t *b, int w, int h,
                    const std::string &where)
{
    if (memcmp(a, b, static_cast<size_t>(w) * h * sizeof(int16_t)) == 0) {
        return;
    }
    for (int r = 0; r < h; ++r) {
        for (int e = 0; e < w; ++e) {
            const int16_t va = a[r * w + e], vb = b[r * w + e];
            if (va != vb) {
                fail(where + ": after " + stage + "(" + std::to_string(k) + ") " + name + "[" + std::to_string(k) +
                     "] row " + std::to_string(r) + " elem " + std::to_string(e) + ": vector " + std::to_string(va) +
                     ", reference " + std::to_string(vb));
            }
        }
    }
}

void expectSameBands(const char *stage, int k, const StripePair &s, bool low, bool details, const std::string &where)
{
    const int w = s.vec.width[k], h = s.vec.height[k];
    if (low) {
        expectSameBand(stage, k, "ll", s.vec.ll[k], s.ref.ll[k], w, h, where);
    }
    if (details) {
        expectSameBand(stage, k, "hl", s.vec.hl[k], s.ref.hl[k], w, h, where);
        expectSameBand(stage, k, "lh", s.vec.lh[k], s.ref.lh[k], w, h, where);
        expectSameBand(stage, k, "hh", s.vec.hh[k], s.ref.hh[k], w, h, where);
    }
}

// Runs one stripe (input rows `input`, `rows` x `width`) through both forms,
// stage by stage, and writes the rows [begin, end) of the reference result
// into `out` (the same stripe's rows of the expected frame).
void runStripe(const uint8_t *input, int width, int rows, const CnrTuning *t, int begin, int end, uint8_t *out,
               const std::string &where)
{
    StripePair s(width, rows);
    wltDecomposeUVFirst(input, 1, &s.vec);
    wltDecomposeUVFirstRef(input, 1, &s.ref);
    expectSameBands("wltDecomposeUVFirst", 1, s, true, true, where);
    for (int k = 2; k <= 4; ++k) {
        wltDecomposeUV(k, &s.vec);
        wltDecomposeUVRef(k, &s.ref);
        expectSameBands("wltDecomposeUV", k, s, true, true, where);
    }
    for (int k = 4; k >= 1; --k) {
        if (k >= 2) {
            edgeMirror(k, &s.vec);
            edgeMirrorRef(k, &s.ref);
            expectSameBand("edgeMirror", k, "mirror", s.vec.mirror[k], s.ref.mirror[k], s.vec.width[k] + 8,
                           s.vec.height[k] + 4, where);
            if (filter(t, k, &s.vec) != 0 || filterRef(t, k, &s.ref) != 0) {
                fail(where + ": filter failed");
            }
            expectSameBands("filter", k, s, true, false, where);
        }
        shrinkage(k, t->thr0[4 - k], t->thr1[4 - k], &s.vec);
        shrinkageRef(k, t->thr0[4 - k], t->thr1[4 - k], &s.ref);
        expectSameBands("shrinkage", k, s, false, true, where);
        wltComposeUV(k, &s.vec);
        wltComposeUVRef(k, &s.ref);
        expectSameBands("wltComposeUV", k - 1, s, true, false, where);
    }
    std::vector<uint8_t> vecOut(static_cast<size_t>(width) * rows), refOut(vecOut.size());
    writeBack(s.vec.ll[0], vecOut.data(), width, rows);
    writeBackRef(s.ref.ll[0], refOut.data(), width, rows);
    if (vecOut != refOut) {
        fail(where + ": writeBack differs from writeBackRef");
    }
    memcpy(out + static_cast<size_t>(begin) * width, refOut.data() + static_cast<size_t>(begin) * width,
           static_cast<size_t>(end - begin) * width);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("CNR_LOG_FILE", "/dev/null", 1);
    unsetenv("cnr");
    unsetenv("check_cnr_version");
    if (cnr_init() != 0) {
        fail("cnr_init failed");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Input in{data, size};
    const int v = in.at(1) | in.at(2) << 8;
    const bool twoStripes = v >= kTwoStripesFrom;
    const int width = twoStripes ? 8 : 8 * (in.at(0) % 32 + 1);
    const int oneStripeRows = std::min(kOneStripeRowsMax, kOneStripeBytes / width);
    const int rows = twoStripes ? kTwoStripeRowsMin + (v & 0xfff) % kTwoStripeRowsSpan : 1 + v % oneStripeRows;
    const int height = 2 * rows;
    const FuzzTuning tuning(in);
    const std::string where = std::to_string(width) + "x" + std::to_string(height);

    const size_t bytes = static_cast<size_t>(width) * rows;
    std::vector<uint8_t> plane(bytes);
    if (size > kHeaderBytes) {
        const size_t n = size - kHeaderBytes;
        for (size_t i = 0; i < bytes; ++i) {
            plane[i] = data[kHeaderBytes + i % n];
        }
    } else {
        uint32_t x = 2463534242u ^ static_cast<uint32_t>(width * 1000 + rows);
        for (uint8_t &b : plane) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x >> 24);
        }
    }

    // The expected frame: the stripes cut as cnr() cuts them, each from the
    // plane as the caller passed it, writing back only the rows it owns.
    std::vector<uint8_t> expected = plane;
    if (rows <= 256) {
        runStripe(plane.data(), width, rows, &tuning.record, 0, rows, expected.data(), where + " one stripe");
    } else {
        const int cut = (height >> 2) & ~63;
        runStripe(plane.data(), width, cut + 64, &tuning.record, 0, cut, expected.data(), where + " stripe 0");
        const size_t second = static_cast<size_t>(cut - 64) * width;
        runStripe(plane.data() + second, width, rows + 64 - cut, &tuning.record, 64, rows + 64 - cut,
                  expected.data() + second, where + " stripe 1");
    }

    // cnr() on its own copy, with no slack after the plane.
    uint8_t *image = static_cast<uint8_t *>(malloc(bytes));
    if (image == nullptr) {
        fail("malloc failed");
    }
    memcpy(image, plane.data(), bytes);
    const int result = cnr(image, width, height, &tuning.record);
    if (result != 0) {
        free(image);
        fail(where + ": cnr returned " + std::to_string(result));
    }
    for (size_t i = 0; i < bytes; ++i) {
        if (image[i] != expected[i]) {
            const std::string at = "row " + std::to_string(i / width) + " byte " + std::to_string(i % width);
            const int got = image[i], want = expected[i];
            free(image);
            fail(where + ": cnr differs from the references at " + at + ": " + std::to_string(got) + ", expected " +
                 std::to_string(want));
        }
    }
    free(image);
    return 0;
}
