// SPDX-License-Identifier: BSD-2-Clause
// The options the commands share, run through the built cnrtool: tunings by
// file or shipped name (-t), the shipped tunings' list, the frame size as
// -s WxH, and the letters that mean one thing in every command (the old long
// names still taken, a moved letter refused rather than taken in its old
// meaning).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tool_support.h"

using namespace cnrtooltest;  // fs, Bytes, Result, the file helpers

namespace {

constexpr int kWidth = 72, kHeight = 64;  // not square: a width and height swapped give other frames

const std::string kTunings = std::string(CNR_SOURCE_DIR) + "/tunings";

std::string shipped(const std::string &name)
{
    return kTunings + "/" + name + ".json";
}

// The shipped tunings' names: the tunings folder's .json files but the ladder.
std::vector<std::string> shippedNames()
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(kTunings)) {
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() == ".json" && file != "ladder.json") {
            names.push_back(entry.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Frames with a luma ramp and noisy chroma blocks: something for the
// denoiser to change, and a noise estimate that depends on the frame size.
Bytes makeFrames(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    Bytes frames;
    for (int f = 0; f < count; ++f) {
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                frames.push_back(static_cast<uint8_t>((x * 3 + y * 2 + f * 7) & 255));
            }
        }
        for (int y = 0; y < kHeight / 2; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const double v = 128 + (x / 8) * 4 - (y / 4) * 3 + noise(rng);
                frames.push_back(static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)));
            }
        }
    }
    return frames;
}

class OptionsTest : public ScratchTest {
  protected:
    OptionsTest() : ScratchTest("options_test") {}

    void SetUp() override
    {
        ScratchTest::SetUp();
        writeBytes(at("in.nv21"), makeFrames(2, 1));
        writeBytes(at("other.nv21"), makeFrames(2, 2));
        writeBytes(at("clean.nv21"), makeFrames(1, 3));
        writeBytes(at("noisy.nv21"), makeFrames(1, 4));
        // A file in the working folder with a shipped tuning's name, holding
        // another tuning: a file that exists is taken before a name.
        fs::copy_file(shipped("strong"), at("light"));
        // And one named auto: where auto is taken, it is the ladder's choice
        // all the same; where it is not, the file.
        fs::copy_file(shipped("strong"), at("auto"));
    }

    // cnrtool with `args` in the scratch folder; standard output to `out`.
    Result tool(const std::vector<std::string> &args, const std::string &out)
    {
        std::vector<std::string> argv{CNRTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, dir, dir, "", out);
    }

    // The scratch folder's files and their contents.
    std::map<std::string, Bytes> snapshot() const
    {
        std::map<std::string, Bytes> files;
        for (const auto &entry : fs::directory_iterator(dir)) {
            files[entry.path().filename().string()] = readBytes(entry.path());
        }
        return files;
    }
};

// A command line ("OUT" is its output file), what it gives (exit status, a
// part of its message, a part of its standard output), and for those that
// succeed a command line written the long-standing way that must give the
// same output file and standard output.
struct Row {
    const char *what;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error ("": anything)
    std::string out;  // a part of standard output ("": anything)
    std::vector<std::string> same;  // the command line it equals (empty: none)
};

std::string shippedList()
{
    std::string list;
    for (const std::string &name : shippedNames()) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return "(" + list + ")";
}

TEST_F(OptionsTest, CommandLinesAndWhatTheyGive)
{
    const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
    const std::string size = w + "x" + h;
    const std::vector<std::string> denoise{"denoise", "-i", "in.nv21", "-o", "OUT", "-j", "1"};
    const auto with = [](std::vector<std::string> base, const std::vector<std::string> &more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const std::vector<std::string> fitPair{"tuning", "fit", "-r", "clean.nv21", "-n", "noisy.nv21", "-o", "OUT",
                                           "--max-steps", "0", "-j", "1"};
    const std::string unknown = "no such file, and not 'auto' nor a shipped tuning " + shippedList();
    const std::string unknownNoAuto = "no such file, and not a shipped tuning " + shippedList();
    const std::string notASize = ": not a frame size: give WIDTHxHEIGHT in pixels, e.g. 1920x1080";

    const Row rows[] = {
        // -t: a file, a shipped name, auto, or refused with the names.
        {"-t by name", with(denoise, {"-s", size, "-t", "default"}), 0, "", "",
         with(denoise, {"-W", w, "-H", h, "-t", shipped("default")})},
        {"-t by another name", with(denoise, {"-s", size, "-t", "strong"}), 0, "", "",
         with(denoise, {"-W", w, "-H", h, "-t", shipped("strong")})},
        {"-t: a file of a shipped name wins", with(denoise, {"-s", size, "-t", "light"}), 0, "", "",
         with(denoise, {"-W", w, "-H", h, "-t", shipped("strong")})},
        {"-t by path", with(denoise, {"-s", size, "-t", "./light"}), 0, "", "",
         with(denoise, {"-W", w, "-H", h, "-t", shipped("strong")})},
        {"--tuning by name", with(denoise, {"-s", size, "--tuning", "light"}), 0, "", "",
         with(denoise, {"-W", w, "-H", h, "-t", shipped("strong")})},
        {"-t auto, a file named auto beside", with(denoise, {"-s", size, "-t", "auto", "-v"}), 0,
         "cnrtool: tuning ladder ", "", with(denoise, {"-W", w, "-H", h, "-t", "auto", "--ladder", kTunings + "/ladder.json"})},
        {"-t unknown name", with(denoise, {"-s", size, "-t", "stronk"}), 2, "cnrtool: tuning 'stronk': " + unknown, "", {}},
        {"-t missing .json: a path", with(denoise, {"-s", size, "-t", "default.json"}), 2,
         "cnrtool: default.json: cannot read the tuning", "", {}},
        {"-t missing path", with(denoise, {"-s", size, "-t", "tunings/default"}), 2,
         "cnrtool: tunings/default: cannot read the tuning", "", {}},
        {"tuning check by name", {"tuning", "check", "strong"}, 0, "", shipped("strong") + ": a valid tuning",
         {"tuning", "check", shipped("strong")}},
        {"tuning check -t", {"tuning", "check", "-t", "light"}, 0, "", "light: a valid tuning", {}},
        {"tuning check auto: the file", {"tuning", "check", "auto"}, 0, "", "auto: a valid tuning", {}},
        {"tuning fit -t by name", with(fitPair, {"-s", size, "-t", "default"}), 0, "", "",
         with(fitPair, {"-W", w, "-H", h, "--start", shipped("default")})},
        {"tuning fit -t unknown", with(fitPair, {"-s", size, "-t", "stronk"}), 2,
         "cnrtool: tuning 'stronk': " + unknownNoAuto, "", {}},
        {"tuning fit -t auto: the file", with(fitPair, {"-s", size, "-t", "auto"}), 0, "", "",
         with(fitPair, {"-W", w, "-H", h, "--start", shipped("strong")})},

        // tuning list: each shipped tuning and the ladder.
        {"tuning list", {"tuning", "list"}, 0, "", " " + shipped("strong") + "\n", {}},
        {"tuning list, the ladder", {"tuning", "list"}, 0, "", "ladder (--tuning auto): " + kTunings + "/ladder.json\n",
         {}},

        // -s WxH as -W W -H H, wherever a raw frame size is taken.
        {"denoise -s", with(denoise, {"-s", size, "-t", shipped("default")}), 0, "", "",
         with(denoise, {"-W", w, "-H", h, "-t", shipped("default")})},
        {"denoise --size", with(denoise, {"--size", size, "-t", shipped("default")}), 0, "", "",
         with(denoise, {"-W", w, "-H", h, "-t", shipped("default")})},
        {"-s agreeing with -W and -H", with(denoise, {"-s", size, "-W", w, "-H", h, "-t", shipped("default")}), 0, "",
         "", with(denoise, {"-W", w, "-H", h, "-t", shipped("default")})},
        {"convert -s", {"convert", "-i", "in.nv21", "-o", "OUT", "-s", size, "--output-format", "nv12"}, 0, "", "",
         {"convert", "-i", "in.nv21", "-o", "OUT", "-W", w, "-H", h, "--output-format", "nv12"}},
        {"estimate -s", {"estimate", "-i", "in.nv21", "-s", size}, 0, "", "in.nv21: mean noise",
         {"estimate", "-i", "in.nv21", "-W", w, "-H", h}},
        {"average -s", {"average", "-i", "in.nv21", "-i", "other.nv21", "-o", "OUT", "-s", size}, 0, "", "",
         {"average", "-i", "in.nv21", "-i", "other.nv21", "-o", "OUT", "-W", w, "-H", h}},
        {"compare -s", {"compare", "-r", "in.nv21", "-i", "other.nv21", "-s", size}, 0, "", "PSNR dB",
         {"compare", "-r", "in.nv21", "-i", "other.nv21", "-W", w, "-H", h}},
        {"-s disagreeing with -W", with(denoise, {"-s", size, "-W", "64", "-t", "default"}), 2,
         "cnrtool: -s " + size + " and -W 64 disagree: give the size once", "", {}},
        {"-s disagreeing with -H", {"compare", "-r", "in.nv21", "-i", "other.nv21", "-H", "72", "-s", size}, 2,
         "cnrtool: -s " + size + " and -H 72 disagree: give the size once", "", {}},
        {"-s width alone", {"estimate", "-i", "in.nv21", "-s", "1920"}, 2, "cnrtool: -s 1920" + notASize, "", {}},
        {"-s height alone", {"estimate", "-i", "in.nv21", "-s", "x1080"}, 2, "cnrtool: -s x1080" + notASize, "", {}},
        {"-s width empty", {"average", "-i", "in.nv21", "-o", "OUT", "-s", "72x"}, 2, "cnrtool: -s 72x" + notASize, "",
         {}},
        {"-s three numbers", with(denoise, {"-s", "1920x1080x3", "-t", "default"}), 2,
         "cnrtool: -s 1920x1080x3" + notASize, "", {}},
        {"-s other separator", {"convert", "-i", "in.nv21", "-o", "OUT", "-s", "72*64"}, 2,
         "cnrtool: -s 72*64" + notASize, "", {}},
        {"-s zero", {"compare", "-r", "in.nv21", "-i", "other.nv21", "-s", "0x2"}, 2,
         "cnrtool: -s 0x2: width and height must be positive", "", {}},
        {"tuning fit -s malformed", with(fitPair, {"-s", "72,64"}), 2, "cnrtool: -s 72,64" + notASize, "", {}},

        // compare's frames to measure: -i now, --test as before; -t refused.
        {"compare --test", {"compare", "-r", "in.nv21", "--test", "other.nv21", "--test", "in.nv21", "-s", size}, 0, "",
         "other.nv21", {"compare", "-r", "in.nv21", "-i", "other.nv21", "-i", "in.nv21", "-s", size}},
        {"compare -t", {"compare", "-r", "in.nv21", "-t", "other.nv21", "-s", size, "-m", "OUT"}, 2,
         "cnrtool: compare: -t names a tuning, which compare does not take: give the frames to measure with -i or "
         "--test",
         "", {}},
        {"compare -t beside -i", {"compare", "-r", "in.nv21", "-i", "other.nv21", "-t", "in.nv21", "-s", size}, 2,
         "cnrtool: compare: -t names a tuning", "", {}},
        {"compare -t without a value", {"compare", "-r", "in.nv21", "-i", "other.nv21", "-s", size, "-t"}, 2,
         "cnrtool: compare: -t names a tuning", "", {}},
    };

    int index = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ++index;
        const auto run = [&](const std::vector<std::string> &args, const std::string &name) {
            std::vector<std::string> filled = args;
            std::replace(filled.begin(), filled.end(), std::string("OUT"), name);
            return tool(filled, name + ".stdout");
        };
        const std::string out = "row" + std::to_string(index);
        const std::map<std::string, Bytes> before = snapshot();
        const Result r = run(row.args, out);
        const std::string printed = readText(at(out + ".stdout"));
        fs::remove(at(out + ".stdout"));
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        EXPECT_NE(printed.find(row.out), std::string::npos) << printed;
        if (row.status != 0) {
            // One line, and nothing written.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(snapshot(), before);
        }
        if (!row.same.empty()) {
            // The twin writes the same name (outputs are named in messages).
            const bool wrote = fs::exists(at(out));
            if (wrote) {
                fs::rename(at(out), at(out + ".first"));
            }
            const Result t = run(row.same, out);
            EXPECT_EQ(t.status, 0) << t.err;
            EXPECT_EQ(readText(at(out + ".stdout")), printed);
            EXPECT_EQ(fs::exists(at(out)), wrote);
            if (wrote && fs::exists(at(out))) {
                EXPECT_TRUE(readBytes(at(out)) == readBytes(at(out + ".first"))) << "the outputs differ";
            }
        }
    }
}

TEST_F(OptionsTest, TuningListGivesEveryShippedTuningAndTheLadder)
{
    std::vector<std::string> names;
    for (const std::string &name : shippedNames()) {
        names.push_back(name);
    }
    ASSERT_GE(names.size(), 3u);

    // The table: a heading, a line per tuning (name, then its file), the ladder.
    Result r = tool({"tuning", "list"}, "list.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream text(readText(at("list.txt")));
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line, "shipped tunings in " + kTunings + " (--tuning NAME):");
    std::vector<std::string> listed;
    while (std::getline(text, line) && line.rfind("  ", 0) == 0) {
        std::istringstream fields(line);
        std::string name, path;
        fields >> name >> path;
        EXPECT_EQ(path, shipped(name)) << line;
        listed.push_back(name);
    }
    EXPECT_EQ(listed, names);
    EXPECT_EQ(line, "ladder (--tuning auto): " + kTunings + "/ladder.json");
    EXPECT_FALSE(std::getline(text, line)) << line;

    r = tool({"tuning", "list", "--json"}, "list.json");
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(readText(at("list.json")));
    EXPECT_EQ(doc["folder"], kTunings);
    EXPECT_EQ(doc["ladder"], kTunings + "/ladder.json");
    ASSERT_EQ(doc["tunings"].size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(doc["tunings"][i]["name"], names[i]);
        EXPECT_EQ(doc["tunings"][i]["path"], shipped(names[i]));
    }
}

// Every short letter of every command (as its --help shows it) means one
// thing: the long names it may stand for, one meaning each.
TEST_F(OptionsTest, EachLetterMeansOneThingInEveryCommand)
{
    const std::map<char, std::set<std::string>> meaning = {
        {'h', {"--help"}},      {'i', {"--input"}},  {'o', {"--output"}},  {'r', {"--reference"}},
        {'n', {"--noisy"}},     {'W', {"--width"}},  {'H', {"--height"}},  {'s', {"--size"}},
        {'f', {"--format"}},    {'t', {"--tuning", "--start"}},            {'j', {"--jobs"}},
        {'m', {"--montage"}},   {'v', {"--verbose"}},
    };
    const std::regex option(R"(^\s+-(\w),(--[\w-]+))");
    const std::regex subcommand(R"(^  ([a-z]+)\s)");
    std::vector<std::vector<std::string>> commands{{}};
    std::set<std::string> seen;
    for (size_t c = 0; c < commands.size(); ++c) {
        std::vector<std::string> args = commands[c];
        args.push_back("--help");
        const Result r = tool(args, "help.txt");
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream help(readText(at("help.txt")));
        std::string line;
        bool inSubcommands = false;
        while (std::getline(help, line)) {
            std::smatch m;
            if (line == "Subcommands:") {
                inSubcommands = true;
            } else if (inSubcommands && std::regex_search(line, m, subcommand)) {
                std::vector<std::string> sub = commands[c];
                sub.push_back(m[1]);
                commands.push_back(sub);
            } else if (std::regex_search(line, m, option)) {
                const char letter = m[1].str()[0];
                std::string command;
                for (const std::string &word : commands[c]) {
                    command += word + " ";
                }
                seen.insert(command);
                const auto known = meaning.find(letter);
                EXPECT_TRUE(known != meaning.end() && known->second.count(m[2]) == 1)
                    << command << ": -" << letter << " is " << m[2];
            } else if (line.empty()) {
                inSubcommands = false;
            }
        }
    }
    // The commands found: those of the tool and of `tuning`.
    for (const char *command : {"denoise ", "convert ", "estimate ", "average ", "compare ", "tuning make ",
                                "tuning fit ", "tuning check ", "tuning list "}) {
        EXPECT_EQ(seen.count(command), 1u) << command;
    }
}

}  // namespace
