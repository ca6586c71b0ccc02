// SPDX-License-Identifier: BSD-2-Clause
// End-to-end tests of `cnrtool estimate` and `cnrtool denoise --tuning auto`:
// the built program runs on synthetic noisy frames in a scratch directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tool_support.h"

using nlohmann::json;
using namespace cnrtooltest;   // fs, Bytes, Result, the file helpers

namespace {

// A W x H NV21 frame: a luma ramp, chroma a smooth ramp with blotchy noise
// (on a grid 6 pixels coarse, bilinear) and white noise, of std `sd` in all.
Bytes noisyFrame(int w, int h, double sd, unsigned seed)
{
    // The caller's seed fixes every draw, so a call with the same arguments gives the same bytes
    // again, and frames with different seeds carry independent noise.
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    // Luma takes w * h bytes and the interleaved chroma half as many: 256x192 gives 49152 + 24576
    // = 73728. Both sides must be even, since the chroma planes are w / 2 by h / 2.
    Bytes f(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The ramp wraps every 160 steps, so luma stays within 40..199 and carries no noise of
            // its own.
            f[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(40 + (x + y) % 160);
        }
    }
    // The two extra nodes per axis keep the bilinear reads at x0 + 1 and y0 + 1 inside the grid.
    // For cw = 128, gw is 23; the last column, x = 127, has x0 = 21 and reads node 22, the last
    // one.
    const int cw = w / 2, ch = h / 2, g = 6, gw = cw / g + 2, gh = ch / g + 2;
    for (int c = 0; c < 2; ++c) {
        // Each channel draws a grid of its own from the running generator, so the blotches of V
        // and U are independent.
        std::vector<double> grid(static_cast<size_t>(gw) * gh);
        for (double &v : grid) {
            v = normal(rng);
        }
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                const double gx = static_cast<double>(x) / g, gy = static_cast<double>(y) / g;
                // The coordinates are never negative, so the cast rounds down to the node at the
                // upper left, and fx and fy lie in 0..1.
                const int x0 = static_cast<int>(gx), y0 = static_cast<int>(gy);
                const double fx = gx - x0, fy = gy - y0;
                const auto at = [&](int i, int j) { return grid[static_cast<size_t>(j) * gw + i]; };
                const double blotch = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                                      fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
                // The weights 0.8 and 0.6 split the variance 64 to 36 between blotches and white
                // noise. Interpolating between nodes of std 1 lowers the std to about 0.68 on
                // average, which the factor 1.6 makes up for; without it the blotches would be too
                // weak and the whole would fall short of `sd`.
                const double v = 100 + 50.0 * x / cw + sd * (0.8 * 1.6 * blotch + 0.6 * normal(rng));
                // A chroma row is w bytes long and holds cw pairs; `c` picks the byte within the
                // pair, 0 being V in NV21.
                f[static_cast<size_t>(w) * h + static_cast<size_t>(y) * w + 2 * x + c] =
                    static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    }
    return f;
}

// Every file a test names relatively lives in the scratch directory, because the program runs
// there unless a test passes another `cwd`.
class AutoTuningTest : public cnrtooltest::ScratchTest {
  protected:
    AutoTuningTest() : ScratchTest("auto_tuning_test") {}

    // Runs `program` with `args` in `cwd` (default: the scratch directory).
    Result run(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd = {})
    {
        // The program's path goes first, as argv[0], and the arguments follow.
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        // Only the working directory follows `cwd`; the last argument stays the scratch directory.
        return cnrtooltest::runProgram(argv, cwd.empty() ? dir : cwd, dir);
    }
    Result tool(const std::vector<std::string> &args) { return run(CNRTOOL_PATH, args); }

    // A ladder file of the given points, each "off" or a shipped tuning's name.
    void writeLadder(const std::string &name, const std::vector<std::pair<std::string, std::string>> &points)
    {
        // Points are written in the order given and are not checked here, so a test can also build
        // a ladder that the tool must refuse.
        json doc;
        doc["points"] = json::array();
        for (const auto &p : points) {
            // A shipped tuning is copied whole into the point, so the ladder file refers to no
            // other file.
            json tuning = p.second == "off" ? json("off")
                                            : json::parse(readText(fs::path(CNR_SOURCE_DIR) / "tunings" / (p.second + ".json")));
            // The noise text is parsed as JSON, so "0.5" becomes the number 0.5 and "2" an
            // integer. The name goes into `level`, which the --verbose checks look for, as in
            // `point 0 "strong"`.
            doc["points"].push_back({{"noise", json::parse(p.first)}, {"tuning", tuning}, {"level", p.second}});
        }
        // `name` may hold a path, but its folders must exist already.
        writeText(at(name), doc.dump());
    }
};

// The command lines below repeat this size as the texts "256" and "192"; change them together.
// Both are multiples of 16, which the block count of the profile test relies on.
const int kW = 256, kH = 192;

TEST_F(AutoTuningTest, EstimateRanksNoiseLevelsInTextAndJson)
{
    // The levels must ascend, as each estimate is required to exceed the one before.
    const double levels[] = {1.0, 2.5, 5.0, 9.0};
    double previous = -1;
    for (size_t i = 0; i < std::size(levels); ++i) {
        writeBytes(at("f.nv21"), noisyFrame(kW, kH, levels[i], 11 + i));
        const Result r = tool({"estimate", "-i", "f.nv21", "-W", "256", "-H", "192", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json doc = json::parse(r.out);
        const double overall = doc["frames"][0]["overall"];
        EXPECT_GT(overall, previous) << "std " << levels[i];
        // The tolerance of 35% lets neighbouring levels overlap: 5.0 allows 3.25 to 6.75 and 9.0
        // allows 5.85 to 12.15. The ranking check above is therefore not implied by this one.
        EXPECT_NEAR(overall, levels[i], 0.35 * levels[i]) << "std " << levels[i];
        // With a single frame, the mean over the frames is that frame's own value.
        EXPECT_EQ(doc["overall"], overall);
        // NV21 stores V first, so channel 0 must appear under the name V with the same value.
        EXPECT_EQ(doc["frames"][0]["V"], doc["frames"][0]["channel0"]);
        previous = overall;
    }
    // Text: one line per frame and the mean; NV12 names channel 0 U.
    Bytes two = noisyFrame(kW, kH, 2.0, 1), high = noisyFrame(kW, kH, 8.0, 2);
    // Raw frames have no header, so a file of two frames is simply one after the other.
    two.insert(two.end(), high.begin(), high.end());
    writeBytes(at("two.nv12"), two);
    const Result r = tool({"estimate", "-i", "two.nv12", "-W", "256", "-H", "192"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("two.nv12: frame 1: noise "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(U "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("two.nv12: mean noise "), std::string::npos) << r.out;
}

// estimate reads one frame at a time: a stream of frames reports each frame
// as that frame alone does, from a file and from standard input alike, and
// an input that ends inside a frame prints nothing.
TEST_F(AutoTuningTest, EstimateStreamsFramesAsEachFrameAlone)
{
    Bytes all;
    std::vector<json> alone;
    for (int i = 0; i < 3; ++i) {
        // The stds are 2, 5 and 8, far enough apart that frames reported out of order would not
        // match.
        const Bytes f = noisyFrame(kW, kH, 2.0 + 3 * i, 30 + i);
        all.insert(all.end(), f.begin(), f.end());
        writeBytes(at("one.nv21"), f);
        const Result r = tool({"estimate", "-i", "one.nv21", "-W", "256", "-H", "192", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Kept as reported, with frame number 1; the number is put right before the comparison
        // below.
        alone.push_back(json::parse(r.out)["frames"][0]);
    }
    writeBytes(at("all.nv21"), all);
    for (const char *input : {"all.nv21", "-"}) {
        SCOPED_TRACE(input);
        // The shell is there for the redirection, and the quotes keep a path with spaces in one
        // piece. Both rounds redirect standard input, but only "-" names it as the input.
        const std::string cmd = std::string("'") + CNRTOOL_PATH + "' estimate -i " + input +
                                " -W 256 -H 192 --json < all.nv21";
        const Result r = run("/bin/sh", {"-c", cmd});
        ASSERT_EQ(r.status, 0) << r.err;
        const json doc = json::parse(r.out);
        ASSERT_EQ(doc["frames"].size(), 3u);
        double sum = 0;
        for (int i = 0; i < 3; ++i) {
            json expected = alone[i];
            // The position in the stream is the one field that may differ from the frame's own
            // run; all the others are compared exactly.
            expected["frame"] = i + 1;
            EXPECT_EQ(doc["frames"][i], expected) << "frame " << i + 1;
            sum += expected["overall"].get<double>();
        }
        // The mean is recomputed from the printed values, so it is compared with a small tolerance
        // instead of exactly.
        EXPECT_NEAR(doc["overall"].get<double>(), sum / 3, 1e-4);
        EXPECT_EQ(doc["width"], 256);
        EXPECT_EQ(doc["height"], 192);
    }
    // Two whole frames and 72728 of the third's 73728 bytes remain. The first two could be
    // estimated before the end is met, which is why an empty output is worth checking.
    Bytes cut(all.begin(), all.end() - 1000);
    writeBytes(at("cut.nv21"), cut);
    // The loop variable hides the type `json` inside this loop, so the type cannot be used by that
    // name here.
    for (const char *json : {"", " --json"}) {
        const Result r = run("/bin/sh", {"-c", std::string("'") + CNRTOOL_PATH + "' estimate -i - -W 256 -H 192" +
                                                   json + " < cut.nv21"});
        // Status 2 is what these tests expect of every refused input.
        EXPECT_EQ(r.status, 2) << json;
        EXPECT_EQ(r.out, "") << json;
        EXPECT_NE(r.err.find("standard input: the input ends inside frame 3"), std::string::npos) << r.err;
    }
}

// The noise against brightness: in the JSON, eight luma bins that count
// every block read; with --plot, a chart of it as a PNG (its size from the
// header), written whole; a plot that would replace the input is refused.
TEST_F(AutoTuningTest, EstimateShowsTheNoiseProfile)
{
    writeBytes(at("f.nv21"), noisyFrame(kW, kH, 4.0, 3));
    const Result r = tool({"estimate", "-i", "f.nv21", "-W", "256", "-H", "192", "--json", "--plot", "p.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json frame = json::parse(r.out)["frames"][0];
    // An ASSERT, since the sum below is meaningful only over the full set of bins.
    ASSERT_EQ(frame["profile"].size(), 8u);
    int blocks = 0;
    for (const json &bin : frame["profile"]) {
        blocks += bin["blocks"].get<int>();
    }
    // 256 / 16 times 192 / 16 is 16 * 12 = 192 blocks, and the bins must add up to exactly that.
    EXPECT_EQ(blocks, (kW / 16) * (kH / 16));
    EXPECT_GE(frame["binned0"].get<double>(), 0.0);
    EXPECT_LE(frame["level"].get<double>(), frame["overall"].get<double>());
    const std::string png = readText(at("p.png"));
    // The header fields read below end at byte 23, so a shorter file must stop the test before
    // they are indexed.
    ASSERT_GE(png.size(), 24u);
    // The PNG signature starts with a byte that is not ASCII; the letters follow at 1 to 3.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // PNG stores its integers big-endian. The casts to uint8_t matter where char is signed: a byte
    // of 0x80 or more would be sign-extended and spoil the upper bits.
    const auto be32 = [&](size_t i) {
        return (static_cast<uint8_t>(png[i]) << 24) | (static_cast<uint8_t>(png[i + 1]) << 16) |
               (static_cast<uint8_t>(png[i + 2]) << 8) | static_cast<uint8_t>(png[i + 3]);
    };
    // After the 8 bytes of signature and the 8 of the first chunk's length and type come the width
    // at 16 and the height at 20.
    EXPECT_EQ(be32(16), 720u);
    EXPECT_EQ(be32(20), 400u);
    // Read before the refused run, so that the comparison shows any change to the input, even if
    // the status were right.
    const std::string before = readText(at("f.nv21"));
    const Result clobber = tool({"estimate", "-i", "f.nv21", "-W", "256", "-H", "192", "--plot", "f.nv21"});
    EXPECT_EQ(clobber.status, 2) << clobber.err;
    EXPECT_EQ(readText(at("f.nv21")), before);
}

TEST_F(AutoTuningTest, EstimateRefusesBadInput)
{
    writeBytes(at("f.nv21"), noisyFrame(kW, kH, 3.0, 5));
    // 56x64 is a valid frame with the right number of bytes, so the size check passes and the
    // refusal must come from the estimator's own minimum.
    writeBytes(at("small.nv21"), noisyFrame(56, 64, 3.0, 5));
    // In the second case 256x200 would need 76800 bytes where the file holds 73728, so the file is
    // not a whole number of frames.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"estimate", "-i", "missing.nv21", "-W", "256", "-H", "192"}, "missing.nv21"},
        {{"estimate", "-i", "f.nv21", "-W", "256", "-H", "200"}, "not a whole number"},
        {{"estimate", "-i", "f.nv21"}, "needs --width and --height"},
        {{"estimate", "-i", "small.nv21", "-W", "56", "-H", "64"}, "too small to estimate"},
    };
    for (const auto &k : cases) {
        const Result r = tool(k.args);
        EXPECT_EQ(r.status, 2) << k.message;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
        // Exactly one newline means a one-line message, with no usage text or second error after
        // it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// Outside the ladder the nearest end applies: a ladder of one point gives
// that point's tuning (the same frames as the tuning file) or, off, the
// input unchanged; --verbose says which.
TEST_F(AutoTuningTest, AutoUsesTheLadderPointForTheNoise)
{
    writeBytes(at("in.nv21"), noisyFrame(kW, kH, 5.0, 3));
    // The reference: the same input denoised with the tuning file named directly, with no ladder
    // involved.
    ASSERT_EQ(tool({"denoise", "-i", "in.nv21", "-o", "fixed.nv21", "-W", "256", "-H", "192", "-t",
                    std::string(CNR_SOURCE_DIR) + "/tunings/strong.json"})
                  .status,
              0);
    // The only point lies at 0.5, far below the frame's noise of about 5, so the tool has to use
    // the end of the ladder and not blend.
    writeLadder("strong.json", {{"0.5", "strong"}});
    Result r = tool({"denoise", "-i", "in.nv21", "-o", "auto.nv21", "-W", "256", "-H", "192", "-t", "auto",
                     "--ladder", "strong.json", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(at("auto.nv21")), readBytes(at("fixed.nv21")));
    EXPECT_NE(r.err.find("in.nv21: frame 1: noise "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tuning of point 0 \"strong\""), std::string::npos) << r.err;

    // Despite its name, quiet.nv21 is the noisiest frame here: its std of 60 is meant to lie
    // beyond the last point at 50, so that "off" applies by itself and no blend with "default"
    // takes place.
    writeLadder("off.json", {{"0", "default"}, {"50", "off"}});
    writeBytes(at("quiet.nv21"), noisyFrame(kW, kH, 60.0, 3));
    r = tool({"denoise", "-i", "quiet.nv21", "-o", "off.nv21", "-W", "256", "-H", "192", "-t", "auto", "--ladder",
              "off.json", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(at("off.nv21")), readBytes(at("quiet.nv21")));
    EXPECT_NE(r.err.find("off, the frame is left as it is"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("HDR"), std::string::npos) << "no frame reached the library";

    // Between two points: a blend, neither end's frames.
    writeLadder("two.json", {{"0.1", "light"}, {"40", "strong"}});
    r = tool({"denoise", "-i", "in.nv21", "-o", "mid.nv21", "-W", "256", "-H", "192", "-t", "auto", "--ladder",
              "two.json", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Noise near 5 lies between 0.1 and 40, so the verbose line must name both points. The output
    // is then compared with the frame that strong.json alone gave.
    EXPECT_NE(r.err.find(" of point 0 \"light\" (noise 0.10) and "), std::string::npos) << r.err;
    EXPECT_NE(readBytes(at("mid.nv21")), readBytes(at("fixed.nv21")));
}

// A multi-frame input goes through one stream: frames of the same noise
// settle on one level and keep it (and the very same tuning), a change of the
// noise is followed on its second frame, and --verbose shows the raw and the
// smoothed estimate. A single-frame input is tuned for its own estimate.
TEST_F(AutoTuningTest, AutoHoldsTheLevelOnAStream)
{
    Bytes stream;
    for (int i = 0; i < 16; ++i) {
        // Ten frames of std 3, then six of std 9. Each has a seed of its own, so the raw estimates
        // vary a little, as a held level must tolerate.
        const Bytes f = noisyFrame(kW, kH, i < 10 ? 3.0 : 9.0, 40 + i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    writeBytes(at("stream.nv21"), stream);
    // The points at 1 and 12 enclose both noise levels, so a change of level also changes the
    // blended tuning; beyond an end it would stay the same.
    writeLadder("two.json", {{"1", "light"}, {"12", "strong"}});
    const Result r = tool({"denoise", "-i", "stream.nv21", "-o", "out.nv21", "-W", "256", "-H", "192", "-t", "auto",
                           "--ladder", "two.json", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> levels, events, tunings;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        // Inside this loop `at` is a position in the line and hides the fixture's file helper of
        // that name.
        const size_t at = line.find(", level ");
        if (line.find(": frame ") == std::string::npos || at == std::string::npos) {
            // Other verbose lines, such as the one about the ladder, are skipped; only a frame's
            // own line has both marks.
            continue;
        }
        EXPECT_NE(line.find(": noise "), std::string::npos) << line;
        EXPECT_NE(line.find(", smoothed "), std::string::npos) << line;
        const size_t open = line.find(" (", at), close = line.find(')', open);
        // ", level " is 8 characters long, so the level starts at `at` + 8 and runs up to " (".
        // From ", level 3.1 (held)" come the level 3.1 and the event "held"; whatever follows is
        // kept as the tuning.
        levels.push_back(line.substr(at + 8, open - at - 8));
        events.push_back(line.substr(open + 2, close - open - 2));
        tunings.push_back(line.substr(close));
    }
    // An ASSERT, because the checks below index all 16 entries.
    ASSERT_EQ(levels.size(), 16u) << r.err;
    EXPECT_EQ(events[0], "first frame");
    // Indices 1 to 4 are frames 2 to 5. The level reached at index 4 is the one that must then be
    // held.
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(events[i], "settling") << "frame " << i + 1;
    }
    for (int i = 5; i < 10; ++i) {
        // Levels and tunings are compared as printed text, so even a change in the last printed
        // digit fails.
        EXPECT_EQ(levels[i], levels[4]) << "frame " << i + 1 << "\n" << r.err;
        EXPECT_EQ(tunings[i], tunings[4]) << "frame " << i + 1 << "\n" << r.err;
        EXPECT_EQ(events[i], "held") << "frame " << i + 1;
    }
    // Index 10 is the first frame of the higher noise. The level must not move yet: a single
    // deviating frame is not taken for a change, while a second one, at index 11, is.
    EXPECT_EQ(levels[10], levels[4]) << r.err;
    EXPECT_EQ(events[11], "scene change") << r.err;
    // The noise triples from 3 to 9; asking for more than twice the level leaves room for the
    // error of the estimates.
    EXPECT_GT(std::stod(levels[11]), 2 * std::stod(levels[4])) << r.err;

    // --each-frame: every frame for its own estimate, as each frame alone.
    const Result each = tool({"denoise", "-i", "stream.nv21", "-o", "each.nv21", "-W", "256", "-H", "192", "-t",
                              "auto", "--ladder", "two.json", "-v", "--each-frame"});
    ASSERT_EQ(each.status, 0) << each.err;
    EXPECT_EQ(each.err.find(", smoothed "), std::string::npos) << each.err;
    // A frame is 256 * 192 * 3 / 2 = 73728 bytes, so the second one runs from byte 73728 up to
    // 147456.
    writeBytes(at("second.nv21"), Bytes(stream.begin() + kW * kH * 3 / 2, stream.begin() + kW * kH * 3));
    ASSERT_EQ(tool({"denoise", "-i", "second.nv21", "-o", "second.out.nv21", "-W", "256", "-H", "192", "-t", "auto",
                    "--ladder", "two.json"})
                  .status,
              0);
    const Bytes eachOut = readBytes(at("each.nv21")), second = readBytes(at("second.out.nv21"));
    // The second frame is compared because the first has nothing before it and could not show an
    // influence from earlier frames.
    EXPECT_EQ(Bytes(eachOut.begin() + kW * kH * 3 / 2, eachOut.begin() + kW * kH * 3), second);

    // The first frame alone: no stream.
    writeBytes(at("one.nv21"), Bytes(stream.begin(), stream.begin() + kW * kH * 3 / 2));
    const Result one = tool({"denoise", "-i", "one.nv21", "-o", "one.out.nv21", "-W", "256", "-H", "192", "-t",
                             "auto", "--ladder", "two.json", "-v"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err.find(", smoothed "), std::string::npos) << one.err;
    const Bytes out = readBytes(at("out.nv21"));
    // With no earlier frames to smooth over, the first frame of the stream must come out byte for
    // byte like the same frame alone.
    EXPECT_EQ(readBytes(at("one.out.nv21")), Bytes(out.begin(), out.begin() + kW * kH * 3 / 2));
}

TEST_F(AutoTuningTest, BadLaddersAreRefusedWithNothingWritten)
{
    writeBytes(at("in.nv21"), noisyFrame(kW, kH, 3.0, 4));
    writeLadder("unsorted.json", {{"5", "strong"}, {"2", "light"}});
    writeLadder("repeated.json", {{"2", "light"}, {"2", "strong"}});
    // A shipped tuning with one entry spoiled, so that the message can only be about thr1[2].
    // writeLadder takes shipped tunings by name, hence the ladder is built by hand.
    json range = json::parse(readText(fs::path(CNR_SOURCE_DIR) / "tunings/default.json"));
    range["thr1"][2] = 300;
    // The innermost pairs form an object and the braces around it a one-element array. With one
    // level fewer, `points` would itself become an object.
    writeText(at("range.json"), json{{"points", {{{"noise", 1}, {"tuning", range}}}}}.dump());
    // The last two cases use a valid tuning file: there the fault is an option that has a meaning
    // only with --tuning auto.
    const struct {
        std::vector<std::string> extra;
        const char *message;
    } cases[] = {
        {{"-t", "auto", "--ladder", "unsorted.json"}, "noise levels must be strictly ascending"},
        {{"-t", "auto", "--ladder", "repeated.json"}, "points[1].noise 2 is not above points[0].noise 2"},
        {{"-t", "auto", "--ladder", "range.json"}, "points[0].tuning.thr1[2] is 300: out of range 0..255"},
        {{"-t", "auto", "--ladder", "none.json"}, "none.json: No such file or directory"},
        {{"-t", std::string(CNR_SOURCE_DIR) + "/tunings/default.json", "--ladder", "repeated.json"},
         "--ladder needs --tuning auto"},
        {{"-t", std::string(CNR_SOURCE_DIR) + "/tunings/default.json", "--each-frame"},
         "--each-frame needs --tuning auto"},
    };
    for (const auto &k : cases) {
        std::vector<std::string> args{"denoise", "-i", "in.nv21", "-o", "out.nv21", "-W", "256", "-H", "192"};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        const Result r = tool(args);
        EXPECT_EQ(r.status, 2) << k.message;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // No case may create the output, so one check per run is enough and nothing has to be
        // removed between the runs.
        EXPECT_FALSE(fs::exists(at("out.nv21"))) << k.message;
    }
}

// Without --ladder: the build's cnrtool finds the source tree's ladder from
// any working directory; a cnrtool laid out as installed finds
// ../share/cnr/tunings/ladder.json; one with neither says so.
TEST_F(AutoTuningTest, FindsTheLadderItWasBuiltOrInstalledWith)
{
    writeBytes(at("in.nv21"), noisyFrame(kW, kH, 3.0, 6));
    // The paths are absolute because the program runs in "/", where names relative to the scratch
    // directory would not be found.
    const std::vector<std::string> args{"denoise", "-i", (dir / "in.nv21").string(), "-o",
                                        (dir / "out.nv21").string(), "-W", "256", "-H", "192", "-t", "auto", "-v"};
    Result r = run(CNRTOOL_PATH, args, "/");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("tuning ladder ") + CNR_SOURCE_DIR + "/tunings/ladder.json"), std::string::npos)
        << r.err;

    fs::create_directories(at("prefix/bin"));
    fs::create_directories(at("prefix/share/cnr/tunings"));
    // The binary is copied without a ladder beside it. From its new place it must report that none
    // was found, not go on with the source tree's.
    fs::copy_file(CNRTOOL_PATH, at("prefix/bin/cnrtool"));
    const std::string installed = (dir / "prefix/bin/cnrtool").string();
    // The first run wrote this file. It must go, or the check after the failed run would find it.
    fs::remove(at("out.nv21"));
    r = run(installed, args, "/");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no tuning ladder found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("give one with --ladder"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(at("out.nv21")));

    // The ladder is the only thing that changes between the failing run and this one, so the
    // success is due to it.
    writeLadder("prefix/share/cnr/tunings/ladder.json", {{"1", "light"}});
    r = run(installed, args, "/");
    ASSERT_EQ(r.status, 0) << r.err;
    // The path is printed as it was put together from the program's folder, with the ".." left in.
    EXPECT_NE(r.err.find("/prefix/bin/../share/cnr/tunings/ladder.json: 1 points"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(at("out.nv21")));
}

}  // namespace
