// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <random>
#include <vector>

#include "pipeline/ref/kernel_table.h"
#include "support/bands.h"
#include "support/workspace.h"
#include "wavelet/ref/wavelet_ref.h"

using cnrtest::Bands;
using cnrtest::bandsAt;
using cnrtest::expectBands;
using cnrtest::Workspace;

namespace {

using Analysis = cnrref::PlaneKernel;
// The kernel's reference and vector forms, from the kernel table.
using Kernel = cnrref::NamedForm<Analysis>;
const auto kKernels = cnrref::bothForms<Analysis>("wltDecomposeUVFirst");
const Kernel &kReference = kKernels[0];
const Kernel &kVector = kKernels[1];

// A plane of `rows` x `width` bytes that ends exactly at the end of its heap
// block, `offset` bytes (a multiple of 4) after the block's start, so that a
// read past its end is caught by AddressSanitizer.
class Plane {
public:
    Plane(int width, int rows, int offset = 0)
        : storage_(new uint8_t[offset + width * rows + 1]), data_(storage_.get() + offset), width_(width), rows_(rows)
    {
        // One byte is added so that an empty plane still has an address.
    }
    uint8_t *data() { return data_; }
    uint8_t &at(int row, int byte) { return data_[row * width_ + byte]; }
    void fill(std::mt19937 &rng)
    {
        std::uniform_int_distribution<int> d(0, 255);
        for (int i = 0; i < width_ * rows_; ++i) {
            data_[i] = static_cast<uint8_t>(d(rng));
        }
    }

private:
    std::unique_ptr<uint8_t[]> storage_;
    uint8_t *data_;
    int width_, rows_;
};

struct BlockCase {
    std::array<int, 4> abcd;
    Bands bands;
};

// Worked blocks: the shift rounds towards minus infinity.
const BlockCase kBlocks[] = {
    {{0, 3, 0, 0}, {1, -1, 1, -1}},
    {{255, 0, 0, 255}, {128, 0, 0, 128}},
    {{0, 255, 0, 255}, {128, -127, 0, 0}},
    {{10, 30, 11, 31}, {21, -10, 0, 0}},
};

TEST(WltDecomposeUVFirst, WorkedBlocksOverVectorAndTailWidths)
{
    // Wp = 64 is two vector steps, 72 adds two 4-byte steps, 8 is 4-byte steps only.
    const int n = sizeof kBlocks / sizeof kBlocks[0];
    for (const Kernel &kernel : kKernels) {
        for (int wp : {8, 64, 72}) {
            for (int i = 0; i < n; ++i) {
                // Channel 0 holds one worked block, channel 1 the next one.
                const BlockCase &c0 = kBlocks[i];
                const BlockCase &c1 = kBlocks[(i + 1) % n];
                Plane plane(wp, 2);
                for (int x = 0; x < wp; x += 4) {
                    for (int ch = 0; ch < 2; ++ch) {
                        const std::array<int, 4> &v = ch == 0 ? c0.abcd : c1.abcd;
                        plane.at(0, x + ch) = static_cast<uint8_t>(v[0]);
                        plane.at(0, x + 2 + ch) = static_cast<uint8_t>(v[1]);
                        plane.at(1, x + ch) = static_cast<uint8_t>(v[2]);
                        plane.at(1, x + 2 + ch) = static_cast<uint8_t>(v[3]);
                    }
                }
                Workspace ws(wp, 2);
                kernel.run(plane.data(), 1, ws.layers());
                for (int e = 0; e < wp / 2; e += 2) {
                    const std::string where = std::string(kernel.name) + " Wp=" + std::to_string(wp) + " block " +
                                              std::to_string(i) + " elem " + std::to_string(e);
                    expectBands(bandsAt(ws.layers(), 1, e), c0.bands, where);
                    expectBands(bandsAt(ws.layers(), 1, e + 1), c1.bands, where);
                }
            }
        }
    }
}

TEST(WltDecomposeUVFirst, OddPixelAndRowRules)
{
    // Wp = 6 (three pixels), Hp = 3: two output rows of two pixels.
    for (const Kernel &kernel : kKernels) {
        Plane plane(6, 3);
        memset(plane.data(), 0, 18);
        plane.at(0, 4) = 0, plane.at(0, 5) = 5;  // pixel 2 of rows 0 and 1: rule 2
        plane.at(1, 4) = 3, plane.at(1, 5) = 0;
        plane.at(2, 0) = 7, plane.at(2, 1) = 1;  // pixels 0 and 1 of row 2: rule 3
        plane.at(2, 2) = 2, plane.at(2, 3) = 9;
        plane.at(2, 4) = 9, plane.at(2, 5) = 9;  // the corner
        Workspace ws(6, 3);
        ASSERT_EQ(ws.width(1), 4);
        ASSERT_EQ(ws.height(1), 2);
        kernel.run(plane.data(), 1, ws.layers());
        const std::string k = kernel.name;
        expectBands(bandsAt(ws.layers(), 1, 2), {2, 0, -1, 0}, k + " row 0 pixel 1 ch 0");
        expectBands(bandsAt(ws.layers(), 1, 3), {3, 0, 3, 0}, k + " row 0 pixel 1 ch 1");
        expectBands(bandsAt(ws.layers(), 1, 4), {5, 3, 0, 0}, k + " row 1 pixel 0 ch 0");
        expectBands(bandsAt(ws.layers(), 1, 5), {5, -4, 0, 0}, k + " row 1 pixel 0 ch 1");
        expectBands(bandsAt(ws.layers(), 1, 6), {9, 0, 0, 0}, k + " corner ch 0");
        expectBands(bandsAt(ws.layers(), 1, 7), {9, 0, 0, 0}, k + " corner ch 1");
    }
}

// The vector kernel against the reference on random planes: every width
// remainder around the 32-byte block, odd pixel and row counts, starts that
// are 4-byte but not 16-byte aligned. Whole workspaces are compared, and
// nothing outside the four bands of layer 1 may change.
TEST(WltDecomposeUVFirst, MatchesReferenceOnRandomPlanes)
{
    std::vector<int> widths;
    for (int w = 2; w <= 136; w += 2) {
        widths.push_back(w);
    }
    for (int w : {254, 256, 258, 1000, 1928}) {
        widths.push_back(w);
    }
    const int heights[] = {0, 1, 2, 3, 4, 5, 8, 17};
    std::mt19937 rng(20261231);
    for (int wp : widths) {
        for (int hp : heights) {
            const int offset = 4 * static_cast<int>(rng() % 4);
            Plane plane(wp, hp, offset);
            plane.fill(rng);
            std::vector<uint8_t> before(plane.data(), plane.data() + wp * hp);
            Workspace initial(wp, hp), ref(wp, hp), vec(wp, hp);
            initial.fill(rng, -32768, 32767);
            ref.copyFrom(initial);
            vec.copyFrom(initial);
            kReference.run(plane.data(), 1, ref.layers());
            kVector.run(plane.data(), 1, vec.layers());
            const std::string where = "Wp=" + std::to_string(wp) + " Hp=" + std::to_string(hp);
            ASSERT_EQ(vec.diff(ref), "") << where;
            ASSERT_EQ(cnrtest::diffOutside(initial, vec, {"ll[1]", "hl[1]", "lh[1]", "hh[1]"}), "") << where;
            ASSERT_TRUE(std::equal(before.begin(), before.end(), plane.data())) << where << ": plane changed";
        }
    }
}

TEST(WltDecomposeUVFirst, EmptyPlaneWritesNothing)
{
    std::mt19937 rng(7);
    for (const Kernel &kernel : kKernels) {
        for (auto [wp, hp] : {std::pair{0, 4}, std::pair{16, 0}}) {
            Plane plane(wp, hp);
            Workspace initial(wp, hp), ws(wp, hp);
            initial.fill(rng, -100, 100);
            ws.copyFrom(initial);
            kernel.run(plane.data(), 1, ws.layers());
            EXPECT_EQ(ws.diff(initial), "") << kernel.name << " Wp=" << wp << " Hp=" << hp;
        }
    }
}

TEST(Ldmstm, CopiesEightWordsAsIfThroughATemporary)
{
    alignas(4) uint8_t buffer[48];
    for (int i = 0; i < 48; ++i) {
        buffer[i] = static_cast<uint8_t>(i);
    }
    uint8_t expected[48];
    memcpy(expected, buffer, 48);
    memmove(expected + 8, buffer + 4, 32);  // overlapping, target above source
    ldmstm(buffer + 4, buffer + 8);
    EXPECT_EQ(memcmp(buffer, expected, 48), 0);

    for (int i = 0; i < 48; ++i) {
        buffer[i] = static_cast<uint8_t>(100 + i);
    }
    memcpy(expected, buffer, 48);
    memmove(expected + 4, buffer + 12, 32);  // overlapping, target below source
    ldmstm(buffer + 12, buffer + 4);
    EXPECT_EQ(memcmp(buffer, expected, 48), 0);
}

}  // namespace
