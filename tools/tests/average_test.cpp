// SPDX-License-Identifier: BSD-2-Clause
// End-to-end tests of `cnrtool average`: noisy copies of a synthetic frame
// average to the frame within the error the report gives, a trimmed mean
// leaves out what passes through a few frames, and what cannot be averaged
// is refused with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/tool_support.h"

using namespace cnrtooltest;   // fs, Bytes, Result, the file helpers

namespace {

// The command lines repeat this size as "256" and "192"; change them together.
const int kW = 256, kH = 192;
// kLuma is also the offset of the first chroma byte. Here it is 49152, and kFrame is 73728.
const size_t kLuma = static_cast<size_t>(kW) * kH, kFrame = kLuma * 3 / 2;

// A clean NV21 frame: luma and chroma smooth patterns well inside 0..255.
Bytes cleanFrame()
{
    Bytes f(kFrame);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Luma runs from 60 to 199. The margin matters: noise clipped at 0 or 255 would no
            // longer average out to the clean value.
            f[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(60 + (x + 2 * y) % 140);
        }
    }
    for (int y = 0; y < kH / 2; ++y) {
        for (int x = 0; x < kW / 2; ++x) {
            const size_t at = kLuma + static_cast<size_t>(y) * kW + 2 * x;
            // The first chroma byte stays within 78..178 and the second within 110..178, so noise
            // of std 6 has more than ten stds of room on either side.
            f[at] = static_cast<uint8_t>(128 + 50 * std::sin(x / 9.0) * std::cos(y / 13.0));
            f[at + 1] = static_cast<uint8_t>(110 + x % 40 + y % 30);
        }
    }
    return f;
}

// The clean frame with Gaussian noise of std `chroma` on the chroma and
// `luma` on the luma, rounded.
Bytes noisyCopy(const Bytes &clean, double luma, double chroma, std::mt19937 &rng)
{
    // `rng` comes by reference so that its state moves on from copy to copy. Passed by value, it
    // would give every copy the same noise, and averaging would remove none of it.
    std::normal_distribution<double> normal;
    Bytes f(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) {
        // The index alone tells luma from chroma, so `clean` must be a full frame of kFrame bytes.
        const double v = clean[i] + (i < kLuma ? luma : chroma) * normal(rng);
        f[i] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
    return f;
}

// NV21 <-> NV12.
Bytes swapChroma(Bytes f)
{
    // Swapping each pair turns either layout into the other, and doing it twice restores the
    // input.
    for (size_t i = kLuma; i + 1 < f.size(); i += 2) {
        std::swap(f[i], f[i + 1]);
    }
    return f;
}

// RMS difference of the chroma (or luma) of two frames, over the bytes where
// `inside` is true (all when not given).
double rms(const Bytes &a, const Bytes &b, bool chroma, const std::vector<bool> &inside = {})
{
    // Both frames, and the mask when given, must hold kFrame entries. The mask must select at
    // least one byte of the chosen part: with n at 0 the result would be NaN.
    double sum = 0;
    size_t n = 0;
    for (size_t i = chroma ? kLuma : 0; i < (chroma ? kFrame : kLuma); ++i) {
        if (inside.empty() || inside[i]) {
            sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
            ++n;
        }
    }
    return std::sqrt(sum / static_cast<double>(n));
}

// The value after `key` on the report line that starts with `line`.
double reported(const std::string &report, const std::string &line, const std::string &key)
{
    std::istringstream in(report);
    for (std::string l; std::getline(in, l);) {
        // Report lines are matched with their indent of two spaces, and the first match is used.
        if (l.rfind("  " + line, 0) == 0) {
            const size_t at = l.find(key + " ");
            EXPECT_NE(at, std::string::npos) << l;
            // `key` is found at its first place followed by a space, and stod reads the number
            // after it and stops at what follows: key "V" on "V 6.02" gives 6.02. A missing key
            // gives -1, which fails the caller's comparison instead of throwing.
            return at == std::string::npos ? -1 : std::stod(l.substr(at + key.size() + 1));
        }
    }
    ADD_FAILURE() << "no line " << line << " in\n" << report;
    return -1;
}

class AverageTest : public cnrtooltest::ScratchTest {
  protected:
    AverageTest() : ScratchTest("average_test") {}

    Result tool(std::vector<std::string> args)
    {
        // `args` is a copy, so putting the program in front does not touch the caller's list.
        args.insert(args.begin(), CNRTOOL_PATH);
        return cnrtooltest::runProgram(args, dir, dir);
    }
};

TEST_F(AverageTest, BurstAveragesToTheCleanFrameWithinTheReportedNoise)
{
    const Bytes clean = cleanFrame();
    std::mt19937 rng(17);
    const int frames = 16;
    const double lumaStd = 3, chromaStd = 6;
    Bytes first, second, all;
    for (int i = 0; i < frames; ++i) {
        const Bytes f = noisyCopy(clean, lumaStd, chromaStd, rng);
        // Ten frames go to an NV21 file and six to an NV12 file with their chroma swapped, while
        // `all` keeps the sixteen in NV21. The average must be the same either way.
        Bytes &part = i < 10 ? first : second;
        const Bytes stored = i < 10 ? f : swapChroma(f);
        part.insert(part.end(), stored.begin(), stored.end());
        all.insert(all.end(), f.begin(), f.end());
    }
    writeBytes(at("burst.nv21"), first);
    writeBytes(at("more.nv12"), second);
    writeBytes(at("all.nv21"), all);

    const Result r = tool({"average", "-i", "burst.nv21", "-i", "more.nv12", "-o", "clean.nv21", "-W", "256", "-H",
                           "192"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("averaged 16 frames of 256x192 from 2 inputs"), std::string::npos) << r.out;
    const Bytes average = readBytes(at("clean.nv21"));
    // rms reads kFrame bytes, so a wrong size must stop the test here.
    ASSERT_EQ(average.size(), kFrame);

    // What is left: the noise over sqrt(16), and the rounding to whole
    // code values (about 1/12 in variance).
    const double chromaLeft = std::sqrt(chromaStd * chromaStd / frames + 1.0 / 12);
    // In numbers: sqrt(36 / 16 + 1 / 12) is about 1.53 for chroma, and sqrt(9 / 16 + 1 / 12) about
    // 0.80 for luma.
    const double lumaLeft = std::sqrt(lumaStd * lumaStd / frames + 1.0 / 12);
    const double chromaError = rms(average, clean, true), lumaError = rms(average, clean, false);
    EXPECT_NEAR(chromaError, chromaLeft, 0.06 * chromaLeft);
    EXPECT_NEAR(lumaError, lumaLeft, 0.06 * lumaLeft);
    // The report, from the frames alone.
    EXPECT_NEAR(reported(r.out, "one frame", "V"), chromaStd, 0.02 * chromaStd) << r.out;
    EXPECT_NEAR(reported(r.out, "one frame", "U"), chromaStd, 0.02 * chromaStd) << r.out;
    EXPECT_NEAR(reported(r.out, "one frame", "luma"), lumaStd, 0.02 * lumaStd) << r.out;
    // This line of the report leaves out the rounding, so it is 6 / 4 = 1.5; the line for the
    // written frame includes it and is held against the measured error.
    EXPECT_NEAR(reported(r.out, "left in the average", "chroma"), chromaStd / 4, 0.02 * chromaStd / 4) << r.out;
    EXPECT_NEAR(reported(r.out, "in the written frame", "chroma"), chromaError, 0.04 * chromaError) << r.out;
    EXPECT_NEAR(reported(r.out, "in the written frame", "luma"), lumaError, 0.04 * lumaError) << r.out;

    // Where the frames come from, and their layout, make no difference.
    ASSERT_EQ(tool({"average", "-i", "all.nv21", "-o", "one.nv21", "-W", "256", "-H", "192"}).status, 0);
    EXPECT_EQ(readBytes(at("one.nv21")), average);
    ASSERT_EQ(tool({"average", "-i", "all.nv21", "-o", "one.nv12", "-W", "256", "-H", "192"}).status, 0);
    // The output's suffix selects its layout; the averaged values are the same, with each chroma
    // pair swapped.
    EXPECT_EQ(readBytes(at("one.nv12")), swapChroma(average));

    // Two copies of one PNG average to that PNG's frame.
    writeBytes(at("single.nv21"), Bytes(first.begin(), first.begin() + kFrame));
    ASSERT_EQ(tool({"convert", "-i", "single.nv21", "-o", "f.png", "-W", "256", "-H", "192"}).status, 0);
    // The reference is read back from the PNG and not taken from single.nv21, as the way through a
    // PNG may alter the values.
    ASSERT_EQ(tool({"convert", "-i", "f.png", "-o", "f.nv21"}).status, 0);
    ASSERT_EQ(tool({"average", "-i", "f.png", "-i", "f.png", "-o", "f2.nv21"}).status, 0);
    EXPECT_EQ(readBytes(at("f2.nv21")), readBytes(at("f.nv21")));
}

// Something that passes through one frame of nine (a bright block) shows in
// the plain mean; --trim 1 leaves it out, and costs little elsewhere. The
// reported noise left by a trimmed mean matches what it leaves.
TEST_F(AverageTest, TrimLeavesOutWhatPassesThrough)
{
    const Bytes clean = cleanFrame();
    std::mt19937 rng(23);
    // One flag per byte of the frame, luma and chroma alike, so the mask can be used with the
    // index of either part.
    std::vector<bool> block(kFrame, false);
    for (int y = 40; y < 72; ++y) {
        for (int x = 100; x < 164; ++x) {
            block[static_cast<size_t>(y) * kW + x] = true;
            // The chroma under the same pixels: a pair covers 2x2 pixels, and x % 2 marks both of
            // its bytes. Pixel (101, 41) marks byte 101 of chroma row 20.
            block[kLuma + static_cast<size_t>(y / 2) * kW + (x / 2) * 2 + x % 2] = true;
        }
    }
    std::vector<bool> outside(block.size());
    std::transform(block.begin(), block.end(), outside.begin(), [](bool b) { return !b; });
    Bytes burst;
    for (int i = 0; i < 9; ++i) {
        Bytes f = noisyCopy(clean, 2, 4, rng);
        if (i == 4) {
            for (size_t k = 0; k < f.size(); ++k) {
                // 250 lies above the clean values in luma and chroma, so in the block this frame
                // is the highest of the nine and the one that --trim 1 drops.
                f[k] = block[k] ? 250 : f[k];
            }
        }
        burst.insert(burst.end(), f.begin(), f.end());
    }
    writeBytes(at("burst.nv21"), burst);
    ASSERT_EQ(tool({"average", "-i", "burst.nv21", "-o", "mean.nv21", "-W", "256", "-H", "192"}).status, 0);
    const Result r = tool({"average", "-i", "burst.nv21", "-o", "trim.nv21", "-W", "256", "-H", "192", "--trim", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("leaving out the 1 lowest and 1 highest"), std::string::npos) << r.out;
    const Bytes mean = readBytes(at("mean.nv21")), trim = readBytes(at("trim.nv21"));
    // One frame in nine shifts the mean by (250 - value) / 9, which is 8 to 19 for the chroma
    // values that the clean frame can take.
    EXPECT_GT(rms(mean, clean, true, block), 8);
    // Trimming drops the block but also the lowest of the eight other values, which leaves a small
    // upward bias of about 0.8. The limit therefore lies above the 4 / sqrt(7) = 1.5 that noise
    // alone would leave.
    EXPECT_LT(rms(trim, clean, true, block), 2.5);
    EXPECT_LT(rms(trim, clean, false, block), 1.5);
    // Elsewhere trimming averages 7 values in place of 9; the error may grow by at most 15%.
    EXPECT_LT(rms(trim, clean, true, outside), 1.15 * rms(mean, clean, true, outside));

    // Gaussian noise alone, 16 frames, 2 left out at each end.
    Bytes gaussian;
    for (int i = 0; i < 16; ++i) {
        const Bytes f = noisyCopy(clean, 3, 6, rng);
        gaussian.insert(gaussian.end(), f.begin(), f.end());
    }
    writeBytes(at("gaussian.nv21"), gaussian);
    const Result g = tool({"average", "-i", "gaussian.nv21", "-o", "g.nv21", "-W", "256", "-H", "192", "--trim", "2"});
    ASSERT_EQ(g.status, 0) << g.err;
    const double error = rms(readBytes(at("g.nv21")), clean, true);
    // Of the 16 values at each position, 12 are averaged. The reported figure must match the error
    // measured against the clean frame, which the tool never sees.
    EXPECT_NEAR(reported(g.out, "in the written frame", "chroma"), error, 0.08 * error) << g.out;
}

TEST_F(AverageTest, RefusesWhatCannotBeAveragedAndWritesNothing)
{
    const Bytes clean = cleanFrame();
    writeBytes(at("one.nv21"), clean);
    Bytes four;
    for (int i = 0; i < 4; ++i) {
        four.insert(four.end(), clean.begin(), clean.end());
    }
    writeBytes(at("four.nv21"), four);
    // Ten bytes short, so the file is not a whole number of frames.
    writeBytes(at("short.nv21"), Bytes(clean.begin(), clean.end() - 10));
    ASSERT_EQ(tool({"convert", "-i", "one.nv21", "-o", "big.png", "-W", "256", "-H", "192"}).status, 0);
    writeBytes(at("small.nv21"), Bytes(128 * 96 * 3 / 2, 128));
    ASSERT_EQ(tool({"convert", "-i", "small.nv21", "-o", "small.png", "-W", "128", "-H", "96"}).status, 0);
    // Trimming 2 at each end would leave none of four frames, hence "more than 4". The PNG cases
    // come in both orders, with and without a given size, as each has its own message.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-i", "one.nv21", "-W", "256", "-H", "192"}, "needs at least 2 frames of a static scene; the input holds 1"},
        {{"-i", "big.png"}, "the input holds 1 frame"},
        {{"-i", "big.png", "-i", "small.png"}, "small.png is 128x96, not the 256x192 of big.png"},
        {{"-i", "small.png", "-i", "four.nv21", "-W", "256", "-H", "192"}, "the PNG is 128x96, not the 256x192 given"},
        {{"-i", "small.png", "-i", "big.png", "-W", "128", "-H", "96"}, "big.png: the PNG is 256x192, not the 128x96 given"},
        {{"-i", "four.nv21", "-W", "256", "-H", "192", "--trim", "2"}, "--trim 2 needs more than 4 frames"},
        {{"-i", "four.nv21", "-W", "256", "-H", "192", "--trim", "9"}, "--trim"},
        {{"-i", "four.nv21"}, "needs --width and --height"},
        {{"-i", "four.nv21", "-i", "short.nv21", "-W", "256", "-H", "192"}, "not a whole number"},
        {{"-i", "-", "-i", "-", "-W", "256", "-H", "192"}, "standard input is given more than once"},
        {{"-i", "four.nv21", "-i", "missing.nv21", "-W", "256", "-H", "192"}, "missing.nv21"},
        {{"-i", "four.nv21", "-W", "256", "-H", "192", "-o", "four.nv21"}, "four.nv21"},
    };
    // Placed in out.nv21 before each run, so that a refusal which had already emptied or replaced
    // the output would show.
    const Bytes kept{1, 2, 3};
    for (const auto &k : cases) {
        writeBytes(at("out.nv21"), kept);
        std::vector<std::string> args{"average"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        // A case may name its own output: the last one writes over its input four.nv21, which must
        // be refused.
        if (std::find(args.begin(), args.end(), "-o") == args.end()) {
            args.insert(args.end(), {"-o", "out.nv21"});
        }
        const Result r = tool(args);
        EXPECT_EQ(r.status, 2) << k.message;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(readBytes(at("out.nv21")), kept) << k.message;
        // Checked after each run, though it matters most for the case that names this file as its
        // output.
        EXPECT_EQ(readBytes(at("four.nv21")), four) << k.message;
    }
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir)) {
        ++entries;
    }
    // The seven are one, four, short and small.nv21, big.png, small.png and out.nv21. A file added
    // to this test changes the count.
    EXPECT_EQ(entries, 7u) << "no temporary file is left behind";
}

}  // namespace
