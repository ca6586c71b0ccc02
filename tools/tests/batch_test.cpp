// SPDX-License-Identifier: BSD-2-Clause
// End-to-end tests of `cnrtool denoise` on many inputs and many cores:
// worker processes give the bytes of one process (a tuning file's and
// --tuning auto's stream smoothing alike, from files and from standard
// input), files and folders go into --output-dir, what would collide is
// refused up front, --frames selects frames, a worker or the tool killed
// leaves no partial output, and progress counts every frame.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cnr_desk.h"
#include "support/tool_support.h"

using nlohmann::json;
using namespace cnrtooltest;   // fs, Bytes, Result, the file helpers

namespace {

const int kW = 128, kH = 96;
const size_t kFrame = static_cast<size_t>(kW) * kH * 3 / 2;

// NV21 frames: a luma ramp, chroma ramps, and white chroma noise of the
// given std per frame. Seeded, so reproducible.
Bytes noisyFrames(const std::vector<double> &sds, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Bytes out;
    for (size_t f = 0; f < sds.size(); ++f) {
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                out.push_back(static_cast<uint8_t>(40 + (x + y + 3 * f) % 160));
            }
        }
        for (int y = 0; y < kH / 2; ++y) {
            for (int x = 0; x < kW; ++x) {
                const double v = 100 + 40.0 * x / kW + 20.0 * y / kH + 2.0 * static_cast<double>(f % 3) + sds[f] * normal(rng);
                out.push_back(static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)));
            }
        }
    }
    return out;
}

// A stream whose noise steps up halfway, so that the auto tuner's smoothing
// tunes frames otherwise than their own estimates would.
Bytes steppedStream(size_t count, unsigned seed)
{
    std::vector<double> sds;
    for (size_t i = 0; i < count; ++i) {
        sds.push_back(i < count / 2 ? 3.0 + 0.4 * static_cast<double>(i % 3) : 9.0 - 0.5 * static_cast<double>(i % 2));
    }
    return noisyFrames(sds, seed);
}

// Frames first .. first + count - 1 of raw frames.
Bytes slice(const Bytes &frames, size_t first, size_t count)
{
    return Bytes(frames.begin() + static_cast<long>(first * kFrame),
                 frames.begin() + static_cast<long>((first + count) * kFrame));
}

void writePngFrame(const fs::path &path, const Bytes &nv21)
{
    cnrdesk::Frame frame;
    frame.width = kW;
    frame.height = kH;
    frame.luma.assign(nv21.begin(), nv21.begin() + kW * kH);
    frame.chroma.assign(nv21.begin() + kW * kH, nv21.end());
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    cnrdesk::writePng(file, path.string(), cnrdesk::rgbFromFrame(frame), kW, kH);
    fclose(file);
}

// A process's state letter from /proc ('Z': a zombie), or 0 when it is gone.
char stateOf(int pid, int *parent = nullptr)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (parent != nullptr) {
        *parent = ppid;
    }
    return state;
}

std::vector<int> childrenOf(int parent)
{
    std::vector<int> children;
    DIR *proc = opendir("/proc");
    for (dirent *e; proc != nullptr && (e = readdir(proc)) != nullptr;) {
        const int pid = atoi(e->d_name);
        int ppid = 0;
        if (pid > 0 && stateOf(pid, &ppid) != 0 && ppid == parent) {
            children.push_back(pid);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return children;
}

// Waits up to 10 s for `done`.
template <typename Done>
bool within10s(Done done)
{
    for (int i = 0; i < 1000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class BatchTest : public cnrtooltest::ScratchTest {
  protected:
    BatchTest() : ScratchTest("batch_test") {}

    void SetUp() override
    {
        ScratchTest::SetUp();
        fs::copy_file(fs::path(CNR_SOURCE_DIR) / "tunings" / "default.json", at("t.json"));
        // Two points far apart: every level between them has a tuning of its own.
        json ladder;
        for (const auto &[noise, name] : {std::pair<double, const char *>{1, "light"}, {12, "strong"}}) {
            const fs::path tuning = fs::path(CNR_SOURCE_DIR) / "tunings" / (std::string(name) + ".json");
            ladder["points"].push_back({{"noise", noise}, {"level", name}, {"tuning", json::parse(readText(tuning))}});
        }
        writeText(at("ladder.json"), ladder.dump());
    }

    // Runs cnrtool with `args`, and the size of raw frames.
    Result tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), CNRTOOL_PATH);
        args.insert(args.end(), {"-W", std::to_string(kW), "-H", std::to_string(kH)});
        return cnrtooltest::runProgram(args, dir, dir);
    }

    // The same, standard input through a pipe from `input`.
    Result piped(const std::string &input, const std::vector<std::string> &args)
    {
        std::string command = "cat '" + input + "' | '" + CNRTOOL_PATH + "'";
        for (const std::string &a : args) {
            command += " '" + a + "'";
        }
        command += " -W " + std::to_string(kW) + " -H " + std::to_string(kH);
        return cnrtooltest::runProgram({"/bin/sh", "-c", command}, dir, dir);
    }

    // Every path under the scratch directory with its contents.
    std::map<std::string, Bytes> snapshot() const
    {
        std::map<std::string, Bytes> files;
        for (const auto &entry : fs::recursive_directory_iterator(dir)) {
            files[fs::relative(entry.path(), dir).string()] = entry.is_regular_file() ? readBytes(entry.path()) : Bytes{};
        }
        return files;
    }

    bool temporaryFiles() const
    {
        for (const auto &entry : fs::recursive_directory_iterator(dir)) {
            if (entry.path().filename().string().find(".cnrtool-") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::vector<std::string> kAuto = {"-t", "auto", "--ladder", "ladder.json"};

// Worker processes write what one process writes, byte for byte: with a
// tuning file, and with --tuning auto on a stream whose noise changes (a
// frame's tuning depends on the frames before it), from a file and from a
// pipe into standard input; raw frames, and frames made PNGs by workers.
TEST_F(BatchTest, JobsGiveTheBytesOfOneJob)
{
    const Bytes stream = steppedStream(12, 3);
    writeBytes(at("in.nv21"), stream);
    const std::vector<std::string> singles = {"s0.nv21", "s1.nv21", "s2.nv21", "s3.nv21"};
    for (size_t i = 0; i < singles.size(); ++i) {
        writeBytes(at(singles[i]), slice(stream, 3 * i, 1));
    }
    const struct Case {
        const char *name;
        std::vector<std::string> args;  // OUT: the run's output prefix
        bool piped;
        std::vector<std::string> outputs;
    } cases[] = {
        {"tuning file", with({"-i", "in.nv21", "-o", "OUT.fixed.nv21"}, {"-t", "t.json"}), false, {"OUT.fixed.nv21"}},
        {"auto", with({"-i", "in.nv21", "-o", "OUT.auto.nv21"}, kAuto), false, {"OUT.auto.nv21"}},
        {"auto into NV12, each frame", with({"-i", "in.nv21", "-o", "OUT.each.nv12", "--each-frame"}, kAuto), false,
         {"OUT.each.nv12"}},
        {"auto from a pipe", with({"-i", "-", "-o", "OUT.pipe.nv21"}, kAuto), true, {"OUT.pipe.nv21"}},
        {"tuning file from a pipe to a pipe", {"-i", "-", "-o", "-", "-t", "t.json"}, true, {}},
        {"frames into PNGs", with(with({"-i"}, singles), with({"--output-dir", "OUT.png", "--output-format", "png"}, kAuto)),
         false, {"OUT.png/s0.png", "OUT.png/s1.png", "OUT.png/s2.png", "OUT.png/s3.png"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, Result> runs;
        for (const std::string jobs : {"1", "4"}) {
            std::vector<std::string> args = {"denoise", "-j", jobs};
            for (const std::string &a : c.args) {
                args.push_back(a.rfind("OUT", 0) == 0 ? jobs + a.substr(3) : a);
            }
            const Result r = c.piped ? piped("in.nv21", args) : tool(args);
            ASSERT_EQ(r.status, 0) << r.err;
            if (c.outputs.empty()) {
                writeBytes(at(jobs + ".stdout"), Bytes(r.out.begin(), r.out.end()));
            }
            runs[jobs] = r;
        }
        EXPECT_NE(runs["4"].err.find(", 4 worker processes"), std::string::npos) << runs["4"].err;
        EXPECT_EQ(runs["1"].err.find("worker processes"), std::string::npos) << runs["1"].err;
        const std::vector<std::string> outputs = c.outputs.empty() ? std::vector<std::string>{"OUT.stdout"} : c.outputs;
        for (const std::string &o : outputs) {
            const Bytes one = readBytes(at("1" + o.substr(3)));
            EXPECT_FALSE(one.empty()) << o;
            EXPECT_EQ(readBytes(at("4" + o.substr(3))), one) << o;
        }
    }
    // The output is the denoised stream, and the smoothing made a
    // difference: tuned each for its own estimate, the frames come out
    // otherwise.
    const Bytes smoothed = readBytes(at("1.auto.nv21"));
    ASSERT_EQ(smoothed.size(), stream.size());
    EXPECT_NE(smoothed, stream);
    const Result each = tool(with({"denoise", "-i", "in.nv21", "-o", "each.nv21", "-j", "1", "--each-frame"}, kAuto));
    ASSERT_EQ(each.status, 0) << each.err;
    EXPECT_NE(readBytes(at("each.nv21")), smoothed);
}

// Files and folders into --output-dir, made with its parents: a folder gives
// its .nv21, .nv12 and .png files (any case) by name, not those whose name
// starts with a dot, not other files, not its folders. Each output is named
// after its input and is what that input alone gives; --output-format
// changes the extension to the format's.
TEST_F(BatchTest, FilesAndFoldersIntoAnOutputFolder)
{
    fs::create_directories(at("shots/deeper"));
    writeBytes(at("shots/a.nv21"), steppedStream(4, 1));
    writeBytes(at("shots/b.NV12"), noisyFrames({6, 6}, 2));
    writePngFrame(at("shots/p.png"), noisyFrames({5}, 3));
    // Single frames under names that no directory order keeps sorted by chance.
    const std::vector<std::string> named = {"k4", "k0", "k9", "k2", "k7", "k1"};
    for (size_t i = 0; i < named.size(); ++i) {
        writeBytes(at("shots/" + named[i] + ".nv21"), noisyFrames({2.0 + static_cast<double>(i)}, 10 + i));
    }
    writeBytes(at("shots/.hidden.nv21"), noisyFrames({4}, 4));
    writeBytes(at("shots/deeper/d.nv21"), noisyFrames({4}, 5));
    writeText(at("shots/notes.txt"), "not a frame");
    writeBytes(at("extra.raw"), noisyFrames({3}, 6));

    Result r = tool(with({"denoise", "-i", "shots", "extra.raw", "--output-dir", "new/out", "-j", "3"}, kAuto));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("denoised 14 frames from 10 inputs into new/out"), std::string::npos) << r.err;
    std::vector<std::string> made;
    for (const auto &e : fs::directory_iterator(at("new/out"))) {
        made.push_back(e.path().filename().string());
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"a.nv21", "b.NV12", "extra.raw", "k0.nv21", "k1.nv21", "k2.nv21",
                                              "k4.nv21", "k7.nv21", "k9.nv21", "p.png"}));
    for (const std::string &name : made) {
        SCOPED_TRACE(name);
        const std::string input = name == "extra.raw" ? name : "shots/" + name;
        const Result alone = tool(with({"denoise", "-i", input, "-o", "alone" + fs::path(name).extension().string(),
                                        "-j", "1"}, kAuto));
        ASSERT_EQ(alone.status, 0) << alone.err;
        EXPECT_EQ(readBytes(at("new/out/" + name)), readBytes(at("alone" + fs::path(name).extension().string())));
    }

    // The inputs go by name: the tuner's lines come in that order.
    r = tool(with({"denoise", "-i", "shots", "--output-dir", "ordered", "-j", "1", "-v"}, kAuto));
    ASSERT_EQ(r.status, 0) << r.err;
    size_t previous = 0;
    for (const char *name : {"a.nv21", "b.NV12", "k0", "k1", "k2", "k4", "k7", "k9", "p.png"}) {
        const size_t line = r.err.find("shots/" + std::string(name));
        EXPECT_NE(line, std::string::npos) << name;
        EXPECT_GT(line, previous) << name << " in " << r.err;
        previous = line;
    }

    // Another format: the extension is the format's, unless it names it already.
    r = tool({"denoise", "-i", "shots", "--output-dir", "nv12", "--output-format", "nv12", "-t", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(at("nv12/a.nv12")));
    EXPECT_TRUE(fs::exists(at("nv12/b.NV12")));
    EXPECT_EQ(fs::file_size(at("nv12/p.nv12")), kFrame);
    const Result alone = tool({"denoise", "-i", "shots/a.nv21", "-o", "alone.nv12", "-t", "t.json"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(readBytes(at("nv12/a.nv12")), readBytes(at("alone.nv12")));
}

// What cannot be done whole is refused before anything is written: two
// inputs of one output name, an output that is an input, a folder, two
// inputs or standard input where one output takes one input, a bad PNG
// among many; exit status 2, one line, the directory as it was (no output
// folder made).
TEST_F(BatchTest, RefusedUpFrontWithNothingWritten)
{
    fs::create_directories(at("one"));
    fs::create_directories(at("two"));
    fs::create_directories(at("empty"));
    writeBytes(at("one/x.nv21"), noisyFrames({4}, 1));
    writeBytes(at("two/x.nv21"), noisyFrames({4}, 2));
    writeBytes(at("y.nv21"), noisyFrames({4, 4}, 3));
    writePngFrame(at("y.png"), noisyFrames({4}, 4));
    writeText(at("garbage.png"), "not a PNG");
    fs::copy_file(fs::path(CNR_SOURCE_DIR) / "samples" / "dandelions_1280x720.noisy.png", at("big.png"));
    const struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {"one name twice", {"-i", "one/x.nv21", "two/x.nv21", "--output-dir", "out"},
         "out/x.nv21: one/x.nv21 and two/x.nv21 would both be written to it"},
        {"one name in two formats", {"-i", "y.nv21", "y.png", "--output-dir", "out", "--output-format", "nv21"},
         "out/y.nv21: y.nv21 and y.png would both be written to it"},
        {"a folder into itself", {"-i", "one", "--output-dir", "one"}, "one/x.nv21: the output is the input file"},
        {"two inputs, one output", {"-i", "y.nv21", "y.png", "-o", "o.nv21"},
         "--output takes one input; give --output-dir DIR for 2 inputs"},
        {"a folder, one output", {"-i", "one", "-o", "o.nv21"}, "one: is a directory"},
        {"standard input into a folder", {"-i", "-", "--output-dir", "out"}, "standard input goes to --output"},
        {"both outputs", {"-i", "y.nv21", "-o", "o.nv21", "--output-dir", "out"}, "not both"},
        {"no output", {"-i", "y.nv21"}, "give --output OUT for one input, or --output-dir DIR"},
        {"the folder is a file", {"-i", "y.png", "--output-dir", "y.nv21"}, "y.nv21: --output-dir is not a folder"},
        {"an empty folder", {"-i", "empty", "--output-dir", "out"}, "empty: no frame files"},
        {"a PNG of another size", {"-i", "one", "big.png", "--output-dir", "out"},
         "big.png: the image is 1280x720, not the 128x96 given"},
        {"not a PNG", {"-i", "y.png", "garbage.png", "--output-dir", "out"}, "garbage.png: not a PNG or JPEG image"},
        {"frames into one PNG", {"-i", "y.nv21", "--output-dir", "out", "--output-format", "png"},
         "y.nv21 holds 2 frames; an image output holds one"},
        {"no jobs", {"-i", "y.nv21", "-o", "o.nv21", "-j", "0"}, "--jobs"},
    };
    const auto before = snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = tool(with(with({"denoise"}, c.args), {"-t", "t.json"}));
        EXPECT_EQ(r.status, 2) << r.err;
        const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_EQ(last.rfind("cnrtool: ", 0), 0u) << r.err;
        EXPECT_NE(last.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(snapshot() == before) << "the directory changed";
    }
}

// --frames A:B takes frames A .. B - 1 of each input, from a file (by a
// seek) and from a stream alike, with any number of jobs: a tuning file's
// frames are those frames of the whole output; with --tuning auto the
// stream smoothing starts at A, so the frames are those of a file that
// holds them alone. A range outside the input, or not a range, is refused
// with nothing written.
TEST_F(BatchTest, FramesSelectARange)
{
    const Bytes stream = steppedStream(6, 7);
    writeBytes(at("in.nv21"), stream);
    ASSERT_EQ(tool({"denoise", "-i", "in.nv21", "-o", "fixed.nv21", "-t", "t.json", "-j", "1"}).status, 0);
    ASSERT_EQ(tool(with({"denoise", "-i", "in.nv21", "-o", "auto.nv21", "-j", "1"}, kAuto)).status, 0);
    const Bytes fixed = readBytes(at("fixed.nv21")), smoothed = readBytes(at("auto.nv21"));
    const struct Range {
        const char *text;
        size_t first, count;
    } ranges[] = {{"0:6", 0, 6}, {"2:5", 2, 3}, {"3:", 3, 3}, {":2", 0, 2}, {"5:6", 5, 1}, {":", 0, 6}};
    for (const Range &range : ranges) {
        SCOPED_TRACE(range.text);
        Result r = tool({"denoise", "-i", "in.nv21", "-o", "r.nv21", "-t", "t.json", "-j", "3", "--frames", range.text});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readBytes(at("r.nv21")), slice(fixed, range.first, range.count));

        writeBytes(at("alone.nv21"), slice(stream, range.first, range.count));
        ASSERT_EQ(tool(with({"denoise", "-i", "alone.nv21", "-o", "alone.out.nv21", "-j", "1"}, kAuto)).status, 0);
        const Bytes alone = readBytes(at("alone.out.nv21"));
        r = tool(with({"denoise", "-i", "in.nv21", "-o", "a.nv21", "-j", "3", "--frames", range.text}, kAuto));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readBytes(at("a.nv21")), alone);
        r = piped("in.nv21", with({"denoise", "-i", "-", "-o", "s.nv21", "-j", "2", "--frames", range.text}, kAuto));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readBytes(at("s.nv21")), alone);
    }
    // Started where the noise steps up, the smoothing has no history: not
    // the frames of the whole run.
    writeBytes(at("alone.nv21"), slice(stream, 3, 3));
    ASSERT_EQ(tool(with({"denoise", "-i", "alone.nv21", "-o", "late.nv21", "-j", "1"}, kAuto)).status, 0);
    EXPECT_NE(readBytes(at("late.nv21")), slice(smoothed, 3, 3));

    const struct Refused {
        const char *text;
        bool piped;
        const char *message;
    } refused[] = {
        {"6:", false, "--frames 6:: in.nv21 holds 6 frames (0 to 5)"},
        {"0:7", false, "--frames 0:7: in.nv21 holds 6 frames (0 to 5)"},
        {"2:9", true, "--frames 2:9: standard input holds 6 frames"},
        {"8:", true, "--frames 8:: standard input holds 6 frames"},
        {"3:3", false, "--frames 3:3: the range takes no frame"},
        {"x:2", false, "--frames x:2: 'x' is not a frame number"},
        {"-1:2", false, "--frames -1:2: '-1' is not a frame number"},
        {"2", false, "--frames 2: give A:B"},
        {"1:2:3", false, "--frames 1:2:3: give A:B"},
    };
    fs::remove(at("r.nv21"));
    const auto before = snapshot();
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> args = {"denoise", "-i", c.piped ? "-" : "in.nv21", "-o", "r.nv21", "-t",
                                               "t.json", "-j", "2", "--frames", c.text};
        const Result r = c.piped ? piped("in.nv21", args) : tool(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("cnrtool: " + std::string(c.message)), std::string::npos) << r.err;
        EXPECT_TRUE(snapshot() == before) << "the directory changed";
    }
}

// A worker killed while the tool runs fails the run (exit status 1, the
// worker named) with no output, not even a partial one; the tool killed by
// SIGTERM or SIGINT leaves none either, and takes its workers with it. The
// frames come through a FIFO that the test holds open, so that the run
// cannot end before the kill.
TEST_F(BatchTest, KilledWorkerOrToolLeavesNoOutput)
{
    const Bytes stream = noisyFrames({4, 4, 4, 4, 4, 4}, 8);
    const struct Case {
        const char *name;
        bool worker;
        int signal;
    } cases[] = {{"worker, SIGKILL", true, SIGKILL}, {"tool, SIGTERM", false, SIGTERM}, {"tool, SIGINT", false, SIGINT}};
    signal(SIGPIPE, SIG_IGN);  // the FIFO's reader may be gone when the test writes
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkfifo(at("feed").c_str(), 0600), 0);
        Started run = startProgram({CNRTOOL_PATH, "denoise", "-i", "feed", "-o", "out.nv21", "-t", "t.json", "-j", "2",
                                    "-W", std::to_string(kW), "-H", std::to_string(kH)},
                                   dir);
        std::vector<int> workers;
        EXPECT_TRUE(within10s([&] { return (workers = childrenOf(run.pid)).size() == 2; }));
        const int feed = open(at("feed").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        EXPECT_EQ(write(feed, stream.data(), 2 * kFrame), static_cast<ssize_t>(2 * kFrame));
        EXPECT_TRUE(within10s([&] { return temporaryFiles(); })) << "the output is in progress";
        kill(c.worker ? workers.at(0) : run.pid, c.signal);
        if (c.worker) {
            EXPECT_TRUE(within10s([&] { return stateOf(workers[0]) != 'S' && stateOf(workers[0]) != 'R'; }));
        }
        (void)!write(feed, stream.data() + 2 * kFrame, 4 * kFrame);
        close(feed);
        if (c.worker) {
            EXPECT_TRUE(waitForLine(run, "cnrtool: worker process " + std::to_string(workers[0]) +
                                             " was killed by signal 9"))
                << run.errText;
        }
        EXPECT_EQ(finish(run, 0), c.worker ? 1 : 128 + c.signal) << run.errText;
        EXPECT_FALSE(fs::exists(at("out.nv21")));
        EXPECT_FALSE(temporaryFiles());
        for (int w : workers) {
            EXPECT_TRUE(within10s([&] { const char s = stateOf(w); return s == 0 || s == 'Z'; })) << "worker " << w;
        }
        fs::remove(at("feed"));
    }
    signal(SIGPIPE, SIG_DFL);
}

// Runs cnrtool with standard error on a terminal; what it wrote there.
std::string onTerminal(const fs::path &cwd, const std::vector<std::string> &args)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return "";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(master);
        const int null = open("/dev/null", O_RDWR);
        if (chdir(cwd.c_str()) != 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(slave, 2) < 0) {
            _exit(127);
        }
        std::vector<char *> argv{const_cast<char *>(CNRTOOL_PATH)};
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return text;
}

// On a terminal, progress counts every frame against the total, across the
// inputs (for compare, every test's frames; for a fit, the frames a batch of
// trial tunings denoises), with the time left while it runs; one frame shows
// none.
TEST_F(BatchTest, ProgressCountsEveryFrameAgainstTheTotal)
{
    writeBytes(at("a.nv21"), noisyFrames({4, 4, 4}, 1));
    writeBytes(at("b.nv21"), noisyFrames({5, 5}, 2));
    writePngFrame(at("p.png"), noisyFrames({6}, 3));
    writeBytes(at("clean.nv21"), noisyFrames({0}, 4));
    writeBytes(at("noisy.nv21"), noisyFrames({6}, 4));
    writeBytes(at("noisier.nv21"), noisyFrames({9}, 4));
    const std::string w = std::to_string(kW), h = std::to_string(kH);
    const struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *first, *last;
    } cases[] = {
        {"denoise, many inputs", {"denoise", "-i", "a.nv21", "b.nv21", "p.png", "--output-dir", "out", "-t", "t.json",
                                  "-j", "2", "-W", w, "-H", h},
         "cnrtool: denoise 1/6 frames (16%), ", "cnrtool: denoise 6/6 frames (100%)"},
        {"denoise, one job", {"denoise", "-i", "a.nv21", "-o", "o.nv21", "-t", "t.json", "-j", "1", "-W", w, "-H", h},
         "cnrtool: denoise 1/3 frames (33%), ", "cnrtool: denoise 3/3 frames (100%)"},
        {"compare", {"compare", "-r", "a.nv21", "-i", "a.nv21", "-i", "out/a.nv21", "-W", w, "-H", h},
         "cnrtool: compare 1/6 frames (16%), ", "cnrtool: compare 6/6 frames (100%)"},
        {"tuning fit, the start scored on two pairs",
         {"tuning", "fit", "-r", "clean.nv21", "-n", "noisy.nv21", "-r", "clean.nv21", "-n", "noisier.nv21", "-W", w, "-H", h,
          "--start", "t.json", "--max-steps", "0", "-o", "/dev/null", "-j", "2"},
         "tuning fit: scoring 1/2 frames (50%), ", "tuning fit: scoring 2/2 frames (100%)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = onTerminal(dir, c.args);
        EXPECT_NE(text.find(c.first), std::string::npos) << text;
        EXPECT_NE(text.find(" left\033[K"), std::string::npos) << text;
        EXPECT_NE(text.find(c.last), std::string::npos) << text;
    }
    const std::string one = onTerminal(dir, {"denoise", "-i", "p.png", "-o", "p.out.png", "-t", "t.json"});
    EXPECT_EQ(one.find("frames ("), std::string::npos) << one;
}

}  // namespace
