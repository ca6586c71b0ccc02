// SPDX-License-Identifier: BSD-2-Clause
// Tests of `cnrtool tuning fit` and of the tuning families it searches: the
// built program runs on small synthetic pairs in a scratch directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <signal.h>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "cnr_desk.h"
#include "support/tool_support.h"

using nlohmann::json;
using namespace cnrtooltest;   // fs, Bytes, Result, the file helpers

namespace {

class FitTest : public cnrtooltest::ScratchTest {
  protected:
    FitTest() : ScratchTest("fit_test") {}

    // Runs cnrtool in the scratch directory.
    Result tool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{CNRTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return cnrtooltest::runProgram(argv, dir, dir);
    }

    // Files of the scratch directory.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::recursive_directory_iterator(dir)) {
            names.push_back(fs::relative(e.path(), dir).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Every file of the scratch directory with its contents ("" for a
    // folder or a link, whose target is listed itself).
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> all;
        for (const auto &e : fs::recursive_directory_iterator(dir)) {
            all[fs::relative(e.path(), dir).string()] =
                e.is_regular_file() && !e.is_symlink() ? readText(e.path()) : std::string();
        }
        return all;
    }
};

// A clean NV21 frame of smooth chroma edges and its noisy twin: blotchy noise
// on a 4-pixel grid plus fine noise, as a camera's chroma noise looks.
void makePair(int width, int height, unsigned seed, Bytes *clean, Bytes *noisy)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> fine(0.0, 3.0), blotch(0.0, 5.0);
    const int cw = width / 2, ch = height / 2;
    std::vector<double> grid(static_cast<size_t>((cw / 4 + 2) * (ch / 4 + 2) * 2));
    for (double &g : grid) {
        g = blotch(rng);
    }
    clean->assign(static_cast<size_t>(width) * height, 0);
    for (size_t i = 0; i < clean->size(); ++i) {
        (*clean)[i] = static_cast<uint8_t>(60 + i % 97);
    }
    *noisy = *clean;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            for (int c = 0; c < 2; ++c) {
                const double base = 128 + (x > cw / 3 ? 30 : -20) * (c ? -1 : 1) + 15 * std::sin(y / 6.0 + c);
                const double v = base + grid[static_cast<size_t>(((y / 4) * (cw / 4 + 2) + x / 4) * 2 + c)] + fine(rng);
                clean->push_back(static_cast<uint8_t>(std::lround(base)));
                noisy->push_back(static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)));
            }
        }
    }
}

// A tuning that smears everything: every detail cleared, flat wide filters.
cnrdesk::Tuning poorTuning()
{
    cnrdesk::TuningParameters p;
    for (int c = 0; c < 2; ++c) {
        p.threshold[c] = {40, 40, 40, 40};
        p.spatialSigma[c] = {6, 6, 6};
        p.rangeSigma[c] = {150, 150, 150};
    }
    return cnrdesk::makeTuning(p);
}

// The "mean" row of the fit's table: noisy, start and fitted scores.
std::vector<double> meanRow(const std::string &out)
{
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("mean ", 0) == 0) {
            std::istringstream row(line.substr(5));
            std::vector<double> v(3);
            row >> v[0] >> v[1] >> v[2];
            return v;
        }
    }
    ADD_FAILURE() << "no mean row in:\n" << out;
    return {0, 0, 0};
}

// The fitted tuning scores better than the smearing start, on a pairs file
// (relative paths) and on pairs given one by one, for either metric; the
// table's fitted PSNR is what denoise + compare measure with the written
// tuning; a fit with a different number of workers writes the same tuning.
TEST_F(FitTest, FitImprovesAPoorStart)
{
    const int w = 96, h = 64;
    Bytes clean[2], noisy[2];
    fs::create_directory(at("pairs"));
    for (int i = 0; i < 2; ++i) {
        makePair(w, h, 11 + i, &clean[i], &noisy[i]);
        writeBytes(at("pairs/p" + std::to_string(i) + ".clean.nv21"), clean[i]);
        writeBytes(at("pairs/p" + std::to_string(i) + ".noisy.nv21"), noisy[i]);
    }
    json pairs = json::array();
    for (int i = 0; i < 2; ++i) {
        const std::string n = "p" + std::to_string(i);
        pairs.push_back({{"name", n}, {"width", w}, {"height", h}, {"clean", n + ".clean.nv21"},
                         {"noisy", {{"mid", n + ".noisy.nv21"}}}});
    }
    std::ofstream(at("pairs/pairs.json")) << pairs.dump();
    writeTuningFile(at("poor.json"), poorTuning());

    struct Case {
        std::string metric;
        bool pairsFile;
        double gain;  // at least, in the metric's units
    };
    for (const Case &c : {Case{"psnr", true, 1.0}, Case{"ssim", false, 0.01}}) {
        SCOPED_TRACE(c.metric);
        const auto fit = [&](const std::string &jobs, const std::string &out, const std::string &png) {
            std::vector<std::string> args{"tuning", "fit", "--start", "poor.json", "--metric", c.metric,
                                          "--max-steps", "6", "-o", out, "--report", png, "-j", jobs};
            if (c.pairsFile) {
                args.insert(args.end(), {"--pairs", "pairs/pairs.json", "--level", "mid"});
            } else {
                args.insert(args.end(), {"-W", "96", "-H", "64"});
                for (int i = 0; i < 2; ++i) {
                    const std::string n = "pairs/p" + std::to_string(i);
                    args.insert(args.end(), {"--reference", n + ".clean.nv21", "--noisy", n + ".noisy.nv21"});
                }
            }
            return tool(args);
        };
        const Result r = fit("3", "fit.json", "fit.png");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("step 1"), std::string::npos) << "progress on standard error:\n" << r.err;
        EXPECT_NE(r.out.find("p0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("p1"), std::string::npos) << r.out;
        const std::vector<double> scores = meanRow(r.out);
        EXPECT_GT(scores[2], scores[1] + c.gain) << r.out;
        EXPECT_GT(scores[2], scores[0]) << "the fit beats the noisy input:\n" << r.out;
        EXPECT_EQ(tool({"tuning", "check", "fit.json"}).status, 0);
        EXPECT_TRUE(fs::file_size(at("fit.png")) > 1000);

        if (c.pairsFile) {
            // The same fit with one worker: the same tuning.
            ASSERT_EQ(fit("1", "again.json", "again.png").status, 0);
            EXPECT_EQ(readText(at("again.json")), readText(at("fit.json")));

            // The table's mean PSNR is the mean of what compare measures.
            double sum = 0;
            for (int i = 0; i < 2; ++i) {
                const std::string n = "pairs/p" + std::to_string(i);
                ASSERT_EQ(tool({"denoise", "-i", n + ".noisy.nv21", "-o", "d.nv21", "-W", "96", "-H", "64", "-t",
                                "fit.json"})
                              .status,
                          0);
                const Result cmp = tool({"compare", "-r", n + ".clean.nv21", "-i", "d.nv21", "-W", "96", "-H", "64"});
                ASSERT_EQ(cmp.status, 0) << cmp.err;
                std::istringstream lines(cmp.out);
                std::string line;
                std::getline(lines, line);
                std::getline(lines, line);
                std::getline(lines, line);
                sum += std::stod(line);
            }
            EXPECT_NEAR(scores[2], sum / 2, 0.006) << r.out;
        }
        fs::remove(at("fit.json"));
        fs::remove(at("fit.png"));
    }
}

// A ladder fit: the tunings of both points together improve on a smearing start,
// judged through the ladder as --tuning auto applies it; the points, their
// noise levels and the recorded pairs stay as they were, and the result is a
// ladder that denoise --tuning auto takes.
TEST_F(FitTest, LadderFitImprovesOnItsStartAndKeepsTheLadder)
{
    const int w = 96, h = 64;
    json pairs = json::array();
    for (int i = 0; i < 2; ++i) {
        Bytes clean, quiet, loud;
        makePair(w, h, 21 + i, &clean, &quiet);
        makePair(w, h, 21 + i, &clean, &loud);
        for (size_t k = static_cast<size_t>(w) * h; k < loud.size(); ++k) {
            loud[k] = static_cast<uint8_t>(std::clamp(2 * loud[k] - clean[k], 0, 255));  // twice the noise
        }
        const std::string n = "p" + std::to_string(i);
        writeBytes(at(n + ".clean.nv21"), clean);
        writeBytes(at(n + ".quiet.nv21"), quiet);
        writeBytes(at(n + ".loud.nv21"), loud);
        pairs.push_back({{"name", n}, {"width", w}, {"height", h}, {"clean", n + ".clean.nv21"},
                         {"noisy", {{"quiet", n + ".quiet.nv21"}, {"loud", n + ".loud.nv21"}}}});
    }
    std::ofstream(at("pairs.json")) << pairs.dump();
    writeTuningFile(at("poor.json"), poorTuning());
    const json poor = json::parse(readText(at("poor.json")));
    const json ladder = {{"points",
                          {{{"noise", 0.5}, {"level", "clean"}, {"tuning", "off"}},
                           {{"noise", 4.0}, {"level", "quiet"}, {"tuning", poor}},
                           {{"noise", 9.0}, {"level", "loud"}, {"tuning", poor}}}},
                         {"pairs", {{{"name", "p0"}, {"level", "quiet"}, {"estimate", 4.0}, {"true", 4.0}}}}};
    std::ofstream(at("ladder.json")) << ladder.dump();

    const Result r = tool({"tuning", "fit", "--pairs", "pairs.json", "--ladder", "ladder.json", "--max-steps", "4",
                           "-o", "fitted.json", "-j", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *row : {"p0.quiet", "p1.quiet", "p0.loud", "p1.loud"}) {
        EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
    }
    const std::vector<double> scores = meanRow(r.out);
    EXPECT_GT(scores[2], scores[1] + 1.0) << r.out;
    EXPECT_NE(r.out.find("point quiet: tuning make arguments: --threshold"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("point loud: tuning make arguments: --threshold"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("guard 0.100 dB: "), std::string::npos) << "ladder fits are guarded:\n" << r.out;

    const json fitted = json::parse(readText(at("fitted.json")));
    ASSERT_EQ(fitted["points"].size(), 3u);
    EXPECT_EQ(fitted["pairs"], ladder["pairs"]);
    EXPECT_EQ(fitted["points"][0], ladder["points"][0]);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(fitted["points"][i]["noise"], ladder["points"][i]["noise"]);
        EXPECT_EQ(fitted["points"][i]["level"], ladder["points"][i]["level"]);
        EXPECT_NE(fitted["points"][i]["tuning"], poor);
    }
    const Result denoise = tool({"denoise", "-i", "p0.loud.nv21", "-o", "d.nv21", "-W", "96", "-H", "64", "--tuning",
                                 "auto", "--ladder", "fitted.json"});
    EXPECT_EQ(denoise.status, 0) << denoise.err;

    // A point without a level has no pairs to fit; a ladder fit starts from the ladder's tunings.
    json unlabelled = ladder;
    unlabelled["points"][1].erase("level");
    std::ofstream(at("unlabelled.json")) << unlabelled.dump();
    for (const auto &[args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--ladder", "unlabelled.json"}, "has no \"level\""},
             {{"--ladder", "ladder.json", "--start", "poor.json"}, "without --start"},
             {{"--ladder", "absent.json"}, "absent.json"}}) {
        std::vector<std::string> all{"tuning", "fit", "--pairs", "pairs.json", "-o", "bad.json"};
        all.insert(all.end(), args.begin(), args.end());
        const Result bad = tool(all);
        EXPECT_EQ(bad.status, 2) << bad.err;
        EXPECT_NE(bad.err.find(message), std::string::npos) << bad.err;
        EXPECT_FALSE(fs::exists(at("bad.json")));
    }
}

// A pair's row of the fit's table: its noisy and fitted scores and the mark
// after them ("" when none).
struct Row {
    double noisy = 0, fitted = 0;
    std::string mark;
};

Row pairRow(const std::string &out, const std::string &name)
{
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + " ", 0) == 0) {
            std::istringstream row(line.substr(name.size()));
            Row r;
            double start = 0;
            row >> r.noisy >> start >> r.fitted;
            std::string word;
            while (row >> word) {
                r.mark += (r.mark.empty() ? "" : " ") + word;
            }
            return r;
        }
    }
    ADD_FAILURE() << "no row " << name << " in:\n" << out;
    return {};
}

// The guard: a loud pair gains from strong filtering, which ruins a finely
// textured pair with little noise. The plain mean takes that trade and
// leaves the textured frame below its noisy input; the guarded fit keeps
// every frame above it, at some cost to the mean. --guard 0 and off are the
// plain mean; a bad margin is refused.
TEST_F(FitTest, GuardKeepsEveryFrameAboveItsNoisyInput)
{
    const int w = 96, h = 64;
    Bytes clean, loud;
    makePair(w, h, 31, &clean, &loud);
    for (size_t k = static_cast<size_t>(w) * h; k < loud.size(); ++k) {
        loud[k] = static_cast<uint8_t>(std::clamp(2 * loud[k] - clean[k], 0, 255));  // twice the noise
    }
    writeBytes(at("loud.clean.nv21"), clean);
    writeBytes(at("loud.noisy.nv21"), loud);
    // The same kind of scene with fine chroma texture (random 2x2-pixel
    // steps) and a fraction of the noise.
    Bytes fine, fineNoisy;
    makePair(w, h, 33, &fine, &fineNoisy);
    std::mt19937 rng(34);
    std::uniform_int_distribution<int> texture(-10, 10);
    const int cw = w / 2;
    for (int y = 0; y < h / 2; y += 2) {
        for (int x = 0; x < cw; x += 2) {
            for (int c = 0; c < 2; ++c) {
                const int t = texture(rng);
                for (int k = 0; k < 4; ++k) {
                    const size_t i = static_cast<size_t>(w * h + ((y + k / 2) * cw + x + k % 2) * 2 + c);
                    const double noise = 0.5 * (fineNoisy[i] - fine[i]);
                    fine[i] = static_cast<uint8_t>(std::clamp(fine[i] + t, 0, 255));
                    fineNoisy[i] = static_cast<uint8_t>(std::clamp(std::lround(fine[i] + noise), 0L, 255L));
                }
            }
        }
    }
    writeBytes(at("fine.clean.nv21"), fine);
    writeBytes(at("fine.noisy.nv21"), fineNoisy);

    // The start leaves both frames as they are: no detail cleared, centre-only filters.
    cnrdesk::TuningParameters none;
    for (int c = 0; c < 2; ++c) {
        none.threshold[c] = {0, 0, 0, 0};
        none.spatialSigma[c] = {0, 0, 0};
        none.rangeSigma[c] = {10, 10, 10};
    }
    writeTuningFile(at("none.json"), cnrdesk::makeTuning(none));
    const auto fit = [&](const std::vector<std::string> &guard, const std::string &jobs = "3") {
        std::vector<std::string> args{"tuning", "fit", "-W", "96", "-H", "64", "-r", "loud.clean.nv21", "-n",
                                      "loud.noisy.nv21", "-r", "fine.clean.nv21", "-n", "fine.noisy.nv21",
                                      "--start", "none.json", "--max-steps", "12", "-o", "fit.json", "-j", jobs};
        args.insert(args.end(), guard.begin(), guard.end());
        return tool(args);
    };
    const Result plain = fit({}), off = fit({"--guard", "off"}), zero = fit({"--guard", "0"}),
                 guarded = fit({"--guard", "0.1"});
    for (const Result *r : {&plain, &off, &zero, &guarded}) {
        ASSERT_EQ(r->status, 0) << r->err;
    }
    EXPECT_EQ(off.out, plain.out) << "a single fit is unguarded by default";
    EXPECT_EQ(zero.out, plain.out);
    EXPECT_EQ(plain.out.find("guard"), std::string::npos) << plain.out;

    const Row plainFine = pairRow(plain.out, "fine.noisy.nv21"), guardedFine = pairRow(guarded.out, "fine.noisy.nv21"),
              loudRow = pairRow(guarded.out, "loud.noisy.nv21");
    EXPECT_LT(plainFine.fitted, plainFine.noisy) << "the plain mean's trade:\n" << plain.out;
    EXPECT_EQ(plainFine.mark, "below noisy") << plain.out;
    EXPECT_GE(guardedFine.fitted, guardedFine.noisy + 0.1) << guarded.out;
    EXPECT_EQ(guardedFine.mark, "") << guarded.out;
    EXPECT_GT(loudRow.fitted, loudRow.noisy + 1.0) << "the loud frame still gains:\n" << guarded.out;
    EXPECT_LT(meanRow(guarded.out)[2], meanRow(plain.out)[2]) << "the guard costs some mean";
    EXPECT_NE(guarded.out.find("guard 0.100 dB: 2 of 2 frames short of noisy + 0.100 at the start, 0 fitted"),
              std::string::npos)
        << guarded.out;
    EXPECT_NE(guarded.err.find("frame short of noisy + 0.100 dB"), std::string::npos) << "progress:\n" << guarded.err;

    // The same guarded fit again: the same tuning.
    const std::string tuning = readText(at("fit.json"));
    ASSERT_EQ(fit({"--guard", "0.1"}, "1").status, 0);
    EXPECT_EQ(readText(at("fit.json")), tuning);

    for (const std::string bad : {"-1", "x", "0.1dB", "nan", "1e9"}) {
        fs::remove(at("fit.json"));
        const Result r = fit({"--guard", bad});
        EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
        EXPECT_NE(r.err.find("--guard " + bad + ": not a margin"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(at("fit.json")));
    }
}

// Bad input: exit status 2, one line on standard error naming the problem,
// and nothing written.
TEST_F(FitTest, BadInputsAreRefused)
{
    const int w = 64, h = 32;
    Bytes clean, noisy;
    makePair(w, h, 5, &clean, &noisy);
    writeBytes(at("c.nv21"), clean);
    writeBytes(at("n.nv21"), noisy);
    writeBytes(at("short.nv21"), Bytes(noisy.begin(), noisy.end() - 10));
    Bytes bigClean, bigNoisy;
    makePair(w, 48, 6, &bigClean, &bigNoisy);
    writeBytes(at("big.nv21"), bigNoisy);
    for (const auto &[name, bytes, height] : {std::tuple<std::string, const Bytes *, int>{"c.png", &clean, h},
                                              {"big.png", &bigNoisy, 48}}) {
        cnrdesk::Frame f;
        f.width = w;
        f.height = height;
        f.luma.assign(bytes->begin(), bytes->begin() + w * height);
        f.chroma.assign(bytes->begin() + w * height, bytes->end());
        FILE *file = fopen(at(name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        cnrdesk::writePng(file, name, cnrdesk::rgbFromFrame(f), w, height);
        fclose(file);
    }
    const auto pairsFile = [&](const std::string &name, const std::string &noisyFile, int height) {
        json p = json::array({{{"name", "a"}, {"width", w}, {"height", height}, {"clean", "c.nv21"},
                               {"noisy", {{"low", noisyFile}}}}});
        std::ofstream(at(name)) << p.dump();
    };
    pairsFile("ok.json", "n.nv21", h);
    pairsFile("missing.json", "gone.nv21", h);
    pairsFile("short.json", "short.nv21", h);
    pairsFile("sizes.json", "big.nv21", 48);
    std::ofstream(at("notjson.json")) << "[{\"name\": ";
    cnrdesk::Tuning bad = poorTuning();
    writeTuningFile(at("range.json"), bad);
    {
        std::string text = readText(at("range.json"));
        text.replace(text.find("\"thr0\": [") + 9, 2, "300");
        std::ofstream(at("range.json")) << text;
    }
    const std::vector<std::string> before = files();

    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of the error line
    };
    const std::vector<Case> cases = {
        {{"--pairs", "missing.json", "--level", "low"}, "gone.nv21"},
        {{"--pairs", "short.json", "--level", "low"}, "short.nv21"},
        {{"--pairs", "sizes.json", "--level", "low"}, "c.nv21"},
        {{"--pairs", "ok.json", "--level", "high"}, "no noisy frame at level \"high\" in any pairs file"},
        {{"--pairs", "ok.json"}, "--level"},
        {{"--pairs", "notjson.json", "--level", "low"}, "not valid JSON"},
        {{"--pairs", "absent.json", "--level", "low"}, "absent.json"},
        {{"--pairs", "ok.json", "--level", "low", "--start", "range.json"}, "out of range"},
        {{"-r", "c.nv21", "-n", "big.nv21", "-W", "64", "-H", "32"}, "big.nv21"},
        {{"-r", "c.png", "-n", "big.png"}, "the noisy frame is 64x48 but its reference 64x32"},
        {{"-r", "c.nv21", "-r", "c.nv21", "-n", "n.nv21", "-W", "64", "-H", "32"}, "as many --reference as --noisy"},
        {{"-r", "c.nv21", "-n", "n.nv21"}, "--width and --height"},
        {{"--pairs", "ok.json", "--level", "low", "--metric", "mse"}, "metric"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"tuning", "fit", "-o", "out.json", "--report", "out.png"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const std::string &a : c.args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        const Result r = tool(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(files(), before);
    }
}

// Pairs files as make_camera_pairs.py and make_pairs.py write them, in
// folders of their own: two photos through two ISPs at gains g1 and g2 (with
// the true noise std of each), and two synthetic photos at levels low and
// high. `pairRows` parses the fit's table.
class PairsFilesTest : public FitTest {
  protected:
    static constexpr int w = 192, h = 128;  // room for six of the noise estimate's blocks

    struct Expected {
        std::string file;  // noisy frame, relative to the scratch directory
        std::string clean;
        double trueStd = -1;  // -1: none given
    };
    std::map<std::string, Expected> frames;  // by the name the fit gives each frame at one level

    void SetUp() override
    {
        FitTest::SetUp();
        fs::create_directories(at("cam"));
        fs::create_directories(at("syn/frames"));
        json cam = json::array();
        unsigned seed = 100;
        for (const std::string photo : {"alpha_192x128", "beta_192x128"}) {
            for (const std::string isp : {"bilinear", "edge"}) {
                Bytes clean, noisy;
                makePair(w, h, seed++, &clean, &noisy);
                const std::string stem = photo + "." + isp;
                writeBytes(at("cam/" + stem + ".clean.nv21"), clean);
                json entry = {{"name", photo}, {"width", w}, {"height", h}, {"isp", isp},
                              {"camera", {{"camera", "cam1"}}}, {"jpeg_quality", nullptr},
                              {"clean", stem + ".clean.nv21"}};
                for (int g = 1; g <= 2; ++g) {
                    const std::string gain = "g" + std::to_string(g);
                    Bytes n = clean;
                    double se[2] = {0, 0};
                    for (size_t k = static_cast<size_t>(w) * h; k < n.size(); ++k) {
                        n[k] = static_cast<uint8_t>(std::clamp(clean[k] + g * (noisy[k] - clean[k]), 0, 255));
                        se[k % 2] += std::pow(n[k] - clean[k], 2);
                    }
                    const double count = w * h / 4.0, v = std::sqrt(se[0] / count), u = std::sqrt(se[1] / count);
                    writeBytes(at("cam/" + stem + "." + gain + ".nv21"), n);
                    entry["noisy"][gain] = stem + "." + gain + ".nv21";
                    entry["true_std"][gain] = {{"V", v}, {"U", u}, {"overall", std::sqrt((v * v + u * u) / 2)}};
                    frames[stem + "." + gain] = {"cam/" + stem + "." + gain + ".nv21", "cam/" + stem + ".clean.nv21",
                                                 std::sqrt((v * v + u * u) / 2)};
                }
                cam.push_back(entry);
            }
        }
        writeText(at("cam/camera_pairs.json"), cam.dump(1));
        nlohmann::ordered_json syn = nlohmann::ordered_json::array();  // levels in make_pairs.py's order
        for (const std::string photo : {"gamma", "delta"}) {
            Bytes clean, noisy;
            makePair(w, h, seed++, &clean, &noisy);
            writeBytes(at("syn/frames/" + photo + ".clean.nv21"), clean);
            nlohmann::ordered_json entry = {
                {"name", photo}, {"width", w}, {"height", h}, {"clean", "frames/" + photo + ".clean.nv21"}};
            for (const auto &[level, factor] : std::vector<std::pair<std::string, int>>{{"low", 1}, {"high", 3}}) {
                Bytes n = clean;
                for (size_t k = static_cast<size_t>(w) * h; k < n.size(); ++k) {
                    n[k] = static_cast<uint8_t>(std::clamp(clean[k] + factor * (noisy[k] - clean[k]), 0, 255));
                }
                writeBytes(at("syn/frames/" + photo + "." + level + ".nv21"), n);
                entry["noisy"][level] = "frames/" + photo + "." + level + ".nv21";
                frames[photo + "." + level] = {"syn/frames/" + photo + "." + level + ".nv21",
                                               "syn/frames/" + photo + ".clean.nv21"};
            }
            syn.push_back(entry);
        }
        writeText(at("syn/pairs.json"), syn.dump(1));
        writeTuningFile(at("poor.json"), poorTuning());
    }

    // Chroma PSNR of a noisy frame against its clean one, as compare measures it.
    double noisyPsnr(const Expected &e)
    {
        const Bytes a = readBytes(at(e.clean)), b = readBytes(at(e.file));
        double se = 0;
        for (size_t k = static_cast<size_t>(w) * h; k < a.size(); ++k) {
            se += std::pow(static_cast<double>(a[k]) - b[k], 2);
        }
        return 10 * std::log10(255.0 * 255.0 * (a.size() - w * h) / se);
    }

    struct TableRow {
        std::string name;
        std::vector<std::string> fields;  // noisy, start, fitted, then the estimate / true std columns and marks
    };
    static std::vector<TableRow> pairRows(const std::string &out)
    {
        std::vector<TableRow> rows;
        std::istringstream lines(out);
        std::string line;
        std::getline(lines, line);  // header
        while (std::getline(lines, line) && line.rfind("mean ", 0) != 0) {
            std::istringstream words(line);
            TableRow r;
            words >> r.name;
            for (std::string word; words >> word;) {
                r.fields.push_back(word);
            }
            rows.push_back(r);
        }
        return rows;
    }
};

// Camera pairs files and make_pairs.py's, alone or together, at one level
// or several: every frame of the listed levels each file has, named
// NAME.ISP for a camera pair (.LEVEL added when several levels are fitted),
// paired with its own clean frame (its noisy score is the PSNR of those two
// files), with the true noise std the camera file gives.
TEST_F(PairsFilesTest, FitsCameraAndSyntheticPairsAtTheListedLevels)
{
    struct Case {
        std::vector<std::string> files;
        std::string levels;
        std::vector<std::string> names;  // the table's rows, in order
        std::vector<std::string> keys;   // the frames they are (keys of `frames`)
    };
    const std::vector<std::string> camNames{"alpha_192x128.bilinear", "alpha_192x128.edge", "beta_192x128.bilinear",
                                            "beta_192x128.edge"};
    const auto suffixed = [](std::vector<std::string> names, const std::string &suffix) {
        for (std::string &n : names) {
            n += suffix;
        }
        return names;
    };
    const auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto &p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    const std::vector<Case> cases = {
        {{"cam/camera_pairs.json"}, "g2", camNames, suffixed(camNames, ".g2")},
        {{"syn/pairs.json"}, "high", {"gamma", "delta"}, {"gamma.high", "delta.high"}},
        {{"cam/camera_pairs.json", "syn/pairs.json"},
         "g2,high",
         join({suffixed(camNames, ".g2"), {"gamma.high", "delta.high"}}),
         join({suffixed(camNames, ".g2"), {"gamma.high", "delta.high"}})},
        {{"syn/pairs.json", "cam/camera_pairs.json"},
         "all",
         join({{"gamma.low", "delta.low", "gamma.high", "delta.high"}, suffixed(camNames, ".g1"),
               suffixed(camNames, ".g2")}),
         join({{"gamma.low", "delta.low", "gamma.high", "delta.high"}, suffixed(camNames, ".g1"),
               suffixed(camNames, ".g2")})},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"tuning", "fit", "--level", c.levels, "--start", "poor.json",
                                      "--max-steps", "0", "-o", "out.json", "-j", "2"};
        std::string shown = c.levels;
        for (const std::string &f : c.files) {
            args.insert(args.end(), {"--pairs", f});
            shown += " " + f;
        }
        SCOPED_TRACE(shown);
        const Result r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const bool camera = frames.at(c.keys.front()).trueStd >= 0 || frames.at(c.keys.back()).trueStd >= 0;
        EXPECT_EQ(r.out.find("true std") != std::string::npos, camera) << r.out;
        const std::vector<TableRow> rows = pairRows(r.out);
        ASSERT_EQ(rows.size(), c.names.size()) << r.out;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].name, c.names[i]) << r.out;
            const Expected &e = frames.at(c.keys[i]);
            ASSERT_GE(rows[i].fields.size(), 3u);
            EXPECT_NEAR(std::stod(rows[i].fields[0]), noisyPsnr(e), 0.0006) << rows[i].name;
            if (camera) {
                ASSERT_GE(rows[i].fields.size(), 4u) << r.out;  // then perhaps a mark
                if (e.trueStd >= 0) {
                    EXPECT_NEAR(std::stod(rows[i].fields[3]), e.trueStd, 0.006) << rows[i].name;
                } else {
                    EXPECT_EQ(rows[i].fields[3], "-");
                }
            }
        }
        EXPECT_EQ(tool({"tuning", "check", "out.json"}).status, 0);
        fs::remove(at("out.json"));
    }
}

// Bad pairs files and levels: exit status 2, one line naming the problem,
// nothing written.
TEST_F(PairsFilesTest, BadPairsFilesAndLevelsAreRefused)
{
    json cam = json::parse(readText(at("cam/camera_pairs.json")));
    const auto variant = [&](const std::string &name, const std::function<void(json &)> &change) {
        json doc = cam;
        change(doc);
        writeText(at("cam/" + name), doc.dump());
    };
    variant("no_isp.json", [](json &d) { d[1].erase("isp"); });
    variant("bad_std.json", [](json &d) { d[2]["true_std"]["g1"]["U"] = "two"; });
    variant("missing.json", [](json &d) { d[3]["noisy"]["g2"] = "gone.nv21"; });
    variant("clash.json", [](json &d) { d[1]["isp"] = "bilinear"; });
    variant("wide.json", [](json &d) { d[0]["width"] = 4294967304LL; });
    writeText(at("cam/truncated.json"), readText(at("cam/camera_pairs.json")).substr(0, 200));
    const std::vector<std::string> before = files();

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--pairs", "cam/camera_pairs.json", "--level", "g2,g7"},
         "--level g2,g7: no noisy frame at level \"g7\" in any pairs file (the files have: g1, g2)"},
        {{"--pairs", "cam/camera_pairs.json", "--pairs", "syn/pairs.json", "--level", "g1,medium"}, "\"medium\""},
        {{"--pairs", "cam/camera_pairs.json", "--level", "g1,"}, "an empty level name"},
        {{"--pairs", "cam/no_isp.json", "--level", "g1"}, "pair 1 (alpha_192x128)"},
        {{"--pairs", "cam/bad_std.json", "--level", "g1"}, "true_std"},
        {{"--pairs", "cam/missing.json", "--level", "g2"}, "gone.nv21"},
        {{"--pairs", "cam/clash.json", "--level", "g1"}, "alpha_192x128.bilinear is in the file twice"},
        {{"--pairs", "cam/camera_pairs.json", "--pairs", "cam/camera_pairs.json", "--level", "g1"}, "is also in"},
        {{"--pairs", "cam/truncated.json", "--level", "g1"}, "not valid JSON"},
        {{"--pairs", "syn/pairs.json", "--pairs", "cam/absent.json", "--level", "low"}, "absent.json"},
        {{"--pairs", "/dev/zero", "--level", "g1"}, "/dev/zero: cannot read the pairs file: too large"},
        {{"--pairs", "cam/wide.json", "--level", "g1"}, "width 4294967304 is out of range 1..32760"},
        {{"--pairs", "cam", "--level", "g1"}, "cam: is a directory"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"tuning", "fit", "-o", "out.json", "--report", "out.png", "--max-steps", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const std::string &a : c.args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        const Result r = tool(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(files(), before);
    }
}

// An output that is something the fit reads, under any name (a frame named
// in a pairs file, of either form, the pairs file, the start, the ladder,
// each through a symbolic link, a hard link or another path), two outputs
// that are one file, a library log that is an input, and an output that
// cannot be made: exit status 2, one line (before the search), every file
// as it was and no file added.
TEST_F(PairsFilesTest, OutputsThatAreInputsUnderAnyNameAreRefused)
{
    const int pw = 64, ph = 32;
    Bytes clean, noisy;
    makePair(pw, ph, 7, &clean, &noisy);
    writeBytes(at("c.nv21"), clean);
    writeBytes(at("n.nv21"), noisy);
    fs::create_directory(at("sub"));
    fs::create_symlink("syn/frames/gamma.low.nv21", at("gammalink.nv21"));
    fs::create_symlink("../n.nv21", at("sub/nlink.nv21"));
    fs::create_hard_link(at("cam/beta_192x128.edge.g2.nv21"), at("betahard.nv21"));
    fs::create_hard_link(at("poor.json"), at("poorhard.json"));
    fs::create_symlink("syn/pairs.json", at("pairslink.json"));
    writeText(at("old.json"), readText(at("poor.json")));
    fs::create_hard_link(at("old.json"), at("oldhard.json"));
    const json poor = json::parse(readText(at("poor.json")));
    const json ladder = {{"points", {{{"noise", 4.0}, {"level", "low"}, {"tuning", poor}}}}, {"pairs", json::array()}};
    writeText(at("ladder.json"), ladder.dump());
    fs::create_symlink("ladder.json", at("ladderlink.json"));
    const std::map<std::string, std::string> before = snapshot();

    const std::vector<std::string> one{"-r", "c.nv21", "-n", "n.nv21", "-W", "64", "-H", "32"};
    const std::vector<std::string> syn{"--pairs", "syn/pairs.json", "--level", "low"};
    const std::vector<std::string> cam{"--pairs", "cam/camera_pairs.json", "--level", "g2"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string> &more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::string isInput = "the output is the input file";
    const std::string logIsInput = "the library's log is the input file";
    struct Case {
        std::vector<std::string> environment;  // NAME=value, or >>FILE: standard output appended to FILE
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, with(one, {"-o", "n.nv21"}), "n.nv21: " + isInput},
        {{}, with(one, {"-o", "out.json", "--report", "c.nv21"}), "c.nv21: " + isInput},
        {{}, with(one, {"-o", "sub/nlink.nv21"}), "sub/nlink.nv21: " + isInput},
        {{}, with(one, {"-o", "sub/../c.nv21"}), isInput},
        {{}, with(syn, {"-o", "syn/frames/gamma.low.nv21"}), isInput},
        {{}, with(syn, {"-o", "out.json", "--report", "syn/frames/delta.clean.nv21"}), isInput},
        {{}, with(syn, {"-o", "gammalink.nv21"}), "gammalink.nv21: " + isInput},
        {{}, with(syn, {"-o", "./syn/../syn/frames/../frames/delta.low.nv21"}), isInput},
        {{}, with(cam, {"-o", "betahard.nv21"}), "betahard.nv21: " + isInput},
        {{}, with(cam, {"-o", "out.json", "--report", "cam/alpha_192x128.bilinear.clean.nv21"}), isInput},
        {{},
         {"--pairs", "cam/camera_pairs.json", "--pairs", "syn/pairs.json", "--level", "g2,low", "-o",
          "syn/frames/gamma.clean.nv21"},
         isInput},
        {{}, with(syn, {"-o", "pairslink.json"}), isInput},
        {{}, with(cam, {"-o", "out.json", "--report", "cam/./camera_pairs.json"}), isInput},
        {{}, with(one, {"--start", "poor.json", "-o", "poorhard.json"}), isInput},
        {{}, with(one, {"--start", "poorhard.json", "-o", "out.json", "--report", "./poor.json"}), isInput},
        {{}, with(syn, {"--ladder", "ladder.json", "-o", "ladderlink.json"}), isInput},
        {{}, with(syn, {"--ladder", "ladderlink.json", "-o", "out.json", "--report", "sub/../ladder.json"}), isInput},
        {{}, with(syn, {"--ladder", "ladder.json", "-o", "syn/frames/delta.low.nv21"}), isInput},
        {{}, {"--pairs", "syn/pairs.json", "--ladder", "ladder.json", "-o", "out.json", "--report", "gammalink.nv21"},
         "gammalink.nv21: " + isInput},
        {{}, with(one, {"-o", "a.json", "--report", "./a.json"}), "two outputs name this one file"},
        {{}, with(one, {"-o", "sub/a.json", "--report", "sub/../sub/a.json"}), "two outputs name this one file"},
        {{}, with(one, {"-o", "old.json", "--report", "oldhard.json"}), "two outputs name this one file"},
        {{}, with(one, {"-o", "a.json", "--report", "a.json"}), "name the same file"},
        {{"CNR_LOG_FILE=n.nv21"}, with(one, {"-o", "out.json"}), logIsInput},
        {{"CNR_LOG_FILE=gammalink.nv21"}, with(syn, {"-o", "out.json"}), logIsInput},
        {{"CNR_LOG_FILE=betahard.nv21"}, with(cam, {"-o", "out.json"}), logIsInput},
        {{"CNR_LOG_FILE=syn/pairs.json"}, with(syn, {"-o", "out.json"}), logIsInput},
        {{"CNR_LOG_FILE=poor.json"}, with(one, {"--start", "poor.json", "-o", "out.json"}), logIsInput},
        {{"CNR_LOG_FILE=ladder.json"}, with(syn, {"--ladder", "ladder.json", "-o", "out.json"}), logIsInput},
        // An output that cannot be made fails before the search.
        {{}, with(one, {"-o", "nowhere/out.json"}), "nowhere/out.json: cannot create a file in nowhere"},
        {{}, with(one, {"-o", "out.json", "--report", "sub"}), "sub: the output is a directory"},
        // Standard output (the table) appended to an input.
        {{">>gammalink.nv21"}, with(syn, {"-o", "out.json"}), "standard output: " + isInput},
        {{">>poor.json"}, with(one, {"--start", "poor.json", "-o", "-"}), "standard output: " + isInput},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{"/usr/bin/env"};
        for (const std::string &e : c.environment) {
            if (e.rfind(">>", 0) == 0) {
                argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >> " + e.substr(2)});
            } else {
                argv.push_back(e);
            }
        }
        argv.insert(argv.end(), {CNRTOOL_PATH, "tuning", "fit", "--max-steps", "1", "-j", "2"});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (size_t i = 1; i < argv.size(); ++i) {
            shown += (argv[i] == CNRTOOL_PATH ? std::string("cnrtool") : argv[i]) + " ";
        }
        SCOPED_TRACE(shown);
        const Result r = cnrtooltest::runProgram(argv, dir, dir);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("cnrtool: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(snapshot() == before) << "the directory changed";
    }
    // A log of its own is no input: the fit runs and the log gets the lines.
    const Result r = cnrtooltest::runProgram(
        with({"/usr/bin/env", "CNR_LOG_FILE=fit.log", CNRTOOL_PATH, "tuning", "fit", "--max-steps", "1", "-j", "2",
              "-o", "out.json"},
             one),
        dir, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readText(at("fit.log")).find("cnr yes"), std::string::npos);
    EXPECT_EQ(readText(at("n.nv21")), before.at("n.nv21"));
}

// With the library's switch at anything but "yes" (which denoises) the
// library leaves every frame as it is: the fit refuses rather than write a
// tuning it never measured.
TEST_F(FitTest, SwitchedOffDenoiserIsNotFitted)
{
    Bytes clean, noisy;
    makePair(64, 32, 9, &clean, &noisy);
    writeBytes(at("c.nv21"), clean);
    writeBytes(at("n.nv21"), noisy);
    const std::vector<std::string> before = files();
    struct Case {
        std::string value;
        int status;
    };
    for (const Case &c : {Case{"Yes", 2}, Case{"1", 2}, Case{"true", 2}, Case{"no", 2}, Case{"YES ", 2},
                          Case{"yes", 0}}) {
        SCOPED_TRACE("cnr=" + c.value);
        const Result r = cnrtooltest::runProgram({"/usr/bin/env", "cnr=" + c.value, CNRTOOL_PATH, "tuning", "fit",
                                                  "-r", "c.nv21", "-n", "n.nv21", "-W", "64", "-H", "32",
                                                  "--max-steps", "1", "-j", "2", "-o", "out.json", "--report",
                                                  "out.png"},
                                                 dir, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find("cnrtool: tuning fit: denoising is switched off (cnr=\"" + c.value + "\""),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(files(), before);
        } else {
            EXPECT_EQ(tool({"tuning", "check", "out.json"}).status, 0);
            EXPECT_TRUE(fs::exists(at("out.png")));
        }
    }
}

// The fit's output does not exist while it searches: a fit killed during
// the search (by a signal it cannot catch, or one it can) leaves no file.
TEST_F(FitTest, KilledFitLeavesNoFile)
{
    Bytes clean, noisy;
    makePair(192, 128, 13, &clean, &noisy);
    writeBytes(at("c.nv21"), clean);
    writeBytes(at("n.nv21"), noisy);
    writeTuningFile(at("old.json"), poorTuning());
    const std::vector<std::string> before = files();
    for (const int signal : {SIGKILL, SIGTERM}) {
        for (const char *out : {"new.json", "old.json"}) {
            SCOPED_TRACE(std::to_string(signal) + " " + out);
            cnrtooltest::Started fit = cnrtooltest::startProgram(
                {CNRTOOL_PATH, "tuning", "fit", "-r", "c.nv21", "-n", "n.nv21", "-W", "192", "-H", "128", "-j", "2",
                 "--search", "free", "-o", out, "--report", "report.png"},
                dir);
            // Its first line comes once the outputs are checked and the
            // workers run; the search takes seconds more.
            const bool searching = waitForLine(fit, "tuning fit: 1 pair");
            const std::vector<std::string> during = files();
            const int status = cnrtooltest::finish(fit, signal);
            EXPECT_TRUE(searching) << fit.errText;
            EXPECT_EQ(during, before);
            EXPECT_EQ(status, 128 + signal) << fit.errText;
            EXPECT_EQ(files(), before);
        }
    }
}

// A ladder fit with --level: the frames are those of the listed levels of
// every pairs file, whatever the points' labels, each denoised with what the
// ladder gives for its own estimate (shown in the table); frames the ladder
// leaves off (here a noiseless level) score their noisy input and are marked
// so. Without --level, the points' labels pick the frames, and a label no
// file has is refused. The same fit with one worker writes the same ladder.
TEST_F(PairsFilesTest, LadderFitTakesTheListedLevels)
{
    // A flat photo at a noiseless level: its noisy frame is its clean one.
    Bytes flat(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (size_t k = static_cast<size_t>(w) * h; k < flat.size(); ++k) {
        flat[k] = static_cast<uint8_t>(110 + (k % static_cast<size_t>(w)) / 8);
    }
    writeBytes(at("syn/frames/flat.nv21"), flat);
    nlohmann::ordered_json syn = nlohmann::ordered_json::parse(readText(at("syn/pairs.json")));
    syn.push_back({{"name", "flat"}, {"width", w}, {"height", h}, {"clean", "frames/flat.nv21"},
                   {"noisy", {{"none", "frames/flat.nv21"}}}});
    writeText(at("syn/pairs.json"), syn.dump());
    const json poor = json::parse(readText(at("poor.json")));
    const json ladder = {{"points",
                          {{{"noise", 0.8}, {"level", "clean"}, {"tuning", "off"}},
                           {{"noise", 4.0}, {"level", "quiet"}, {"tuning", poor}},
                           {{"noise", 12.0}, {"level", "loud"}, {"tuning", poor}}}},
                         {"pairs", json::array()}};
    writeText(at("ladder.json"), ladder.dump());
    const auto fit = [&](const std::string &jobs, const std::string &out) {
        return tool({"tuning", "fit", "--pairs", "cam/camera_pairs.json", "--pairs", "syn/pairs.json", "--ladder",
                     "ladder.json", "--level", "all", "--max-steps", "1", "-o", out, "-j", jobs});
    };
    const Result r = fit("3", "fitted.json");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<TableRow> rows = pairRows(r.out);
    ASSERT_EQ(rows.size(), 4u * 2 + 2u * 2 + 1) << r.out;
    int off = 0;
    for (const TableRow &row : rows) {
        ASSERT_GE(row.fields.size(), 5u) << r.out;  // noisy start fitted estimate true-std
        const double estimate = std::stod(row.fields[3]);
        const bool noiseless = row.name.size() > 5 && row.name.substr(row.name.size() - 5) == ".none";
        if (noiseless) {
            ++off;
            EXPECT_LT(estimate, 0.8) << row.name;
            EXPECT_EQ(row.fields.back(), "off)") << r.out;
            EXPECT_EQ(row.fields[2], row.fields[0]) << "a frame left off scores its input";
            EXPECT_EQ(row.fields[4], "-");
        } else {
            EXPECT_GT(estimate, 0.8) << row.name;
        }
    }
    EXPECT_EQ(off, 1);
    for (const std::string name : {"alpha_192x128.edge.g1", "beta_192x128.bilinear.g2", "gamma.low", "delta.high"}) {
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const TableRow &row) { return row.name == name; }))
            << name << "\n" << r.out;
    }
    const std::vector<double> scores = meanRow(r.out);
    EXPECT_GT(scores[2], scores[1] + 0.5) << r.out;
    const json fitted = json::parse(readText(at("fitted.json")));
    EXPECT_EQ(fitted["points"][0], ladder["points"][0]);
    EXPECT_NE(fitted["points"][1]["tuning"], poor);
    ASSERT_EQ(fit("1", "again.json").status, 0);
    EXPECT_EQ(readText(at("again.json")), readText(at("fitted.json")));

    // Without --level the points' labels pick the frames: these are no file's levels.
    const Result bad = tool({"tuning", "fit", "--pairs", "cam/camera_pairs.json", "--ladder", "ladder.json",
                             "--max-steps", "1", "-o", "bad.json"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_NE(bad.err.find("point 1 is at level \"quiet\", but no pairs file has a noisy frame at that level"),
              std::string::npos)
        << bad.err;
    EXPECT_FALSE(fs::exists(at("bad.json")));
}

// The "free search:" line of a free fit: steps, the score it started from,
// the score it reached, and the parametric search's.
struct FreeLine {
    int steps = -1;
    double from = 0, to = 0, parametric = 0;
};

FreeLine freeLine(const std::string &out)
{
    FreeLine f;
    const size_t at = out.find("free search: ");
    if (at == std::string::npos ||
        sscanf(out.c_str() + at, "free search: %d steps from %lf dB to %lf dB (the parametric search: %lf dB)",
               &f.steps, &f.from, &f.to, &f.parametric) != 4) {
        ADD_FAILURE() << "no free search line in:\n" << out;
    }
    return f;
}

// The free search on pairs whose V noise is four times their U noise, fitted
// with both channels sharing every parameter: the free search, free to set
// each channel's thresholds and tables, gains over the parametric result it
// starts from; the tuning it writes is valid, its range tables are
// non-increasing and their entry 0 and the spatial centres are those of the
// start (so their product stays non-zero); the same fit with one worker
// writes the same tuning; and from a start that no family expresses (its own
// result), it starts from that start and keeps or improves its score.
TEST_F(FitTest, FreeSearchGainsOverTheFamiliesAndKeepsTablesValid)
{
    const int w = 96, h = 64;
    std::vector<std::string> pairArgs{"-W", "96", "-H", "64"};
    for (int i = 0; i < 2; ++i) {
        Bytes clean, noisy;
        makePair(w, h, 41 + i, &clean, &noisy);
        for (size_t k = static_cast<size_t>(w) * h; k < noisy.size(); ++k) {
            const double gain = k % 2 == 0 ? 2.0 : 0.5;  // NV21: V, then U
            noisy[k] = static_cast<uint8_t>(std::clamp(std::lround(clean[k] + gain * (noisy[k] - clean[k])), 0L, 255L));
        }
        const std::string n = "p" + std::to_string(i);
        writeBytes(at(n + ".clean.nv21"), clean);
        writeBytes(at(n + ".noisy.nv21"), noisy);
        pairArgs.insert(pairArgs.end(), {"-r", n + ".clean.nv21", "-n", n + ".noisy.nv21"});
    }
    const auto fit = [&](const std::vector<std::string> &more, const std::string &jobs, const std::string &out) {
        std::vector<std::string> args{"tuning", "fit", "--search", "free", "-o", out, "-j", jobs};
        args.insert(args.end(), pairArgs.begin(), pairArgs.end());
        args.insert(args.end(), more.begin(), more.end());
        return tool(args);
    };
    const Result r = fit({"--max-steps", "4", "--free-steps", "4", "--report", "free.png"}, "3", "free.json");
    ASSERT_EQ(r.status, 0) << r.err;
    const FreeLine f = freeLine(r.out);
    EXPECT_EQ(f.steps, 4) << r.out;
    EXPECT_EQ(f.from, f.parametric) << "it starts from the parametric result:\n" << r.out;
    EXPECT_GT(f.to, f.from + 0.1) << r.out;
    EXPECT_NEAR(meanRow(r.out)[2], f.to, 0.0006) << r.out;
    EXPECT_NE(r.err.find("free step 4"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("parametric search: tuning make arguments: --threshold"), std::string::npos) << r.out;
    ASSERT_EQ(tool({"tuning", "check", "free.json"}).status, 0);
    EXPECT_TRUE(fs::file_size(at("free.png")) > 1000);

    // The parametric result it started from: the same fit without the free search.
    const Result p = tool([&] {
        std::vector<std::string> args{"tuning", "fit", "--max-steps", "4", "-o", "parametric.json", "-j", "2"};
        args.insert(args.end(), pairArgs.begin(), pairArgs.end());
        return args;
    }());
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NEAR(meanRow(p.out)[2], f.parametric, 0.0006);
    const cnrdesk::Tuning start = cnrdesk::readTuning(at("parametric.json").string()),
                          free = cnrdesk::readTuning(at("free.json").string());
    bool changed = false;
    for (int c = 0; c < 2; ++c) {
        changed = changed || free.thr[c] != start.thr[c];
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE("channel " + std::to_string(c) + " layer " + std::to_string(k + 2));
            const std::vector<uint8_t> &range = free.range[c][k];
            EXPECT_TRUE(std::is_sorted(range.rbegin(), range.rend())) << "range weights never rise";
            EXPECT_EQ(range[0], start.range[c][k][0]);
            EXPECT_EQ(free.spatial[c][k][12], start.spatial[c][k][12]);
            for (int e = 0; e < 25; ++e) {  // one weight per distance from the centre
                const int dx = e % 5 - 2, dy = e / 5 - 2;
                EXPECT_EQ(free.spatial[c][k][e], free.spatial[c][k][5 * (dx + 2) + (dy + 2)]);
                EXPECT_EQ(free.spatial[c][k][e], free.spatial[c][k][5 * (2 - dy) + (dx + 2)]);
            }
            changed = changed || range != start.range[c][k] || free.spatial[c][k] != start.spatial[c][k];
        }
    }
    EXPECT_TRUE(changed);

    // One worker: the same tuning.
    ASSERT_EQ(fit({"--max-steps", "4", "--free-steps", "4"}, "1", "again.json").status, 0);
    EXPECT_EQ(readText(at("again.json")), readText(at("free.json")));

    // From its own result: the start, which the families only approximate.
    const Result more = fit({"--start", "free.json", "--max-steps", "0", "--free-steps", "2"}, "3", "more.json");
    ASSERT_EQ(more.status, 0) << more.err;
    EXPECT_NE(more.err.find("free search from the start"), std::string::npos) << more.err;
    const FreeLine g = freeLine(more.out);
    EXPECT_NEAR(g.from, f.to, 0.0006) << more.out;
    EXPECT_GE(g.to, g.from) << more.out;
    EXPECT_EQ(tool({"tuning", "check", "more.json"}).status, 0);

    // The same start without the free search: the families' best scores
    // below that start, so the fit writes the start as it is, never worse.
    const Result keep = tool([&] {
        std::vector<std::string> args{"tuning", "fit", "--start", "free.json", "--max-steps", "0", "-o", "kept.json",
                                      "-j", "2"};
        args.insert(args.end(), pairArgs.begin(), pairArgs.end());
        return args;
    }());
    ASSERT_EQ(keep.status, 0) << keep.err;
    EXPECT_NE(keep.out.find("is written as it is"), std::string::npos) << keep.out;
    EXPECT_NEAR(meanRow(keep.out)[2], f.to, 0.0006) << keep.out;
    EXPECT_EQ(readText(at("kept.json")), readText(at("free.json")));
}

// A per-channel fit on pairs whose channel 0 carries five times the noise of
// channel 1: the written tuning filters channel 0 the more strongly (over
// all layers, higher thresholds, wider spatial weights and range tables), and
// the same pairs with their two channels swapped fit to the same tuning with
// its channels swapped (the channels are denoised and scored each on its
// own): each channel is written with the tables fitted for it.
TEST_F(FitTest, PerChannelFitWritesEachChannelItsOwnTables)
{
    const int w = 96, h = 64;
    const size_t luma = static_cast<size_t>(w) * h;
    const auto fit = [&](bool swapped, const std::string &out) {
        std::vector<std::string> args{"tuning", "fit", "--per-channel", "--max-steps", "8", "-j", "3",
                                      "-W", "96", "-H", "64", "-o", out};
        for (int i = 0; i < 2; ++i) {
            Bytes clean, noisy;
            makePair(w, h, 41 + i, &clean, &noisy);
            for (size_t k = luma; k < noisy.size(); ++k) {
                const double gain = k % 2 == 0 ? 2.0 : 0.4;
                noisy[k] = static_cast<uint8_t>(std::clamp(std::lround(clean[k] + gain * (noisy[k] - clean[k])), 0L, 255L));
            }
            for (size_t k = luma; swapped && k < noisy.size(); k += 2) {
                std::swap(clean[k], clean[k + 1]);
                std::swap(noisy[k], noisy[k + 1]);
            }
            const std::string n = out + ".p" + std::to_string(i);
            writeBytes(at(n + ".clean.nv21"), clean);
            writeBytes(at(n + ".noisy.nv21"), noisy);
            args.insert(args.end(), {"-r", n + ".clean.nv21", "-n", n + ".noisy.nv21"});
        }
        const Result r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(readText(at(out)));
    };
    const auto total = [](const json &field) {
        long sum = 0;
        for (const json &value : field.flatten()) {
            sum += value.get<long>();
        }
        return sum;
    };
    // A range table's width: its entries that weigh at least half its first.
    const auto width = [](const json &tables) {
        int entries = 0;
        for (const json &table : tables) {
            for (const json &weight : table) {
                entries += 2 * weight.get<int>() >= table[0].get<int>();
            }
        }
        return entries;
    };
    const json fitted = fit(false, "fit.json"), swapped = fit(true, "swapped.json");
    EXPECT_GT(total(fitted["thr0"]), total(fitted["thr1"])) << fitted.dump();
    EXPECT_GT(total(fitted["spatial0"]), total(fitted["spatial1"])) << fitted.dump();
    EXPECT_GT(width(fitted["range0"]), width(fitted["range1"])) << fitted.dump();
    for (const char *field : {"thr", "spatial", "range"}) {
        EXPECT_EQ(swapped[field + std::string("0")], fitted[field + std::string("1")]) << field;
        EXPECT_EQ(swapped[field + std::string("1")], fitted[field + std::string("0")]) << field;
    }
}

// The range family: shape 2 is the Gaussian; a larger shape is flatter
// inside sigma and falls faster beyond it, a smaller one has heavier tails.
TEST(RangeFamily, ShapeBendsTheGaussian)
{
    const double sigma = 12;
    const std::vector<uint8_t> gauss = cnrdesk::rangeTable(sigma), two = cnrdesk::rangeTable(sigma, 2),
                               flat = cnrdesk::rangeTable(sigma, 4), heavy = cnrdesk::rangeTable(sigma, 1);
    EXPECT_EQ(two, gauss);
    EXPECT_EQ(flat[0], 255);
    EXPECT_EQ(heavy[0], 255);
    EXPECT_GT(flat[2], gauss[2]) << "|d| near 10: flatter top";
    EXPECT_LT(flat[6], gauss[6]) << "|d| near 26: faster fall";
    EXPECT_GT(heavy[8], gauss[8]) << "|d| near 34: heavier tail";
    EXPECT_LT(heavy[1], gauss[1]) << "peakier near 0";
    for (const auto *t : {&flat, &heavy}) {
        EXPECT_TRUE(std::is_sorted(t->rbegin(), t->rend())) << "weights fall with the difference";
    }
}

}  // namespace
