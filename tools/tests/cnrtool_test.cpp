// End-to-end tests of cnrtool: the built program runs on small frames in a
// scratch directory, and its files, messages and exit statuses are checked.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame.h"
#include "tuning_file.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace {

struct Result {
    int status = -1;
    std::string err;   // standard error
};

std::string readText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes readBytes(const fs::path &path)
{
    const std::string text = readText(path);
    return Bytes(text.begin(), text.end());
}

void writeBytes(const fs::path &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const fs::path &path, const std::string &text)
{
    writeBytes(path, Bytes(text.begin(), text.end()));
}

// A scratch directory, removed with its contents at the end of the test.
class CnrtoolTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "cnrtool_test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path at(const std::string &name) const { return dir / name; }

    // Runs cnrtool with `args`, standard input and output from and to the
    // named files of the scratch directory ("": /dev/null).
    Result tool(const std::vector<std::string> &args, const std::string &in = "", const std::string &out = "")
    {
        std::vector<std::string> argv{CNRTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv, in, out);
    }

    // Runs a shell command line in the scratch directory.
    Result shell(const std::string &command) { return spawn({"/bin/sh", "-c", command}, "", ""); }

    Result spawn(const std::vector<std::string> &argv, const std::string &in, const std::string &out)
    {
        const fs::path errPath = dir / ".stderr";
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            if (freopen(in.empty() ? "/dev/null" : in.c_str(), "rb", stdin) == nullptr ||
                freopen(out.empty() ? "/dev/null" : out.c_str(), "wb", stdout) == nullptr ||
                freopen(errPath.c_str(), "wb", stderr) == nullptr) {
                _exit(127);
            }
            std::vector<char *> args;
            for (const std::string &a : argv) {
                args.push_back(const_cast<char *>(a.c_str()));
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Result r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.err = readText(errPath);
        fs::remove(errPath);
        return r;
    }

    // Every file of the scratch directory with its contents.
    std::map<std::string, Bytes> snapshot() const
    {
        std::map<std::string, Bytes> files;
        for (const auto &entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                files[fs::relative(entry.path(), dir).string()] = readBytes(entry.path());
            } else {
                files[fs::relative(entry.path(), dir).string()] = Bytes{};
            }
        }
        return files;
    }

    fs::path dir;
};

// Frames with smooth chroma, blotchy and fine noise on it, and a luma ramp:
// something for the denoiser to change. Seeded, so reproducible.
Bytes makeFrames(int width, int height, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    Bytes frames;
    for (int f = 0; f < count; ++f) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                frames.push_back(static_cast<uint8_t>((x * 3 + y * 2 + f * 7) & 255));
            }
        }
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width; ++x) {
                const double base = 128 + 40 * std::sin((x + f * 5) / 9.0) * std::cos(y / 7.0);
                const double blotch = 8 * std::sin(x / 3.0 + f) * std::sin(y / 2.0);
                frames.push_back(static_cast<uint8_t>(std::clamp(base + blotch + noise(rng), 0.0, 255.0)));
            }
        }
    }
    return frames;
}

Bytes makeRgb(int width, int height, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-20, 20);
    Bytes rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            rgb.push_back(static_cast<uint8_t>(std::clamp(60 + 3 * x + noise(rng), 0, 255)));
            rgb.push_back(static_cast<uint8_t>(std::clamp(200 - 2 * y + noise(rng), 0, 255)));
            rgb.push_back(static_cast<uint8_t>(std::clamp(100 + x + y + noise(rng), 0, 255)));
        }
    }
    return rgb;
}

void writePngFile(const fs::path &path, const Bytes &rgb, int width, int height)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    cnrtool::writePng(file, path.string(), rgb, width, height);
    fclose(file);
}

Bytes readPngRgb(const fs::path &path, int *width, int *height)
{
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return {};
    }
    image.format = PNG_FORMAT_RGB;
    Bytes rgb(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    return rgb;
}

Bytes frameBytes(const cnrtool::Frame &frame)
{
    Bytes bytes(frame.luma);
    bytes.insert(bytes.end(), frame.chroma.begin(), frame.chroma.end());
    return bytes;
}

// A tuning that changes the test frames noticeably.
cnrtool::Tuning testTuning()
{
    cnrtool::TuningParameters p;
    for (int c = 0; c < 2; ++c) {
        p.threshold[c] = {8, 6, 3, 1};
        p.spatialSigma[c] = {2.0, 2.0, 1.0};
        p.rangeSigma[c] = {12.0, 6.0, 4.0};
    }
    return cnrtool::makeTuning(p);
}

void writeTuningFile(const fs::path &path, const cnrtool::Tuning &tuning)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    cnrtool::writeTuning(file, tuning);
    fclose(file);
}

std::string size(int v)
{
    return std::to_string(v);
}

// Every frame of a multi-frame file is denoised as it would be alone, in
// frames of one stripe and of two; luma is copied; NV12 output is the NV21
// output with each chroma pair swapped.
TEST_F(CnrtoolTest, MultiFrameRawEqualsEachFrameAlone)
{
    writeTuningFile(at("t.json"), testTuning());
    const int sizes[][2] = {{64, 36}, {16, 520}};   // 18 chroma rows: one stripe; 260: two stripes
    for (const auto &wh : sizes) {
        const int w = wh[0], h = wh[1];
        SCOPED_TRACE(size(w) + "x" + size(h));
        const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
        const Bytes all = makeFrames(w, h, 3, static_cast<unsigned>(w));
        writeBytes(at("all.nv21"), all);
        Result r = tool({"denoise", "-i", "all.nv21", "-o", "all.out.nv21", "-W", size(w), "-H", size(h), "-t",
                         "t.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("denoised 3 frames of " + size(w) + "x" + size(h)), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("E/HDR"), std::string::npos) << "routine library lines are hidden: " << r.err;
        // --verbose passes the library's log through: one line per stripe.
        r = tool({"denoise", "-v", "-i", "all.nv21", "-o", "all.out.nv21", "-W", size(w), "-H", size(h), "-t",
                  "t.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        size_t stripes = 0;
        for (size_t at = r.err.find("decomposeLayer success."); at != std::string::npos;
             at = r.err.find("decomposeLayer success.", at + 1)) {
            ++stripes;
        }
        EXPECT_EQ(stripes, h / 2 > 256 ? 6u : 3u) << r.err;
        const Bytes out = readBytes(at("all.out.nv21"));
        ASSERT_EQ(out.size(), all.size());
        EXPECT_EQ(readBytes(at("all.nv21")), all) << "the input is unchanged";
        for (int f = 0; f < 3; ++f) {
            SCOPED_TRACE("frame " + size(f));
            const auto begin = all.begin() + static_cast<long>(f * frame);
            writeBytes(at("one.nv21"), Bytes(begin, begin + static_cast<long>(frame)));
            r = tool({"denoise", "-i", "one.nv21", "-o", "one.out.nv21", "-W", size(w), "-H", size(h), "-t",
                      "t.json"});
            ASSERT_EQ(r.status, 0) << r.err;
            const Bytes one = readBytes(at("one.out.nv21"));
            const Bytes slice(out.begin() + static_cast<long>(f * frame), out.begin() + static_cast<long>((f + 1) * frame));
            EXPECT_EQ(slice, one);
            const size_t luma = static_cast<size_t>(w) * h;
            EXPECT_TRUE(std::equal(one.begin(), one.begin() + static_cast<long>(luma), begin)) << "luma is copied";
            EXPECT_FALSE(std::equal(one.begin() + static_cast<long>(luma), one.end(), begin + static_cast<long>(luma)))
                << "the chroma was denoised";
        }
        r = tool({"denoise", "-i", "all.nv21", "-o", "all.out.nv12", "-W", size(w), "-H", size(h), "-t", "t.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes swapped = readBytes(at("all.out.nv12"));
        ASSERT_EQ(swapped.size(), out.size());
        for (int f = 0; f < 3; ++f) {
            for (size_t i = f * frame + static_cast<size_t>(w) * h; i < (f + 1) * frame; i += 2) {
                std::swap(swapped[i], swapped[i + 1]);
            }
        }
        EXPECT_EQ(swapped, out);
    }
}

// Standard input and output through real pipes give the same bytes as files,
// raw and PNG; a progress line is not printed when standard error is a file.
TEST_F(CnrtoolTest, PipesThroughDash)
{
    writeTuningFile(at("t.json"), testTuning());
    writeBytes(at("in.nv21"), makeFrames(32, 24, 4, 7));
    ASSERT_EQ(tool({"denoise", "-i", "in.nv21", "-o", "file.nv21", "-W", "32", "-H", "24", "-t", "t.json"}).status, 0);
    const std::string cmd = std::string("cat in.nv21 | '") + CNRTOOL_PATH +
                            "' denoise -i - -o - -W 32 -H 24 -t t.json | cat > pipe.nv21";
    Result r = shell(cmd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(at("pipe.nv21")), readBytes(at("file.nv21")));
    EXPECT_EQ(r.err.find("\r"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("denoised 4 frames of 32x24 to standard output"), std::string::npos) << r.err;

    writePngFile(at("in.png"), makeRgb(40, 32, 3), 40, 32);
    ASSERT_EQ(tool({"denoise", "-i", "in.png", "-o", "file.png", "-t", "t.json"}).status, 0);
    r = shell(std::string("cat in.png | '") + CNRTOOL_PATH + "' denoise -f png -i - -o - -t t.json | cat > pipe.png");
    ASSERT_EQ(r.status, 0) << r.err;
    int w = 0, h = 0, pw = 0, ph = 0;
    EXPECT_EQ(readPngRgb(at("pipe.png"), &pw, &ph), readPngRgb(at("file.png"), &w, &h));
}

// A PNG is converted to NV21 with the BT.601 full-range matrix, denoised as
// that NV21 frame would be, and converted back.
TEST_F(CnrtoolTest, PngRoundTrip)
{
    // The matrix, pinned: white, grey, red, green, blue.
    const struct {
        uint8_t rgb[3];
        uint8_t y, u, v;
    } colours[] = {{{255, 255, 255}, 255, 128, 128}, {{128, 128, 128}, 128, 128, 128}, {{255, 0, 0}, 76, 85, 255},
                   {{0, 255, 0}, 150, 44, 21},       {{0, 0, 255}, 29, 255, 107}};
    for (const auto &c : colours) {
        Bytes rgb;
        for (int i = 0; i < 8 * 2; ++i) {
            rgb.insert(rgb.end(), c.rgb, c.rgb + 3);
        }
        const cnrtool::Frame f = cnrtool::frameFromRgb(rgb.data(), 8, 2);
        EXPECT_EQ(f.luma[5], c.y);
        EXPECT_EQ(f.chroma[2], c.v) << "NV21 stores V first";
        EXPECT_EQ(f.chroma[3], c.u);
        const Bytes back = cnrtool::rgbFromFrame(f);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(back[3 * 9 + k], c.rgb[k], 2) << "channel " << k;
        }
    }

    writeTuningFile(at("t.json"), testTuning());
    const int w = 48, h = 32;
    const Bytes rgb = makeRgb(w, h, 11);
    writePngFile(at("in.png"), rgb, w, h);
    Result r = tool({"convert", "-i", "in.png", "-o", "in.nv21"});
    ASSERT_EQ(r.status, 0) << r.err;
    const cnrtool::Frame frame = cnrtool::frameFromRgb(rgb.data(), w, h);
    EXPECT_EQ(readBytes(at("in.nv21")), frameBytes(frame));

    r = tool({"denoise", "-i", "in.png", "-o", "out.png", "-t", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tool({"denoise", "-i", "in.nv21", "-o", "out.nv21", "-W", size(w), "-H", size(h), "-t", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    cnrtool::Frame denoised = cnrtool::readFrames(at("out.nv21").string(), cnrtool::Format::Nv21, w, h)[0];
    EXPECT_NE(frameBytes(denoised), frameBytes(frame));
    int ow = 0, oh = 0;
    EXPECT_EQ(readPngRgb(at("out.png"), &ow, &oh), cnrtool::rgbFromFrame(denoised));
    EXPECT_EQ(ow, w);
    EXPECT_EQ(oh, h);

    // PNG in, raw out: the denoised NV21 frame itself.
    r = tool({"denoise", "-i", "in.png", "-o", "png.out.nv21", "-t", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(at("png.out.nv21")), readBytes(at("out.nv21")));
}

// Every class of bad input: a one-line message naming the problem, the exit
// status, and the directory exactly as before (input unchanged, no output,
// no temporary file).
TEST_F(CnrtoolTest, BadInputsAreRefusedAndLeaveNothingBehind)
{
    const cnrtool::Tuning tuning = testTuning();
    writeTuningFile(at("t.json"), tuning);
    const json base = json::parse(readText(at("t.json")));
    const auto badTuning = [&](const std::string &name, const std::function<void(json &)> &change) {
        json doc = base;
        change(doc);
        writeText(at(name), doc.dump());
    };
    badTuning("range.json", [](json &d) { d["spatial0"][1][3] = 256; });
    badTuning("negative.json", [](json &d) { d["range1"][0][5] = -1; });
    badTuning("length.json", [](json &d) { d["thr1"].erase(3); });
    badTuning("short.json", [](json &d) { d["range1"][2].erase(63); });
    badTuning("tables.json", [](json &d) { d["spatial1"].erase(2); });
    badTuning("missing.json", [](json &d) { d.erase("range0"); });
    badTuning("unknown.json", [](json &d) { d["extra"] = 1; });
    badTuning("fraction.json", [](json &d) { d["thr0"][2] = 2.5; });
    badTuning("string.json", [](json &d) { d["thr0"][0] = "3"; });
    badTuning("centre.json", [](json &d) { d["range0"][1][0] = 0; });
    badTuning("spatialcentre.json", [](json &d) { d["spatial1"][2][12] = 0; });
    writeText(at("syntax.json"), "{\"thr0\": [1, 2, 3, 4],");
    writeText(at("twice.json"), "{\"thr0\": [1, 2, 3, 4], " + base.dump().substr(1));

    writeBytes(at("in.nv21"), makeFrames(64, 36, 2, 5));
    writeBytes(at("one.nv21"), makeFrames(64, 36, 1, 5));
    writeBytes(at("empty.nv21"), {});
    Bytes partial = makeFrames(64, 36, 2, 5);
    partial.resize(partial.size() - 100);
    writeBytes(at("partial.nv21"), partial);
    writeBytes(at("wide.nv21"), Bytes(32768 * 3, 128));
    writePngFile(at("good.png"), makeRgb(40, 32, 1), 40, 32);
    writePngFile(at("odd.png"), makeRgb(40, 31, 1), 40, 31);
    writePngFile(at("narrow.png"), makeRgb(44, 32, 1), 44, 32);
    writeText(at("garbage.png"), "this is not an image");
    Bytes truncated = readBytes(at("good.png"));
    truncated.resize(truncated.size() / 2);
    writeBytes(at("truncated.png"), truncated);
    fs::create_directory(at("folder"));
    fs::create_hard_link(at("in.nv21"), at("link.nv21"));

    const std::vector<std::string> raw = {"-W", "64", "-H", "36"};
    const auto denoise = [&](const std::string &in, const std::string &out, const std::string &t,
                             const std::vector<std::string> &extra) {
        std::vector<std::string> a{"denoise", "-i", in, "-o", out, "-t", t};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *stdinFile;
        int status;
        const char *message;
    } cases[] = {
        {"width not a multiple of 8", denoise("in.nv21", "out.nv21", "t.json", {"-W", "60", "-H", "36"}), "", 2,
         "in.nv21: frame size 60x36: the width must be a multiple of 8"},
        {"odd height", denoise("in.nv21", "out.nv21", "t.json", {"-W", "64", "-H", "35"}), "", 2,
         "the height must be even"},
        {"size not whole frames", denoise("partial.nv21", "out.nv21", "t.json", raw), "", 2,
         "partial.nv21: file size 6812 is not a whole number of 3456-byte frames (64x36 nv21)"},
        {"empty file", denoise("empty.nv21", "out.nv21", "t.json", raw), "", 2, "empty.nv21: the file is empty"},
        {"missing input", denoise("none.nv21", "out.nv21", "t.json", raw), "", 2,
         "none.nv21: No such file or directory"},
        {"input is a directory", denoise("folder", "out.nv21", "t.json", raw), "", 2, "folder: is a directory"},
        {"raw input without a size", denoise("in.nv21", "out.nv21", "t.json", {}), "", 2,
         "in.nv21: raw nv21 input needs --width and --height"},
        {"standard input ends inside a frame", denoise("-", "out.nv21", "t.json", raw), "partial.nv21", 2,
         "standard input: the input ends inside frame 2 (3356 of 3456 bytes)"},
        {"not a PNG", denoise("garbage.png", "out.png", "t.json", {}), "", 2, "garbage.png: not a PNG file"},
        {"truncated PNG", denoise("truncated.png", "out.png", "t.json", {}), "", 2, "truncated.png: corrupt PNG"},
        {"PNG of odd height", denoise("odd.png", "out.png", "t.json", {}), "", 2,
         "odd.png: frame size 40x31: the height must be even"},
        {"PNG width not a multiple of 8", denoise("narrow.png", "out.png", "t.json", {}), "", 2,
         "narrow.png: frame size 44x32: the width must be a multiple of 8"},
        {"PNG size contradicted", denoise("good.png", "out.png", "t.json", {"-W", "48"}), "", 2,
         "good.png: the PNG is 40x32, not the 48x32 given"},
        {"frames into one PNG", denoise("in.nv21", "out.png", "t.json", raw), "", 2,
         "in.nv21 holds 2 frames; a PNG output holds one"},
        {"output is the input", denoise("in.nv21", "in.nv21", "t.json", raw), "", 2,
         "in.nv21: the output is the input file"},
        {"output is the input by another name", denoise("in.nv21", "folder/../in.nv21", "t.json", raw), "", 2,
         "the output is the input file"},
        {"output is a hard link of the input", denoise("in.nv21", "link.nv21", "t.json", raw), "", 2,
         "link.nv21: the output is the input file"},
        {"output is a directory", denoise("in.nv21", "folder", "t.json", raw), "", 2,
         "folder: the output is a directory"},
        {"output directory missing", denoise("in.nv21", "nowhere/out.nv21", "t.json", raw), "", 2,
         "nowhere/out.nv21: cannot create a file in nowhere"},
        {"tuning missing", denoise("in.nv21", "out.nv21", "none.json", raw), "", 2,
         "none.json: cannot read the tuning: No such file or directory"},
        {"tuning not JSON", denoise("in.nv21", "out.nv21", "syntax.json", raw), "", 2, "syntax.json: not valid JSON"},
        {"tuning value out of range", denoise("in.nv21", "out.nv21", "range.json", raw), "", 2,
         "range.json: spatial0[1][3] is 256: out of range 0..255"},
        {"tuning value negative", denoise("in.nv21", "out.nv21", "negative.json", raw), "", 2,
         "negative.json: range1[0][5] is -1: out of range 0..255"},
        {"tuning wrong length", denoise("in.nv21", "out.nv21", "length.json", raw), "", 2,
         "length.json: thr1 has 3 values; it needs 4 values"},
        {"tuning range table short", denoise("in.nv21", "out.nv21", "short.json", raw), "", 2,
         "short.json: range1[2] has 63 values; it needs at least 64 values"},
        {"tuning tables missing", denoise("in.nv21", "out.nv21", "tables.json", raw), "", 2,
         "tables.json: spatial1 must be an array of 3 tables (layers 2, 3, 4), not 2 tables"},
        {"tuning field missing", denoise("in.nv21", "out.nv21", "missing.json", raw), "", 2,
         "missing.json: field \"range0\" is missing"},
        {"tuning field unknown", denoise("in.nv21", "out.nv21", "unknown.json", raw), "", 2,
         "unknown.json: unknown field \"extra\""},
        {"tuning field twice", denoise("in.nv21", "out.nv21", "twice.json", raw), "", 2,
         "twice.json: field \"thr0\" is given twice"},
        {"tuning value not an integer", denoise("in.nv21", "out.nv21", "fraction.json", raw), "", 2,
         "fraction.json: thr0[2] is 2.5: every value must be an integer from 0 to 255"},
        {"tuning value a string", denoise("in.nv21", "out.nv21", "string.json", raw), "", 2,
         "string.json: thr0[0] is \"3\": every value must be an integer"},
        {"tuning centre range weight zero", denoise("in.nv21", "out.nv21", "centre.json", raw), "", 2,
         "centre.json: range0[1][0] * spatial0[1][12] is 0 (layer 3, channel 0): the centre weight must not be zero"},
        {"tuning centre spatial weight zero", {"tuning", "check", "spatialcentre.json"}, "", 2,
         "spatialcentre.json: range1[2][0] * spatial1[2][12] is 0 (layer 4, channel 1)"},
        {"unknown format", denoise("in.nv21", "out.nv21", "t.json", {"-W", "64", "-H", "36", "-f", "yuv"}), "", 2,
         "--format"},
        {"required option missing", {"denoise", "-i", "in.nv21", "-o", "out.nv21", "-W", "64", "-H", "36"}, "", 2,
         "--tuning is required"},
        {"compare of different sizes", {"compare", "-r", "good.png", "-t", "one.nv21", "-W", "64", "-H", "36",
                                        "-m", "out.png"}, "", 2,
         "one.nv21: frame size 64x36 differs from the reference's 40x32"},
        {"library refuses the frame", denoise("wide.nv21", "out.nv21", "t.json", {"-W", "32768", "-H", "2"}), "", 1,
         "wide.nv21: frame 1: the denoiser failed (cnr returned -1)"},
    };
    const auto before = snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = tool(c.args, c.stdinFile[0] != '\0' ? at(c.stdinFile).string() : "");
        EXPECT_EQ(r.status, c.status) << r.err;
        // The tool's own message is its last line, and it is one line.
        const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_EQ(last.rfind("cnrtool: ", 0), 0u) << r.err;
        EXPECT_NE(last.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(snapshot() == before) << "the directory changed";
    }

    // A failing write is a processing failure.
    const Result r = tool({"denoise", "-i", "in.nv21", "-o", "/dev/full", "-t", "t.json", "-W", "64", "-H", "36"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cnrtool: /dev/full: write failed: No space left on device"), std::string::npos) << r.err;
}

// A tuning made from readable parameters holds the tables they describe, in
// the record's order, and passes the check.
TEST_F(CnrtoolTest, TuningMadeFromParametersPassesCheck)
{
    Result r = tool({"tuning", "make", "--threshold", "8,6,2,0", "--threshold1", "9,7,3,1", "--spatial-sigma",
                     "2,1,0", "--range-sigma", "10,0,3", "--range-sigma1", "20,20,20", "-o", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json t = json::parse(readText(at("t.json")));
    std::vector<std::string> keys;
    const nlohmann::ordered_json inOrder = nlohmann::ordered_json::parse(readText(at("t.json")));
    for (const auto &item : inOrder.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"thr0", "thr1", "spatial0", "spatial1", "range0", "range1"}));
    EXPECT_EQ(t["thr0"], json::parse("[0, 2, 6, 8]")) << "layer 4 first";
    EXPECT_EQ(t["thr1"], json::parse("[1, 3, 7, 9]"));
    // Spatial sigma 2 at layer 2: entry 13 (one pixel right) is 255 exp(-1/8),
    // entry 0 (two up, two left) 255 exp(-1); sigma 0 keeps only the centre.
    EXPECT_EQ(t["spatial0"][0][12], 255);
    EXPECT_EQ(t["spatial0"][0][13], 225);
    EXPECT_EQ(t["spatial0"][0][0], 94);
    EXPECT_EQ(t["spatial1"][2], json::parse("[0,0,0,0,0, 0,0,0,0,0, 0,0,255,0,0, 0,0,0,0,0, 0,0,0,0,0]"));
    // Range sigma 10: entry 1 weighs |d| 4..7 at 5.5, relative to 1.5.
    EXPECT_EQ(t["range0"][0].size(), 64u);
    EXPECT_EQ(t["range0"][0][0], 255);
    EXPECT_EQ(t["range0"][0][1], 222);
    EXPECT_EQ(t["range0"][1][1], 0) << "sigma 0: differences of 4 and more get no weight";
    EXPECT_EQ(t["range1"][0][1], 246);

    r = tool({"tuning", "check", "t.json"}, "", "check.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readText(at("check.txt"));
    EXPECT_NE(text.find("t.json: a valid tuning"), std::string::npos) << text;
    EXPECT_NE(text.find("  channel 1     9   7   3   1"), std::string::npos) << text;

    r = tool({"tuning", "make", "--threshold", "8,6,2", "--spatial-sigma", "2,1,0", "--range-sigma", "10,0,3", "-o",
              "u.json"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(fs::exists(at("u.json")));
    r = tool({"tuning", "make", "--spatial-sigma", "2,1,0", "--range-sigma", "10,0,3", "-o", "u.json"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("give --threshold"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(at("u.json")));
}

// The shipped tunings are what scripts/make_tunings.sh makes, and valid.
TEST_F(CnrtoolTest, ShippedTuningsAreRegenerated)
{
    const fs::path source(CNR_SOURCE_DIR);
    const Result r = shell(std::string("CNRTOOL='") + CNRTOOL_PATH + "' '" + (source / "scripts/make_tunings.sh").string() +
                           "' made");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"default.json", "light.json", "strong.json", "ladder-low.json", "ladder-medium.json",
                             "ladder-high.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readText(at("made") / name), readText(source / "tunings" / name));
        EXPECT_EQ(tool({"tuning", "check", (source / "tunings" / name).string()}).status, 0);
    }
}

// PSNR and SSIM against a known difference, and a montage of the stated size.
TEST_F(CnrtoolTest, CompareMeasuresAndShows)
{
    const int w = 64, h = 36;
    Bytes ref = makeFrames(w, h, 2, 9);
    for (size_t i = 0; i < ref.size(); ++i) {
        ref[i] = static_cast<uint8_t>(std::min<int>(ref[i], 250));
    }
    Bytes shifted = ref;
    for (int f = 0; f < 2; ++f) {
        const size_t frame = static_cast<size_t>(w) * h * 3 / 2, luma = static_cast<size_t>(w) * h;
        for (size_t i = f * frame + luma; i < (f + 1) * frame; ++i) {
            shifted[i] = static_cast<uint8_t>(shifted[i] + 2);
        }
    }
    writeBytes(at("ref.nv21"), ref);
    writeBytes(at("same.nv21"), ref);
    writeBytes(at("shifted.nv21"), shifted);
    const Result r = tool({"compare", "-r", "ref.nv21", "-t", "same.nv21", "-t", "shifted.nv21", "-W", "64", "-H",
                           "36", "-m", "m.png", "--crop", "0,0,32,16", "--zoom", "2"},
                          "", "report.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream report(readText(at("report.txt")));
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(report, line)) {
        rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), 5u) << readText(at("report.txt"));
    EXPECT_NE(rows[0].find("2 frames of 64x36"), std::string::npos) << rows[0];
    std::istringstream same(rows[2]), off(rows[3]);
    std::string psnr, ssim;
    same >> psnr >> ssim;
    EXPECT_EQ(psnr, "inf");
    EXPECT_EQ(ssim, "1.0000");
    off >> psnr >> ssim;
    EXPECT_EQ(psnr, "42.11") << "an error of 2 everywhere: 10 log10(255^2 / 4)";
    EXPECT_LT(std::stod(ssim), 1.0);
    EXPECT_GT(std::stod(ssim), 0.9);
    int mw = 0, mh = 0;
    const Bytes montage = readPngRgb(at("m.png"), &mw, &mh);
    EXPECT_EQ(mw, 12 + 3 * (64 + 12)) << "three columns of 64-pixel crops";
    EXPECT_EQ(mh, 12 + 40 + 32 + 12);
    // The first column's crop is the reference's top-left corner, doubled.
    const Bytes rgb = cnrtool::rgbFromFrame(cnrtool::readFrames(at("ref.nv21").string(), cnrtool::Format::Nv21, w, h)[0]);
    const size_t top = 12 + 40, left = 12;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(montage[3 * (top * mw + left) + k], rgb[k]);
        EXPECT_EQ(montage[3 * ((top + 1) * mw + left + 1) + k], rgb[k]);
        EXPECT_EQ(montage[3 * (top * mw + left + 2) + k], rgb[3 + k]);
    }
}

}  // namespace
