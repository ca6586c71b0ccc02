// SPDX-License-Identifier: BSD-2-Clause
// End-to-end tests of cnrtool: the built program runs on small frames in a
// scratch directory, and its files, messages and exit statuses are checked.
#include <gtest/gtest.h>
#include <stdio.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cnr_desk.h"
#include "support/tool_support.h"

using nlohmann::json;
using namespace cnrtooltest;   // fs, Bytes, Result, the file helpers

namespace {

// Checks cnrtool from outside: a test writes seeded frames, images and tunings into the fixture's
// scratch directory, starts the program there, and compares exit status, error text and output
// bytes with what it expects. Expected bytes come from a second route to the same result, such as
// a frame run alone, the cnrdesk functions called in this process, or a direct call of cnr().
// tool() and shell() both end in spawn(); tests that need standard output as text call
// runProgram() themselves. Refusals expect status 2 and failed writes status 1, and two of the
// tests on refusals take snapshot() after their inputs are written and compare it after each run,
// so the order of setup, snapshot and runs matters.
class CnrtoolTest : public cnrtooltest::ScratchTest {
  protected:
    CnrtoolTest() : ScratchTest("cnrtool_test") {}

    // Runs cnrtool with `args`, standard input and output from and to the
    // named files of the scratch directory ("": /dev/null).
    Result tool(const std::vector<std::string> &args, const std::string &in = "", const std::string &out = "")
    {
        // The program's path becomes the first element and args follow unchanged as separate
        // elements, so a name holding spaces or control bytes needs no quoting here, unlike in the
        // command strings given to shell().
        std::vector<std::string> argv{CNRTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv, in, out);
    }

    // Runs a shell command line in the scratch directory.
    Result shell(const std::string &command) { return spawn({"/bin/sh", "-c", command}, "", ""); }

    // Starts argv with the fixture's directory, which is why tests can name files without a path.
    // Standard output goes to a file or /dev/null here, so a test reads it back from the named
    // file instead of from the Result.
    Result spawn(const std::vector<std::string> &argv, const std::string &in, const std::string &out)
    {
        return cnrtooltest::runProgram(argv, dir, dir, in, out);
    }

    // Every file of the scratch directory with its contents.
    std::map<std::string, Bytes> snapshot() const
    {
        // Keys are paths relative to the scratch directory, so comparing two of these maps notices
        // an added, a removed and a changed file in one step. A leftover temporary file shows up
        // as an extra key.
        std::map<std::string, Bytes> files;
        for (const auto &entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                // is_regular_file() follows symbolic links, so a link to a file is stored under
                // its own name with the bytes of its target. Overwriting a target therefore
                // changes the entries of its links too.
                files[fs::relative(entry.path(), dir).string()] = readBytes(entry.path());
            } else {
                // Directories and other things that are not regular files are recorded by name
                // with no bytes. That keeps them in the comparison without trying to read them,
                // though an empty file and a directory of the same name would look alike.
                files[fs::relative(entry.path(), dir).string()] = Bytes{};
            }
        }
        return files;
    }
};

// Frames with smooth chroma, blotchy and fine noise on it, and a luma ramp:
// something for the denoiser to change. Seeded, so reproducible.
Bytes makeFrames(int width, int height, int count, unsigned seed)
{
    // The layout is NV21: width * height luma bytes, then height / 2 rows of width chroma bytes,
    // for each frame in turn. A 64x36 frame is 2304 + 1152 = 3456 bytes. One generator runs
    // through all frames, so the noise of a later frame depends on how many were made before it,
    // and the same seed with another size gives other noise.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    Bytes frames;
    for (int f = 0; f < count; ++f) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The ramp wraps round instead of saturating: at x = 63, y = 35 in frame 0 the sum
                // is 189 + 70 = 259, stored as 3. The f * 7 term makes the luma of consecutive
                // frames differ, so frames written in the wrong order would be noticed.
                frames.push_back(static_cast<uint8_t>((x * 3 + y * 2 + f * 7) & 255));
            }
        }
        // A chroma row has width bytes, not width / 2, because the two channels are interleaved. x
        // therefore counts bytes, and the two values of a pair are neighbouring points on the same
        // wave.
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width; ++x) {
                const double base = 128 + 40 * std::sin((x + f * 5) / 9.0) * std::cos(y / 7.0);
                const double blotch = 8 * std::sin(x / 3.0 + f) * std::sin(y / 2.0);
                // The base stays within 88..168 and the blotch adds at most 8 either way, but the
                // normal distribution has no bound. Clamping comes before the cast because
                // converting a double outside the range of uint8_t is undefined.
                frames.push_back(static_cast<uint8_t>(std::clamp(base + blotch + noise(rng), 0.0, 255.0)));
            }
        }
    }
    return frames;
}

Bytes makeRgb(int width, int height, unsigned seed)
{
    // Red rises with x, green falls with y and blue rises with both, with separate noise of up to
    // 20 on each channel. The noise is drawn in R, G, B order, so changing the order of the three
    // lines below changes the pixels made from a given seed.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-20, 20);
    Bytes rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Red reaches the top of the range in wide images: 60 + 3 * 65 = 255, so from column
            // 65 on the clamp cuts the upward noise. Narrow pictures such as 40x32 stay below that
            // before noise.
            rgb.push_back(static_cast<uint8_t>(std::clamp(60 + 3 * x + noise(rng), 0, 255)));
            rgb.push_back(static_cast<uint8_t>(std::clamp(200 - 2 * y + noise(rng), 0, 255)));
            rgb.push_back(static_cast<uint8_t>(std::clamp(100 + x + y + noise(rng), 0, 255)));
        }
    }
    return rgb;
}

void writePngFile(const fs::path &path, const Bytes &rgb, int width, int height)
{
    // The helper returns void because ASSERT_NE needs that. A failed ASSERT leaves this helper but
    // not the test that called it, so the test goes on without the file and fails again where it
    // is used.
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    cnrdesk::writePng(file, path.string(), rgb, width, height);
    fclose(file);
}

Bytes readPngRgb(const fs::path &path, int *width, int *height)
{
    // Reads through libpng's simplified interface instead of the cnrdesk reader, so the tool's PNG
    // output is judged by another decoder. On failure it records a test failure, returns no bytes
    // and leaves *width and *height as the caller set them; callers start them at 0.
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return {};
    }
    // The format must be set between the two read calls: PNG_IMAGE_SIZE computes the buffer size
    // from it, and libpng converts to it on reading, so grey or 16-bit files also come back as
    // three bytes a pixel.
    image.format = PNG_FORMAT_RGB;
    Bytes rgb(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for rows packed without gaps, which is the layout makeRgb() and
    // rgbFromFrame() results are compared in.
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    return rgb;
}

Bytes frameBytes(const cnrdesk::Frame &frame)
{
    // Luma followed by interleaved chroma is the layout of a raw .nv21 file, so the result can be
    // compared directly with readBytes() of one.
    Bytes bytes(frame.luma);
    bytes.insert(bytes.end(), frame.chroma.begin(), frame.chroma.end());
    return bytes;
}

// A tuning that changes the test frames noticeably.
cnrdesk::Tuning testTuning()
{
    // Both channels get the same values. Tests that require the denoised chroma to differ from the
    // input depend on these being strong enough for the noise of makeFrames() and makeRgb();
    // weaker ones would break those checks without any fault in the tool.
    cnrdesk::TuningParameters p;
    for (int c = 0; c < 2; ++c) {
        p.threshold[c] = {8, 6, 3, 1};
        p.spatialSigma[c] = {2.0, 2.0, 1.0};
        p.rangeSigma[c] = {12.0, 6.0, 4.0};
    }
    return cnrdesk::makeTuning(p);
}

std::string size(int v)
{
    // Used for the values of -W and -H and for building expected messages, so the argument and the
    // text looked for come from the same number.
    return std::to_string(v);
}

// Every frame of a multi-frame file is denoised as it would be alone, in
// frames of one stripe and of two; luma is copied; NV12 output is the NV21
// output with each chroma pair swapped.
TEST_F(CnrtoolTest, MultiFrameRawEqualsEachFrameAlone)
{
    // A fixture file like this is written before the first run that names it. The same t.json
    // serves the three-frame run, the single-frame runs and the NV12 run, since their outputs are
    // comparable only under one tuning.
    writeTuningFile(at("t.json"), testTuning());
    const int sizes[][2] = {{64, 36}, {16, 520}};   // 18 chroma rows: one stripe; 260: two stripes
    for (const auto &wh : sizes) {
        const int w = wh[0], h = wh[1];
        SCOPED_TRACE(size(w) + "x" + size(h));
        // Bytes of one raw frame: 64 * 36 * 3 / 2 = 3456, and 16 * 520 * 3 / 2 = 12480. The cast
        // comes first so that the product is computed in size_t.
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
        // Counts the occurrences of one library line. Within the loop the name at is a position in
        // the text and hides the fixture's at() helper.
        for (size_t at = r.err.find("decomposeLayer success."); at != std::string::npos;
             at = r.err.find("decomposeLayer success.", at + 1)) {
            ++stripes;
        }
        // The limit is 256 chroma rows in a stripe. A height of 520 has 260 rows, so two stripes
        // in each of 3 frames give 6 lines; a height of 36 has 18 rows, one stripe a frame, and
        // gives 3.
        EXPECT_EQ(stripes, h / 2 > 256 ? 6u : 3u) << r.err;
        const Bytes out = readBytes(at("all.out.nv21"));
        ASSERT_EQ(out.size(), all.size());
        EXPECT_EQ(readBytes(at("all.nv21")), all) << "the input is unchanged";
        for (int f = 0; f < 3; ++f) {
            SCOPED_TRACE("frame " + size(f));
            const auto begin = all.begin() + static_cast<long>(f * frame);
            // Cuts frame f out of the input as a file of its own. For 64x36 and f = 1 that is
            // bytes 3456 to 6911. begin is kept because the luma and chroma checks below compare
            // against this same stretch of the input.
            writeBytes(at("one.nv21"), Bytes(begin, begin + static_cast<long>(frame)));
            r = tool({"denoise", "-i", "one.nv21", "-o", "one.out.nv21", "-W", size(w), "-H", size(h), "-t",
                      "t.json"});
            ASSERT_EQ(r.status, 0) << r.err;
            const Bytes one = readBytes(at("one.out.nv21"));
            // The same stretch of the three-frame output. Equality with the separate run shows
            // that nothing carries over from one frame to the next and that the frames keep their
            // order.
            const Bytes slice(out.begin() + static_cast<long>(f * frame), out.begin() + static_cast<long>((f + 1) * frame));
            EXPECT_EQ(slice, one);
            const size_t luma = static_cast<size_t>(w) * h;
            EXPECT_TRUE(std::equal(one.begin(), one.begin() + static_cast<long>(luma), begin)) << "luma is copied";
            // Guards against a run that merely copies: then the slices would match as well, and
            // the equality checks above would prove nothing about denoising.
            EXPECT_FALSE(std::equal(one.begin() + static_cast<long>(luma), one.end(), begin + static_cast<long>(luma)))
                << "the chroma was denoised";
        }
        // The wanted layout is told by the output's suffix alone here; the input, size and tuning
        // are those of the NV21 run, so the bytes may differ just in the order within chroma
        // pairs.
        r = tool({"denoise", "-i", "all.nv21", "-o", "all.out.nv12", "-W", size(w), "-H", size(h), "-t", "t.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes swapped = readBytes(at("all.out.nv12"));
        ASSERT_EQ(swapped.size(), out.size());
        for (int f = 0; f < 3; ++f) {
            // Starts after the luma of frame f, at byte 2304 for the first 64x36 frame, and steps
            // by pairs to the end of that frame. Luma is left alone, so the comparison after the
            // loop also shows that NV12 and NV21 output carry the same luma.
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
    // The file-to-file run comes first and gives the reference bytes for the pipe run below.
    ASSERT_EQ(tool({"denoise", "-i", "in.nv21", "-o", "file.nv21", "-W", "32", "-H", "24", "-t", "t.json"}).status, 0);
    // cat on both sides makes the tool's standard input and output real pipes, which cannot be
    // rewound or asked for a size. The quotes keep a build path with spaces in one piece. The
    // shell returns the status of the last command, here cat, so the tool's own success shows in
    // the bytes and in its summary line.
    const std::string cmd = std::string("cat in.nv21 | '") + CNRTOOL_PATH +
                            "' denoise -i - -o - -W 32 -H 24 -t t.json | cat > pipe.nv21";
    Result r = shell(cmd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(at("pipe.nv21")), readBytes(at("file.nv21")));
    // A carriage return would come from a progress line that rewrites itself. Here standard error
    // is collected by the test, so such a line would only clutter the text.
    EXPECT_EQ(r.err.find("\r"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("denoised 4 frames of 32x24 to standard output"), std::string::npos) << r.err;

    writePngFile(at("in.png"), makeRgb(40, 32, 3), 40, 32);
    ASSERT_EQ(tool({"denoise", "-i", "in.png", "-o", "file.png", "-t", "t.json"}).status, 0);
    r = shell(std::string("cat in.png | '") + CNRTOOL_PATH + "' denoise -f png -i - -o - -t t.json | cat > pipe.png");
    ASSERT_EQ(r.status, 0) << r.err;
    int w = 0, h = 0, pw = 0, ph = 0;
    // The two PNGs are compared as decoded pixels, so the check does not depend on how the files
    // were compressed.
    EXPECT_EQ(readPngRgb(at("pipe.png"), &pw, &ph), readPngRgb(at("file.png"), &w, &h));
}

// A PNG is converted to NV21 with the BT.601 full-range matrix, denoised as
// that NV21 frame would be, and converted back.
TEST_F(CnrtoolTest, PngRoundTrip)
{
    // The matrix, pinned: white, grey, red, green, blue.
    const struct {
        uint8_t rgb[3];
        // Expected values follow from the full-range formulas. For red, Y = 0.299 * 255 = 76.2,
        // stored as 76; U = 128 - 0.1687 * 255 = 85; V = 128 + 0.5 * 255 = 255.5, held at 255. For
        // blue, Y = 0.114 * 255 = 29.07, stored as 29.
        uint8_t y, u, v;
    } colours[] = {{{255, 255, 255}, 255, 128, 128}, {{128, 128, 128}, 128, 128, 128}, {{255, 0, 0}, 76, 85, 255},
                   {{0, 255, 0}, 150, 44, 21},       {{0, 0, 255}, 29, 255, 107}};
    for (const auto &c : colours) {
        Bytes rgb;
        // A uniform 8x2 picture: averaging chroma over a 2x2 block changes nothing when the four
        // pixels are equal, so the indices checked below may be picked freely.
        for (int i = 0; i < 8 * 2; ++i) {
            rgb.insert(rgb.end(), c.rgb, c.rgb + 3);
        }
        const cnrdesk::Frame f = cnrdesk::frameFromRgb(rgb.data(), 8, 2);
        // Within a code: libyuv's fixed point.
        EXPECT_NEAR(f.luma[5], c.y, 1);
        // Indices 2 and 3 are the second chroma pair. Checking both orders matters because swapped
        // channels would still pass for white and grey, where U and V are both 128; the saturated
        // colours tell them apart.
        EXPECT_NEAR(f.chroma[2], c.v, 1) << "NV21 stores V first";
        EXPECT_NEAR(f.chroma[3], c.u, 1);
        const Bytes back = cnrdesk::rgbFromFrame(f);
        for (int k = 0; k < 3; ++k) {
            // Pixel 9 is the second pixel of the second row, as rows are 8 wide. The tolerance is
            // 2 instead of 1 because rounding happens twice, on the way to NV21 and on the way
            // back.
            EXPECT_NEAR(back[3 * 9 + k], c.rgb[k], 2) << "channel " << k;
        }
    }

    writeTuningFile(at("t.json"), testTuning());
    const int w = 48, h = 32;
    const Bytes rgb = makeRgb(w, h, 11);
    writePngFile(at("in.png"), rgb, w, h);
    // Conversion alone is checked before denoising, since the comparison further down takes
    // in.nv21 as the exact NV21 form of in.png.
    Result r = tool({"convert", "-i", "in.png", "-o", "in.nv21"});
    ASSERT_EQ(r.status, 0) << r.err;
    const cnrdesk::Frame frame = cnrdesk::frameFromRgb(rgb.data(), w, h);
    EXPECT_EQ(readBytes(at("in.nv21")), frameBytes(frame));

    // Two routes to the same denoised frame: straight from the PNG, and from the raw file that
    // convert wrote. The raw result is then turned to RGB in this process and must equal the
    // pixels of out.png.
    r = tool({"denoise", "-i", "in.png", "-o", "out.png", "-t", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tool({"denoise", "-i", "in.nv21", "-o", "out.nv21", "-W", size(w), "-H", size(h), "-t", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    cnrdesk::Frame denoised = cnrdesk::readFrames(at("out.nv21").string(), cnrdesk::Format::Nv21, w, h)[0];
    // Without this the comparison of the two routes would also hold if neither run had changed the
    // frame.
    EXPECT_NE(frameBytes(denoised), frameBytes(frame));
    int ow = 0, oh = 0;
    EXPECT_EQ(readPngRgb(at("out.png"), &ow, &oh), cnrdesk::rgbFromFrame(denoised));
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
    const cnrdesk::Tuning tuning = testTuning();
    writeTuningFile(at("t.json"), tuning);
    const json base = json::parse(readText(at("t.json")));
    // Each call starts from a fresh copy of the valid tuning and applies one change, so a file has
    // one thing wrong and the message can be tied to it.
    const auto badTuning = [&](const std::string &name, const std::function<void(json &)> &change) {
        json doc = base;
        change(doc);
        writeText(at(name), doc.dump());
    };
    // 256 is the first value above the byte range. The indices are chosen away from 0 so that the
    // message must name table 1 and entry 3 correctly.
    badTuning("range.json", [](json &d) { d["spatial0"][1][3] = 256; });
    badTuning("negative.json", [](json &d) { d["range1"][0][5] = -1; });
    badTuning("length.json", [](json &d) { d["thr1"].erase(3); });
    // Range tables hold 64 entries, so erasing index 63 leaves 63, one short.
    badTuning("short.json", [](json &d) { d["range1"][2].erase(63); });
    badTuning("tables.json", [](json &d) { d["spatial1"].erase(2); });
    badTuning("missing.json", [](json &d) { d.erase("range0"); });
    badTuning("unknown.json", [](json &d) { d["extra"] = 1; });
    badTuning("fraction.json", [](json &d) { d["thr0"][2] = 2.5; });
    badTuning("string.json", [](json &d) { d["thr0"][0] = "3"; });
    // Zero is a legal table value on its own; what is refused is a zero product of range entry 0
    // and spatial entry 12, the middle of the 5x5 table. This file zeroes the first factor and the
    // next one the second.
    badTuning("centre.json", [](json &d) { d["range0"][1][0] = 0; });
    badTuning("spatialcentre.json", [](json &d) { d["spatial1"][2][12] = 0; });
    writeText(at("syntax.json"), "{\"thr0\": [1, 2, 3, 4],");
    // A json object cannot hold a key twice, so the duplicate is spliced in as text: dump() starts
    // with an opening brace, substr(1) drops it, and the valid document follows a first thr0.
    writeText(at("twice.json"), "{\"thr0\": [1, 2, 3, 4], " + base.dump().substr(1));

    writeBytes(at("in.nv21"), makeFrames(64, 36, 2, 5));
    writeBytes(at("one.nv21"), makeFrames(64, 36, 1, 5));
    writeBytes(at("empty.nv21"), {});
    Bytes partial = makeFrames(64, 36, 2, 5);
    // Two frames are 6912 bytes; without the last 100 the file has 6812. Read as a file, that is
    // no multiple of 3456. Read from standard input, the size is not known beforehand and the
    // shortage shows inside frame 2, after 6812 - 3456 = 3356 bytes.
    partial.resize(partial.size() - 100);
    writeBytes(at("partial.nv21"), partial);
    // 98304 bytes is exactly one 32768x2 frame, as 32768 * 2 * 3 / 2 = 98304. The size check is
    // satisfied, and the width limit is what has to refuse the file.
    writeBytes(at("wide.nv21"), Bytes(32768 * 3, 128));
    writePngFile(at("good.png"), makeRgb(40, 32, 1), 40, 32);
    writeText(at("garbage.png"), "this is not an image");
    Bytes truncated = readBytes(at("good.png"));
    truncated.resize(truncated.size() / 2);
    writeBytes(at("truncated.png"), truncated);
    {
        Bytes trailing = readBytes(at("good.png"));
        Bytes two = trailing;
        // The second copy is taken from trailing, which still equals good.png here. The five junk
        // bytes are added to it afterwards, so two.png holds two whole images and nothing else.
        two.insert(two.end(), trailing.begin(), trailing.end());
        writeBytes(at("two.png"), two);
        trailing.insert(trailing.end(), {'j', 'u', 'n', 'k', '!'});
        writeBytes(at("trailing.png"), trailing);
        // writeJpeg() takes an open stream and a name; the file has to be closed before
        // readBytes() so that buffered bytes are in it. Half of the result is then kept as the
        // truncated JPEG.
        FILE *file = fopen(at("good.jpg").c_str(), "wb");
        cnrdesk::writeJpeg(file, "good.jpg", makeRgb(40, 32, 1), 40, 32, 90);
        fclose(file);
        Bytes jpeg = readBytes(at("good.jpg"));
        jpeg.resize(jpeg.size() / 2);
        writeBytes(at("truncated.jpg"), jpeg);
    }
    fs::create_directory(at("folder"));
    // The link shares the inode of in.nv21 under another name, so comparing path names cannot tell
    // that writing to link.nv21 would overwrite the input.
    fs::create_hard_link(at("in.nv21"), at("link.nv21"));

    const std::vector<std::string> raw = {"-W", "64", "-H", "36"};
    // Builds the common command line and puts extra at the end, where a case supplies the frame
    // size, a format, or nothing at all.
    const auto denoise = [&](const std::string &in, const std::string &out, const std::string &t,
                             const std::vector<std::string> &extra) {
        std::vector<std::string> a{"denoise", "-i", in, "-o", out, "-t", t};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const struct Case {
        const char *name;
        std::vector<std::string> args;
        // A file of the scratch directory to feed to standard input for the cases whose input is
        // "-"; an empty string leaves standard input at /dev/null.
        const char *stdinFile;
        int status;
        const char *message;
    } cases[] = {
        {"odd width", denoise("in.nv21", "out.nv21", "t.json", {"-W", "63", "-H", "36"}), "", 2,
         "in.nv21: frame size 63x36: the width must be even"},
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
        {"not a PNG", denoise("garbage.png", "out.png", "t.json", {}), "", 2, "garbage.png: not a PNG or JPEG image"},
        {"truncated PNG", denoise("truncated.png", "out.png", "t.json", {}), "", 2, "truncated.png: unreadable PNG: the PNG is truncated"},
        {"truncated JPEG", denoise("truncated.jpg", "out.png", "t.json", {}), "", 2,
         "truncated.jpg: unreadable JPEG"},
        {"an image that cannot be written", denoise("good.png", "out.bmp", "t.json", {}), "", 2,
         "out.bmp: cannot write bmp images: images are written as .png or .jpg/.jpeg"},
        {"bytes after the last image", denoise("trailing.png", "out.png", "t.json", {}), "", 2,
         "trailing.png: the 5 bytes after image 1 are not a PNG or JPEG image"},
        {"images into one JPEG", denoise("-", "out.jpg", "t.json", {}), "two.png", 2,
         "standard input holds more than one image; an image output holds one"},
        {"PNG size contradicted", denoise("good.png", "out.png", "t.json", {"-W", "48"}), "", 2,
         "good.png: the image is 40x32, not the 48x32 given"},
        {"frames into one PNG", denoise("in.nv21", "out.png", "t.json", raw), "", 2,
         "in.nv21 holds 2 frames; an image output holds one"},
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
         "short.json: range1[2] has 63 values; it needs 64 values"},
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
        {"compare of different sizes", {"compare", "-r", "good.png", "-i", "one.nv21", "-W", "64", "-H", "36",
                                        "-m", "out.png"}, "", 2,
         "one.nv21: frame size 64x36 differs from the reference's 40x32"},
        {"frame wider than the denoiser takes", denoise("wide.nv21", "out.nv21", "t.json", {"-W", "32768", "-H", "2"}),
         "", 2, "wide.nv21: frame size 32768x2: the denoiser takes frames of up to 32760 pixels wide and 130686 high"},
        {"frame higher than the denoiser takes", denoise("-", "out.nv21", "t.json", {"-W", "8", "-H", "130688"}),
         "one.nv21", 2, "standard input: frame size 8x130688: the denoiser takes frames of up to"},
        {"a huge frame on standard input", denoise("-", "out.nv21", "t.json", {"-W", "100000", "-H", "100000"}),
         "one.nv21", 2, "standard input: frame size 100000x100000: the denoiser takes frames of up to"},
        {"tuning is a directory", denoise("in.nv21", "out.nv21", "folder", raw), "", 2, "folder: is a directory"},
        {"tuning check of a directory", {"tuning", "check", "folder"}, "", 2, "folder: is a directory"},
        {"PNG input is a directory", denoise("folder", "out.png", "t.json", {"-f", "png"}), "", 2,
         "folder: is a directory"},
    };
    // Taken once, after the last input file is written. A run that leaves something behind
    // therefore fails its own case and the ones after it too, so the first failing case is the one
    // to look at.
    const auto before = snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = tool(c.args, c.stdinFile[0] != '\0' ? at(c.stdinFile).string() : "");
        EXPECT_EQ(r.status, c.status) << r.err;
        // The tool's own message is its last line, and it is one line.
        const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        // rfind() with position 0 can match at the start alone, so this is a test for a prefix.
        EXPECT_EQ(last.rfind("cnrtool: ", 0), 0u) << r.err;
        EXPECT_NE(last.find(c.message), std::string::npos) << r.err;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print the bytes of the whole
        // directory when it fails.
        EXPECT_TRUE(snapshot() == before) << "the directory changed";
    }

    // A failing write is a processing failure.
    const Result r = tool({"denoise", "-i", "in.nv21", "-o", "/dev/full", "-t", "t.json", "-W", "64", "-H", "36"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cnrtool: /dev/full: write failed: No space left on device"), std::string::npos) << r.err;
}

// Outputs that are files the run reads under any name (the tuning, the
// ladder, through a symbolic link, a hard link or another path), two
// outputs that are one file, and a library log (CNR_LOG_FILE) that is an
// input: exit status 2, one line, every file as it was and none added.
TEST_F(CnrtoolTest, OutputsThatAreInputsUnderAnyNameAreRefused)
{
    writeBytes(at("in.nv21"), makeFrames(64, 64, 1, 3));
    writeTuningFile(at("t.json"), testTuning());
    // The shipped ladder is copied into the scratch directory, as the cases below name it as an
    // output and the source tree must not be at risk.
    writeText(at("L.json"), readText(fs::path(CNR_SOURCE_DIR) / "tunings" / "ladder.json"));
    fs::create_directory(at("sub"));
    // A symbolic link's text is resolved from the directory the link lies in. So this one names
    // t.json directly, while the one inside sub needs "../L.json" to reach the same level.
    fs::create_symlink("t.json", at("tlink.json"));
    fs::create_hard_link(at("t.json"), at("thard.json"));
    fs::create_symlink("../L.json", at("sub/Llink.json"));
    fs::create_hard_link(at("L.json"), at("Lhard.json"));
    fs::create_symlink("in.nv21", at("inlink.nv21"));
    writeBytes(at("ref.nv21"), makeFrames(64, 64, 1, 4));
    writeText(at("old.png"), "an old montage");
    // Two existing names for one inode. The pair old.png and oldhard.png can be recognised by file
    // identity, while a.png and ./a.png do not exist yet and have no inode, so they have to be
    // recognised by path.
    fs::create_hard_link(at("old.png"), at("oldhard.png"));

    const auto denoise = [](const std::string &out, const std::vector<std::string> &tuning) {
        std::vector<std::string> a{"denoise", "-i", "in.nv21", "-o", out, "-W", "64", "-H", "64"};
        a.insert(a.end(), tuning.begin(), tuning.end());
        return a;
    };
    // A tuning given directly and one chosen by a ladder lead to different files being read:
    // t.json in the first case, L.json in the second. Each has to be protected from being
    // overwritten.
    const std::vector<std::string> t{"-t", "t.json"}, ladder{"-t", "auto", "--ladder", "L.json"};
    const std::vector<std::string> compare{"compare", "-r", "ref.nv21", "-i", "in.nv21", "-W", "64", "-H", "64"};
    // Takes the list by value, so the shared compare command line is extended in a copy and stays
    // as it is for the next case.
    const auto with = [](std::vector<std::string> a, const std::vector<std::string> &more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::string isInput = "the output is the input file";
    const std::string logIsInput = "the library's log is the input file";
    const struct Case {
        // Settings for the child process. Most cases need none; those about the library's log name
        // a file the run also reads, directly or through a link.
        std::vector<std::string> environment;  // NAME=value
        std::vector<std::string> args;
        const char *stdinFile;
        std::string message;
    } cases[] = {
        {{}, denoise("t.json", t), "", "t.json: " + isInput},
        {{}, denoise("tlink.json", t), "", "tlink.json: " + isInput},
        {{}, denoise("thard.json", t), "", "thard.json: " + isInput},
        {{}, denoise("sub/../t.json", t), "", isInput},
        {{}, denoise("t.json", {"-t", "tlink.json"}), "", "t.json: " + isInput},
        {{}, denoise("L.json", ladder), "", "L.json: " + isInput},
        {{}, denoise("sub/Llink.json", ladder), "", "sub/Llink.json: " + isInput},
        {{}, denoise("./Lhard.json", ladder), "", isInput},
        {{}, denoise("L.json", {"-t", "auto", "--ladder", "sub/Llink.json"}), "", "L.json: " + isInput},
        {{}, with(compare, {"-m", "a.png", "--json", "./a.png"}), "", "two outputs name this one file"},
        {{}, with(compare, {"-m", "old.png", "--json", "oldhard.png"}), "", "two outputs name this one file"},
        {{"CNR_LOG_FILE=in.nv21"}, denoise("out.nv21", t), "", logIsInput},
        {{"CNR_LOG_FILE=inlink.nv21"}, denoise("out.nv21", t), "", logIsInput},
        {{"CNR_LOG_FILE=thard.json"}, denoise("out.nv21", t), "", logIsInput},
        {{"CNR_LOG=thard.json"}, denoise("out.nv21", t), "", logIsInput},
        {{"CNR_LOG_FILE=sub/Llink.json"}, denoise("out.nv21", ladder), "", logIsInput},
        {{"CNR_LOG_FILE=in.nv21"},
         {"denoise", "-i", "-", "-o", "out.nv21", "-W", "64", "-H", "64", "-t", "t.json"},
         "in.nv21",
         logIsInput},
    };
    const auto before = snapshot();
    for (const Case &c : cases) {
        // env sets the listed variables for the started program and then runs it, so the
        // environment of the test process is not touched. With an empty list it simply runs the
        // program.
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), c.environment.begin(), c.environment.end());
        argv.push_back(CNRTOOL_PATH);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The command line for the failure trace, with the long build path shortened to cnrtool.
        // Index 0, env itself, is left out.
        std::string shown;
        for (size_t i = 1; i < argv.size(); ++i) {
            shown += (argv[i] == CNRTOOL_PATH ? std::string("cnrtool") : argv[i]) + " ";
        }
        SCOPED_TRACE(shown);
        const Result r = spawn(argv, c.stdinFile[0] != '\0' ? at(c.stdinFile).string() : "", "");
        EXPECT_EQ(r.status, 2) << r.err;
        // Stricter than the last-line check used for the other bad inputs: the text must begin
        // with the tool's own message and contain one newline, so a library line before the
        // refusal would fail the case.
        EXPECT_EQ(r.err.rfind("cnrtool: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(snapshot() == before) << "the directory changed";
    }
    // A log of its own is no input: the frame is denoised and the log gets
    // the library's lines.
    const Result r = spawn({"/usr/bin/env", "CNR_LOG_FILE=cnr.log", CNRTOOL_PATH, "denoise", "-i", "in.nv21", "-o",
                            "out.nv21", "-W", "64", "-H", "64", "-t", "t.json"},
                           "", "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readText(at("cnr.log")).find("cnr yes"), std::string::npos);
    EXPECT_NE(readBytes(at("out.nv21")), readBytes(at("in.nv21")));
}

// A tuning made from readable parameters holds the tables they describe, in
// the record's order, and passes the check.
TEST_F(CnrtoolTest, TuningMadeFromParametersPassesCheck)
{
    // The plain options describe both channels and those ending in 1 replace the values of channel
    // 1. Sigmas are given for layers 2, 3 and 4 in that order, so 2,1,0 means sigma 2 in
    // spatial0[0] and sigma 0 in spatial0[2].
    Result r = tool({"tuning", "make", "--threshold", "8,6,2,0", "--threshold1", "9,7,3,1", "--spatial-sigma",
                     "2,1,0", "--range-sigma", "10,0,3", "--range-sigma1", "20,20,20", "-o", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json t = json::parse(readText(at("t.json")));
    std::vector<std::string> keys;
    // The plain json type keeps its keys sorted, which would hide the order in the file. The text
    // is parsed a second time with ordered_json to see the fields as they were written.
    const nlohmann::ordered_json inOrder = nlohmann::ordered_json::parse(readText(at("t.json")));
    for (const auto &item : inOrder.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"thr0", "thr1", "spatial0", "spatial1", "range0", "range1"}));
    // The command line gives thresholds 8,6,2,0 and the record holds them reversed, so a change to
    // either order shows up here.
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
    // The weight is 255 * exp(-(5.5^2 - 1.5^2) / (2 * 10^2)) = 255 * exp(-0.14), which is 221.7
    // and is stored as 222. Entry 0 is the reference point of the formula and so gets the full
    // 255.
    EXPECT_EQ(t["range0"][0][1], 222);
    EXPECT_EQ(t["range0"][1][1], 0) << "sigma 0: differences of 4 and more get no weight";
    // The same formula with the sigma of channel 1, 20: 255 * exp(-28 / 800) = 246.2. That it
    // differs from 222 shows that --range-sigma1 overrode --range-sigma for this channel.
    EXPECT_EQ(t["range1"][0][1], 246);

    r = tool({"tuning", "check", "t.json"}, "", "check.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readText(at("check.txt"));
    EXPECT_NE(text.find("t.json: a valid tuning"), std::string::npos) << text;
    EXPECT_NE(text.find("  channel 1     9   7   3   1"), std::string::npos) << text;

    // Three thresholds where four are needed. The refusal must come before the output is created,
    // hence the check that u.json does not exist.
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
    // The script takes the program to use from the variable CNRTOOL and writes into the directory
    // given as its argument, here one in the scratch directory. The source tree is just read.
    const Result r = shell(std::string("CNRTOOL='") + CNRTOOL_PATH + "' '" + (source / "scripts/make_tunings.sh").string() +
                           "' made");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"default.json", "light.json", "strong.json", "ladder-fine-1.json", "ladder-fine-2.json",
                             "ladder-fine-3.json", "ladder-fine-4.json", "ladder-coarse-low.json",
                             "ladder-coarse-medium.json", "ladder-coarse-high.json"}) {
        SCOPED_TRACE(name);
        // The comparison is of exact text, so a change to how weights are computed, to the number
        // formatting or to the script's parameters fails here until the files in tunings are made
        // again.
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
        // Capping the reference at 250 leaves room for the shift below: 250 + 2 = 252 still fits a
        // byte. Without the cap, 254 would wrap to 0 and the error would no longer be 2
        // everywhere.
        ref[i] = static_cast<uint8_t>(std::min<int>(ref[i], 250));
    }
    Bytes shifted = ref;
    for (int f = 0; f < 2; ++f) {
        const size_t frame = static_cast<size_t>(w) * h * 3 / 2, luma = static_cast<size_t>(w) * h;
        // Runs over the chroma part of frame f, so luma stays equal in the two files.
        for (size_t i = f * frame + luma; i < (f + 1) * frame; ++i) {
            shifted[i] = static_cast<uint8_t>(shifted[i] + 2);
        }
    }
    writeBytes(at("ref.nv21"), ref);
    writeBytes(at("same.nv21"), ref);
    writeBytes(at("shifted.nv21"), shifted);
    Result r = tool({"compare", "-r", "ref.nv21", "-i", "same.nv21", "-i", "shifted.nv21", "-W", "64", "-H", "36",
                     "-m", "m.png", "--crop", "0,0,32,16", "--zoom", "2", "--json", "figures.json"},
                    "", "report.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    // The same figures as JSON, for scripts; identical planes have no finite PSNR.
    const json figures = json::parse(readText(at("figures.json")));
    EXPECT_EQ(figures["frames"], 2);
    EXPECT_EQ(figures["width"], 64);
    ASSERT_EQ(figures["tests"].size(), 2u);
    EXPECT_EQ(figures["tests"][0]["test"], "same.nv21");
    // Identical planes have a mean squared error of 0 and an infinite PSNR, which JSON cannot
    // write as a number. The report prints "inf" for the same case.
    EXPECT_TRUE(figures["tests"][0]["psnr"].is_null());
    EXPECT_EQ(figures["tests"][0]["ssim"], 1.0);
    // An error of 2 gives a mean squared error of 4, and 10 * log10(65025 / 4) is about 42.11 dB.
    // The luma is equal in both files and yet does not raise the figure, so it is measured over
    // chroma.
    EXPECT_NEAR(figures["tests"][1]["psnr"].get<double>(), 10 * std::log10(255.0 * 255 / 4), 1e-9);
    EXPECT_NEAR(figures["tests"][1]["u_psnr"].get<double>(), figures["tests"][1]["psnr"].get<double>(), 1e-9);
    EXPECT_EQ(figures["montage"]["crops"], json::parse(R"([{"x": 0, "y": 0, "width": 32, "height": 16}])"));
    EXPECT_EQ(figures["montage"]["zoom"], 2);
    // Without --zoom a montage is drawn at 3x: each crop three times its size.
    r = tool({"compare", "-r", "ref.nv21", "-i", "shifted.nv21", "-W", "64", "-H", "36", "-m", "m3.png", "--crop",
              "0,0,32,16", "--json", "m3.json"},
             "", "m3.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(readText(at("m3.json")))["montage"]["zoom"], 3);
    EXPECT_NE(readText(at("m3.txt")).find("3x zoom"), std::string::npos) << readText(at("m3.txt"));
    // In a PNG the signature takes 8 bytes, the chunk length 4, the type IHDR 4 and the width 4,
    // so the height is the big-endian number in bytes 20 to 23. The casts keep a signed char from
    // spreading its sign over the higher bits. A file shorter than 24 bytes gives -1.
    const auto pngHeight = [&](const std::string &name) {  // from the header
        const std::string png = readText(at(name));
        return png.size() < 24 ? -1
                               : (static_cast<uint8_t>(png[20]) << 24) | (static_cast<uint8_t>(png[21]) << 16) |
                                     (static_cast<uint8_t>(png[22]) << 8) | static_cast<uint8_t>(png[23]);
    };
    EXPECT_EQ(pngHeight("m3.png") - pngHeight("m.png"), 16) << "one crop row, 16 pixels more at 3x than at 2x";
    // With "-" the JSON takes standard output, so the text report must stay out of it; otherwise
    // json::parse() on the captured file would throw.
    r = tool({"compare", "-r", "ref.nv21", "-i", "shifted.nv21", "-W", "64", "-H", "36", "--json", "-"}, "",
             "only.json");
    ASSERT_EQ(r.status, 0) << r.err;
    const json only = json::parse(readText(at("only.json")));   // nothing but the JSON
    EXPECT_EQ(only["tests"][0], figures["tests"][1]);
    EXPECT_FALSE(only.contains("montage"));
    std::istringstream report(readText(at("report.txt")));
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(report, line)) {
        rows.push_back(line);
    }
    // The five lines are read by position: row 0 names the reference and its size, and rows 2 and
    // 3 hold the figures of same.nv21 and shifted.nv21 in the order of the -i options.
    ASSERT_EQ(rows.size(), 5u) << readText(at("report.txt"));
    EXPECT_NE(rows[0].find("2 frames of 64x36"), std::string::npos) << rows[0];
    std::istringstream same(rows[2]), off(rows[3]);
    std::string psnr, ssim;
    // The first two fields separated by blanks are PSNR and SSIM. They are read as strings so that
    // "inf" and the number of decimals can be checked as printed.
    same >> psnr >> ssim;
    EXPECT_EQ(psnr, "inf");
    EXPECT_EQ(ssim, "1.0000");
    off >> psnr >> ssim;
    EXPECT_EQ(psnr, "42.11") << "an error of 2 everywhere: 10 log10(255^2 / 4)";
    EXPECT_LT(std::stod(ssim), 1.0);
    EXPECT_GT(std::stod(ssim), 0.9);
    int mw = 0, mh = 0;
    const Bytes montage = readPngRgb(at("m.png"), &mw, &mh);
    // A 32-pixel crop at zoom 2 is 64 wide, and a margin of 12 stands before the first column and
    // after each one: 12 + 3 * 76 = 240. The columns are the reference and the two tests.
    EXPECT_EQ(mw, 12 + 3 * (64 + 12)) << "three columns of 64-pixel crops";
    // A margin of 12, 40 rows above the crop, 16 * 2 = 32 rows of crop and another margin of 12
    // make 96. The crop therefore starts at row 52, which is the value of top below.
    EXPECT_EQ(mh, 12 + 40 + 32 + 12);
    // The first column's crop is the reference's top-left corner, doubled.
    const Bytes rgb = cnrdesk::rgbFromFrame(cnrdesk::readFrames(at("ref.nv21").string(), cnrdesk::Format::Nv21, w, h)[0]);
    const size_t top = 12 + 40, left = 12;
    for (int k = 0; k < 3; ++k) {
        // At zoom 2 one source pixel fills a 2x2 block. Positions (52, 12) and (53, 13) both show
        // pixel 0 and column 14 shows pixel 1 unchanged, so the enlargement repeats pixels and
        // does not blend them.
        EXPECT_EQ(montage[3 * (top * mw + left) + k], rgb[k]);
        EXPECT_EQ(montage[3 * ((top + 1) * mw + left + 1) + k], rgb[k]);
        EXPECT_EQ(montage[3 * (top * mw + left + 2) + k], rgb[3 + k]);
    }
}

}  // namespace

// A crop that does not lie inside the frame, however large its numbers, is
// refused before anything is printed or written.
TEST_F(CnrtoolTest, CompareRefusesCropsOutsideTheFrame)
{
    writeBytes(at("ref.nv21"), makeFrames(64, 36, 1, 3));
    writeBytes(at("test.nv21"), makeFrames(64, 36, 1, 4));
    const struct {
        // 2147483000 + 1000 is above 2147483647, the largest 32-bit signed int, so adding x and
        // width in that type would overflow; the refusal must hold there as well. The small cases
        // just miss: 58 + 8 = 66 is past 64, and 30 + 8 = 38 is past 36.
        const char *crop, *message;
    } cases[] = {
        {"2147483000,0,1000,100", "--crop 2147483000,0,1000,100 does not lie inside the 64x36 frame"},
        {"0,2147483000,8,2147483000", "does not lie inside the 64x36 frame"},
        {"99999999999999999999999,0,8,8", "does not lie inside"},
        {"58,0,8,8", "does not lie inside"},
        {"0,30,8,8", "does not lie inside"},
        {"0,0,1,8", "does not lie inside"},   // a width of 1 rounds down to 0
        {"0,0,8", "give four whole numbers X,Y,W,H"},
        {"0,0,8,8,8", "give four whole numbers"},
        {"-2,0,8,8", "give four whole numbers"},
        {"0,0,8,8x", "give four whole numbers"},
        {"", "give four whole numbers"},
    };
    for (const auto &c : cases) {
        // The crop string is enough to identify a case in a failure message; the rest of the
        // command line is the same for all of them.
        SCOPED_TRACE(c.crop);
        const Result r = tool({"compare", "-r", "ref.nv21", "-i", "test.nv21", "-W", "64", "-H", "36", "-m", "m.png",
                               "--crop", c.crop},
                              "", "report.txt");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(readText(at("report.txt")), "") << "nothing is printed before the refusal";
        EXPECT_FALSE(fs::exists(at("m.png")));
    }
    // Inside the frame, odd numbers round down to even ones.
    const Result r = tool({"compare", "-r", "ref.nv21", "-i", "test.nv21", "-W", "64", "-H", "36", "-m", "m.png",
                           "--crop", "33,1,31,35", "--zoom", "1"},
                          "", "report.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readText(at("report.txt")).find("crop 30x34 at (32, 0), 1x zoom"), std::string::npos)
        << readText(at("report.txt"));
}

// Hostile tunings: deep nesting, huge values and keys, tables of the wrong
// length. Each is refused with exit 2 by `tuning check` and `denoise` alike,
// and the message quotes at most a few dozen characters of what it found.
TEST_F(CnrtoolTest, HostileTuningsAreRefusedWithShortMessages)
{
    writeTuningFile(at("t.json"), testTuning());
    const std::string good = readText(at("t.json"));
    const json base = json::parse(good);
    // Replaces one field's value in the text of a valid tuning, so that the replacement need not
    // be something a json object could hold. It skips the quoted name, colon and blank, which is
    // field.size() + 4 characters, and takes the value to end at the newline. That relies on
    // writeTuningFile() putting each field on a line of its own.
    const auto withField = [&](const std::string &field, const std::string &valueText) {
        const size_t at = good.find("\"" + field + "\": ");
        const size_t start = at + field.size() + 4, end = good.find('\n', start);
        // The comma after the old value is part of what is cut away, so it is put back when there
        // was one; the last field has none.
        const bool comma = good[end - 1] == ',';
        return good.substr(0, start) + valueText + (comma ? "," : "") + good.substr(end);
    };
    const std::string huge(100000, 'x');
    // Kept as a string and never parsed in this process, so the depth of 100000 is met by the tool
    // alone.
    std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
    json range65 = base;
    range65["range0"][1].push_back(1);
    json rangeLong = base;
    rangeLong["range1"][2] = json(std::vector<int>(100000, 7));
    json nested = base;
    // Inside the document's object and the thr1 array, three more arrays make a depth of 5. That
    // is under the limit of 8, so the refusal must come from the integer check and name thr1[2].
    nested["thr1"][2] = json::parse("[[[3]]]");
    json object = base;
    // One field with a key of 100000 characters where an array is expected. The message has to
    // count the fields and not quote the key.
    object["spatial0"] = json::object({{huge, 1}});
    const struct {
        const char *name;
        std::string text;
        const char *message;
    } cases[] = {
        {"nested 100000 deep in thr0", withField("thr0", deep), "values are nested more than 8 deep"},
        {"nested 100000 deep at the top", deep, "values are nested more than 8 deep"},
        {"nested within the limit", nested.dump(), "thr1[2] is an array of 1 values: every value must be an integer"},
        {"a huge string value", withField("thr0", "[1, 2, \"" + huge + "\", 4]"), "thr0[2] is \"xxxxxxxxxxxxxxxxxxxxxxxxxxxx...: every value must be an integer"},
        {"a huge object", object.dump(), "spatial0 must be an array of 3 tables (layers 2, 3, 4), not an object of 1 fields"},
        {"a huge unknown key", "{\"" + huge + "\": 1, " + good.substr(1), "unknown field \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\""},
        {"a huge unterminated string", "{\"thr0\": \"" + huge, "syntax error while parsing value - invalid string: missing closing quote; last read: '\"xxxxxxxxxxxxxxxxxxxxxxxxxxxx...'"},
        {"a range table of 65", range65.dump(), "range0[1] has 65 values; it needs 64 values"},
        {"a range table of 100000", rangeLong.dump(), "range1[2] has 100000 values; it needs 64 values"},
    };
    writeBytes(at("in.nv21"), makeFrames(64, 36, 1, 5));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeText(at("bad.json"), c.text);
        // The same bad file goes through both commands that load a tuning. For denoise the input
        // and size are valid, so the tuning is the one thing left to refuse.
        for (const auto &args : {std::vector<std::string>{"tuning", "check", "bad.json"},
                                 std::vector<std::string>{"denoise", "-i", "in.nv21", "-o", "out.nv21", "-W", "64",
                                                          "-H", "36", "-t", "bad.json"}}) {
            const Result r = tool(args, "", "stdout.txt");
            // On failure no more than 300 characters of the error text are printed, since a
            // regression here could otherwise put 100000 characters into the test log.
            EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
            EXPECT_EQ(r.err.rfind("cnrtool: bad.json: ", 0), 0u) << r.err.substr(0, 300);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 300);
            EXPECT_LT(r.err.size(), 200u) << "one short line: " << r.err.substr(0, 300);
            EXPECT_EQ(readText(at("stdout.txt")), "");
            EXPECT_FALSE(fs::exists(at("out.nv21")));
        }
    }
}

// Every command that writes to standard output fails with exit 1 and a
// message when standard output cannot be written.
TEST_F(CnrtoolTest, UnwritableStandardOutputIsAFailure)
{
    writeTuningFile(at("t.json"), testTuning());
    writeBytes(at("in.nv21"), makeFrames(64, 36, 1, 5));
    writeBytes(at("other.nv21"), makeFrames(64, 36, 1, 6));
    // One command line for each kind of result sent to standard output: reports, a tuning, raw
    // frames and JSON. Those with an -o option are given "-" for it.
    const std::vector<std::string> commands[] = {
        {"tuning", "check", "t.json"},
        {"tuning", "make", "--threshold", "1,2,3,4", "--spatial-sigma", "1,1,1", "--range-sigma", "5,5,5", "-o", "-"},
        {"compare", "-r", "in.nv21", "-i", "other.nv21", "-W", "64", "-H", "36"},
        {"denoise", "-i", "in.nv21", "-o", "-", "-W", "64", "-H", "36", "-t", "t.json"},
        {"convert", "-i", "in.nv21", "-o", "-", "-W", "64", "-H", "36"},
        {"estimate", "--json", "-i", "square.nv21", "-W", "64", "-H", "64"},
    };
    // Named in the table above but needed only when the commands run, so writing it here, ahead of
    // the loop, is early enough.
    writeBytes(at("square.nv21"), makeFrames(64, 64, 1, 7));
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const Result r = tool(args, "", "/dev/full");
        EXPECT_EQ(r.status, 1) << r.err;
        // The message says "standard output" because the device was opened by the test and handed
        // over as descriptor 1; the tool was not given its name.
        EXPECT_NE(r.err.find("cnrtool: writing standard output: No space left on device"), std::string::npos)
            << r.err;
    }
}

// An output smaller than the stdio buffer of a full device fails only when
// it is closed: each small output of the tool, written there, is exit 1 with
// the output's name, and nothing claims success or reports a result.
TEST_F(CnrtoolTest, SmallOutputsToAFullDeviceFailWhenClosed)
{
    writeTuningFile(at("t.json"), testTuning());
    writeBytes(at("tiny.nv21"), makeFrames(8, 2, 1, 5));
    writeBytes(at("tiny2.nv21"), makeFrames(8, 2, 1, 6));
    writeBytes(at("ref.nv21"), makeFrames(64, 64, 1, 3));
    writeBytes(at("test.nv21"), makeFrames(64, 64, 1, 4));
    // An 8x2 frame is 24 bytes, which keeps the raw output far below a stdio buffer. compare and
    // estimate get 64x64 frames instead, as their outputs are JSON or pictures whose size is
    // checked below.
    const std::vector<std::string> tiny{"-i", "tiny.nv21", "-W", "8", "-H", "2"};
    const std::vector<std::string> compare{"compare", "-r", "ref.nv21", "-i", "test.nv21", "-W", "64", "-H", "64"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string> &more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // Each command line ends in the option that names the output.
    const struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"tuning make", {"tuning", "make", "--threshold", "1,2,3,4", "--spatial-sigma", "1,1,1", "--range-sigma",
                         "5,5,5", "-o"}},
        {"tuning fit", {"tuning", "fit", "-r", "tiny.nv21", "-n", "tiny2.nv21", "-W", "8", "-H", "2", "--max-steps",
                        "0", "-j", "1", "-o"}},
        {"denoise to raw", with({"denoise", "-t", "t.json"}, with(tiny, {"-o"}))},
        {"denoise to PNG", with({"denoise", "-t", "t.json", "--output-format", "png"}, with(tiny, {"-o"}))},
        {"convert", with({"convert"}, with(tiny, {"-o"}))},
        {"average", {"average", "-i", "tiny.nv21", "-i", "tiny2.nv21", "-W", "8", "-H", "2", "-o"}},
        {"compare --json", with(compare, {"--json"})},
        {"compare montage", with(compare, {"--crop", "0,0,16,16", "--zoom", "1", "-m"})},
        {"estimate --plot", {"estimate", "-i", "ref.nv21", "-W", "64", "-H", "64", "--plot"}},
    };
    // st_blksize is the block size the system suggests for the device, and the C library commonly
    // sizes a stream's buffer by it. It serves as the upper limit for the outputs tested here.
    struct stat device;
    ASSERT_EQ(stat("/dev/full", &device), 0);
    const std::string failed = "cnrtool: /dev/full: write failed: No space left on device\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs twice with the same arguments apart from the last. The run into an
        // ordinary file shows that the command is right and its output small; the run into
        // /dev/full must then fail for the device alone.
        std::vector<std::string> argv{CNRTOOL_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("out");
        Result r = cnrtooltest::runProgram(argv, dir, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_LT(fs::file_size(at("out")), static_cast<uintmax_t>(device.st_blksize))
            << "the output fits in the device's stdio buffer: writing it succeeds, closing it fails";
        // Removed so that the next case measures the file it wrote itself.
        fs::remove(at("out"));
        argv.back() = "/dev/full";
        r = cnrtooltest::runProgram(argv, dir, dir);
        EXPECT_EQ(r.status, 1) << r.err;
        // Lines of the library may come first. From the first "cnrtool: " on, the rest must equal
        // the expected line exactly, so neither a second message nor text after it can pass.
        const size_t message = r.err.find("cnrtool: ");
        EXPECT_EQ(message == std::string::npos ? "" : r.err.substr(message), failed)
            << "the tool's one message, and the last line: " << r.err;
        EXPECT_EQ(r.err.find("wrote"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "no report of a result that was not written";
    }
}

// A sigma that is not a finite number from 0 to 1000 is refused, and no
// tuning is written.
TEST_F(CnrtoolTest, TuningMakeRefusesSigmasThatAreNotFinite)
{
    const struct {
        const char *option, *value;
    } cases[] = {
        {"--spatial-sigma", "nan,1,1"}, {"--range-sigma", "5,nan,5"}, {"--range-sigma1", "5,5,-nan"},
        {"--spatial-sigma0", "inf,1,1"}, {"--range-sigma", "5,5,-1"},  {"--spatial-sigma", "1,1,1e9"},
        {"--range-sigma", "5,5,x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        std::vector<std::string> args{"tuning", "make", "--threshold", "1,2,3,4", "--spatial-sigma", "1,1,1",
                                      "--range-sigma", "5,5,5", "-o", "t.json"};
        // The refused option follows a complete valid command line, so the sigma is the one bad
        // value. For --spatial-sigma and --range-sigma it is a second occurrence, and the tool
        // must still look at it.
        args.push_back(c.option);
        args.push_back(c.value);
        const Result r = tool(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("is not a number from 0 to 1000"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(at("t.json")));
    }
    cnrdesk::TuningParameters p;
    for (int c = 0; c < 2; ++c) {
        p.threshold[c] = {1, 2, 3, 4};
        p.spatialSigma[c] = {1, 1, 1};
        p.rangeSigma[c] = {5, 5, 5};
    }
    // The same rule checked below the command line, where no text is parsed. Comparisons with NaN
    // are false, so a check that asks whether the value is below 0 or above 1000 would let it
    // through.
    p.rangeSigma[1][2] = std::nan("");
    EXPECT_THROW(cnrdesk::makeTuning(p), cnrdesk::Failure);
}

// A PNG of a few bytes whose header claims a huge size: an 8-bit RGB IHDR
// and one small IDAT.
Bytes pngClaiming(uint32_t width, uint32_t height)
{
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Appends one chunk: the length of the data as four big-endian bytes, the type, the data and
    // the CRC. The length does not count the type, while the CRC covers type and data but not the
    // length; mixing these up would make the file fail as corrupt before its claimed size matters.
    const auto chunk = [&](const char *type, const Bytes &data) {
        for (int s = 24; s >= 0; s -= 8) {
            png.push_back(static_cast<uint8_t>(data.size() >> s));
        }
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        const uLong crc = crc32(0, body.data(), static_cast<uInt>(body.size()));
        for (int s = 24; s >= 0; s -= 8) {
            png.push_back(static_cast<uint8_t>(crc >> s));
        }
    };
    Bytes ihdr;
    for (const uint32_t v : {width, height}) {
        for (int s = 24; s >= 0; s -= 8) {
            ihdr.push_back(static_cast<uint8_t>(v >> s));
        }
    }
    // Bit depth 8 and colour type 2, which is RGB, then 0 for compression, filter and interlace
    // method. With width and height before them that makes the 13 bytes an IHDR must have.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", ihdr);
    // Sixteen zero bytes stand in for the pixels, far fewer than the sizes claimed. 64 bytes are
    // ample room for them compressed, and compress() replaces packedSize with the length it used,
    // to which the buffer is then cut.
    Bytes raw(16, 0), packed(64);
    uLongf packedSize = packed.size();
    compress(packed.data(), &packedSize, raw.data(), raw.size());
    packed.resize(packedSize);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return png;
}

// A PNG header is believed only as far as the library's limits and the size
// of the file allow: nothing is allocated for a size that cannot be real.
TEST_F(CnrtoolTest, PngHeadersClaimingHugeSizesAreRefusedFirst)
{
    writeTuningFile(at("t.json"), testTuning());
    const struct {
        // 32760x130686 is exactly at the denoiser's limits, so it passes them and must be refused
        // for claiming far more pixels than so small a file can hold. 130688 is the next even
        // height above the limit.
        uint32_t width, height;
        const char *message;
    } cases[] = {
        {60000, 60000, "the PNG is 60000x60000: the denoiser takes frames of up to 32760 pixels wide and 130686 high"},
        {37000, 37000, "the PNG is 37000x37000: the denoiser takes frames of up to"},
        {32760, 130688, "the PNG is 32760x130688: the denoiser takes frames of up to"},
        {32760, 130686, "the PNG claims 32760x130686 pixels, far more than its "},
        {16000, 16000, "the PNG claims 16000x16000 pixels, far more than its "},
        {16002, 16001, "the PNG claims 16002x16001 pixels, far more than its "},
        {4096, 2, "unreadable PNG"},   // a plausible size: decoded, and found short
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Bytes png = pngClaiming(c.width, c.height);
        // Signature 8, IHDR 25, IEND 12 and the 12 bytes around the IDAT data make 57, which
        // leaves up to 22 bytes for the compressed data.
        EXPECT_LT(png.size(), 80u);
        writeBytes(at("claim.png"), png);
        // Once by name, where the file's size can be asked for, and once through standard input.
        // The file is connected to standard input in both runs, but the first command does not
        // name it as its input.
        for (const auto &args : {std::vector<std::string>{"denoise", "-i", "claim.png", "-o", "out.png", "-t", "t.json"},
                                 std::vector<std::string>{"convert", "-f", "png", "-i", "-", "-o", "out.nv21"}}) {
            const Result r = tool(args, at("claim.png").string());
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // The first newline is also the last character, so the message is a single line.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
    }
    // What the file's own bytes do not decide is decoded from memory as well.
    const Bytes png = pngClaiming(64, 2);
    // A 64x2 RGB image needs 2 * (1 + 192) = 386 bytes of scanlines and the data holds 16. The
    // size is small enough to be plausible, so the decoder itself has to find the shortage and
    // throw.
    EXPECT_THROW(cnrdesk::decodePng(png.data(), png.size(), "claim"), cnrdesk::Failure);
}

// Only a regular file, a link to one or a new path is replaced through a
// temporary file; descriptor links, FIFOs and devices are written as streams
// and stay what they were.
TEST_F(CnrtoolTest, OutputsThatAreNotRegularFilesAreStreamed)
{
    writeBytes(at("in.nv21"), makeFrames(64, 36, 2, 5));
    // The expected bytes come from a run into an ordinary new file, the simplest kind of output;
    // the links, pipes and the FIFO below are compared with it.
    ASSERT_EQ(tool({"convert", "-i", "in.nv21", "-o", "expected.nv12", "-W", "64", "-H", "36"}).status, 0);
    const Bytes expected = readBytes(at("expected.nv12"));
    // The format is given outright because names such as stdout and fifo have no suffix to tell
    // it. The string ends in "-o ", so a test completes it with the output's name and any
    // redirection.
    const std::string cnrtool = std::string("'") + CNRTOOL_PATH + "' convert -i in.nv21 -W 64 -H 36 --output-format nv12 -o ";
    const auto onlyFiles = [&](const std::set<std::string> &names) {
        std::set<std::string> found;
        // Compares the complete list of names, so an extra file fails as well as a missing one.
        // The test has to name its own files, including those made by shell redirection.
        for (const auto &entry : fs::directory_iterator(dir)) {
            found.insert(entry.path().filename().string());
        }
        EXPECT_EQ(found, names) << "no temporary file is left";
    };
    // A link to the descriptor of standard output, as /dev/stdout is.
    fs::create_symlink("/proc/self/fd/1", at("stdout"));
    Result r = shell(cnrtool + "stdout > captured.nv12");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(at("captured.nv12")), expected);
    // Had the output been renamed into place, the link would now be a regular file and
    // captured.nv12 would be empty.
    EXPECT_TRUE(fs::is_symlink(at("stdout")));
    onlyFiles({"in.nv21", "expected.nv12", "stdout", "captured.nv12"});
    // The same through a pipe.
    r = shell(cnrtool + "stdout | cat > piped.nv12");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(at("piped.nv12")), expected);
    // A link to a regular file replaces that file whole, as a new file with
    // its mode (a new inode: renamed into place), and stays a link.
    writeText(at("target.nv12"), "old");
    // Mode 0600 differs from the 0644 a new file commonly gets, so the check at the end can tell a
    // kept mode from a default one.
    fs::permissions(at("target.nv12"), fs::perms::owner_read | fs::perms::owner_write);
    struct stat before, after;
    ASSERT_EQ(stat(at("target.nv12").c_str(), &before), 0);
    fs::create_symlink("target.nv12", at("link.nv12"));
    r = shell(cnrtool + "link.nv12");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(at("link.nv12")));
    EXPECT_EQ(readBytes(at("target.nv12")), expected);
    ASSERT_EQ(stat(at("target.nv12").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    // A FIFO stays a FIFO.
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    // The reader starts first and in the background, because opening a FIFO for writing waits
    // until someone opens it for reading. The tool's status is saved before wait replaces it, and
    // wait lets cat finish the file before the test reads it.
    r = shell("cat fifo > fromfifo.nv12 & " + cnrtool + "fifo; status=$?; wait; exit $status");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(at("fromfifo.nv12")), expected);
    EXPECT_TRUE(fs::is_fifo(at("fifo")));
    onlyFiles({"in.nv21", "expected.nv12", "stdout", "captured.nv12", "piped.nv12", "target.nv12", "link.nv12",
               "fifo", "fromfifo.nv12"});
}

// Standard input or output that is the input file counts as that file.
TEST_F(CnrtoolTest, StandardStreamsThatAreTheInputAreRefused)
{
    writeTuningFile(at("t.json"), testTuning());
    const Bytes frames = makeFrames(64, 36, 2, 5);
    writeBytes(at("in.nv21"), frames);
    // Reading a file while appending to it would not end: time and size are capped.
    const std::string cnrtool =
        std::string("ulimit -f 2048; timeout 60 '") + CNRTOOL_PATH + "' denoise -W 64 -H 36 -t t.json ";
    // The three ways to meet the input: as standard input, as standard output, and as both. Output
    // is redirected with >> because > would have the shell empty the file before the tool starts,
    // and there would be no unchanged input left to check.
    for (const std::string &command : {cnrtool + "-i - -o in.nv21 < in.nv21", cnrtool + "-i in.nv21 -o - >> in.nv21",
                                       cnrtool + "-i - -o - < in.nv21 >> in.nv21"}) {
        SCOPED_TRACE(command);
        const Result r = shell(command);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("the output is the input file"), std::string::npos) << r.err;
        EXPECT_EQ(readBytes(at("in.nv21")), frames) << "the input is unchanged";
    }
    // A copy of the input on standard input is another file.
    writeBytes(at("copy.nv21"), frames);
    // The copy has the same bytes as in.nv21 but is another file, so writing over in.nv21 is
    // allowed. Files are told apart by identity, not by content.
    const Result r = shell(cnrtool + "-i - -o in.nv21 < copy.nv21");
    EXPECT_EQ(r.status, 0) << r.err;
}

// The temporary file fits whenever the output's name does, and a replaced
// file keeps its permissions.
TEST_F(CnrtoolTest, ReplacedOutputsKeepTheirNameRoomAndMode)
{
    writeBytes(at("in.nv21"), makeFrames(64, 36, 1, 5));
    const auto convert = [&](const std::string &out) {
        return tool({"convert", "-i", "in.nv21", "-W", "64", "-H", "36", "-o", out});
    };
    // 255 bytes is the usual limit for one file name on Linux. A temporary name made by adding a
    // suffix to a name of 240 to 255 bytes could go over it, so the lengths near the limit test
    // that the output's own name decides.
    for (const size_t length : {200, 239, 240, 250, 255}) {
        SCOPED_TRACE(length);
        // The suffix .nv21 is five characters, so the whole name has exactly the wanted length.
        const std::string name = std::string(length - 5, 'n') + ".nv21";
        const Result r = convert(name);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(at(name)));
        fs::remove(at(name));
    }
    // One byte over the limit. Now the output's own name is refused by the file system, and its
    // error text must reach the user with status 2.
    const Result r = convert(std::string(256, 'n'));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;

    for (const mode_t mode : {0600, 0640, 0444, 0755}) {
        SCOPED_TRACE(mode);
        writeText(at("out.nv21"), "old");
        // chmod() is not affected by the umask, so the file has exactly this mode before the run,
        // whatever the environment of the test.
        ASSERT_EQ(chmod(at("out.nv21").c_str(), mode), 0);
        // For 0444 the run must succeed as well: putting a new file in the place of an old one
        // needs write permission on the directory, not on the old file.
        ASSERT_EQ(convert("out.nv21").status, 0);
        struct stat st;
        ASSERT_EQ(stat(at("out.nv21").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        // 3456 bytes, one whole frame, shows that the old three-byte text was really replaced and
        // not just left with its mode.
        EXPECT_EQ(st.st_size, 64 * 36 * 3 / 2);
    }
    // A new file gets the permissions of any new file.
    const mode_t mask = umask(022);
    ASSERT_EQ(convert("new.nv21").status, 0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(at("new.nv21").c_str(), &st), 0);
    // The child inherits the umask of 022 set before the run, and 0666 without those bits is 0644.
    // Setting it in the test makes the result the same whatever mask the tests were started with.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Without --verbose the library's messages show only when a call fails;
// with it, every one shows: cnr_init's version line, and when the library is
// switched off ("cnr" set to "no") each frame's saying so.
TEST_F(CnrtoolTest, LibraryMessagesShowWithVerbose)
{
    writeTuningFile(at("t.json"), testTuning());
    const Bytes frames = makeFrames(64, 36, 2, 5);
    writeBytes(at("in.nv21"), frames);
    // Begins with a blank so that an assignment such as cnr=no can be put directly in front. The
    // shell then sets the variable for that one command.
    const std::string denoise = std::string(" '") + CNRTOOL_PATH + "' denoise -i in.nv21 -o out.nv21 -W 64 -H 36 -t t.json";
    const auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    // The same two runs are made without and with -v; the expected count is 0 in the first pass,
    // so a library line that slips through on a successful run fails there.
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "quiet");
        const std::string command = verbose ? denoise + " -v" : denoise;
        Result r = shell("check_cnr_version=yes" + command);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.err, "E/HDR: "), verbose ? 1u + 2u * 2u : 0u) << "the version line, a stripe and a frame line per frame: " << r.err;
        EXPECT_NE(readBytes(at("out.nv21")), frames);

        r = shell("cnr=no" + command);
        ASSERT_EQ(r.status, 0) << r.err;
        // Being switched off is not a failure, so the exit status is 0 and, without -v, the
        // library's lines stay hidden.
        EXPECT_EQ(count(r.err, "cnr no"), verbose ? 2u : 0u) << "one line per frame: " << r.err;
        EXPECT_EQ(readBytes(at("out.nv21")), frames) << "switched off, the library leaves the frames as they are";
    }
}

namespace {

// Inputs no one means: endless devices, directories, ladders JSON would not
// read. Each is refused in one line with exit status 2, quickly (nothing read
// to the end of /dev/zero), and nothing is written.
TEST_F(CnrtoolTest, HostileInputsAreRefusedQuicklyInOneLine)
{
    writeTuningFile(at("t.json"), testTuning());
    writeBytes(at("in.nv21"), makeFrames(64, 64, 1, 5));
    fs::create_directory(at("folder"));
    // A valid ladder point without its closing brace. The two files built from it add one
    // offending field and close it themselves, so the rest of the point is not what gets refused.
    const std::string off = "{\"noise\": 1, \"tuning\": \"off\"";
    writeText(at("plus.json"), "{\"points\": [{\"noise\": +3, \"tuning\": \"off\"}]}");
    writeText(at("zero.json"), "{\"points\": [{\"noise\": 03.1, \"tuning\": \"off\"}]}");
    // The second noise is textually later and otherwise fine, so accepting it would mean that one
    // of the two values was silently dropped.
    writeText(at("twice.json"), "{\"points\": [" + off + ", \"noise\": 2}]}");
    // 40 bytes against the limit of 31 for a label.
    writeText(at("label.json"), "{\"points\": [" + off + ", \"level\": \"" + std::string(40, 'x') + "\"}]}");
    const std::vector<std::string> raw = {"-W", "64", "-H", "64"};
    const auto with = [&](std::vector<std::string> a, const std::vector<std::string> &extra) {
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // Unlike the fixture's tool(), passes std::nullopt for standard output, so the text comes back
    // in r.out and can be checked to be empty.
    const auto captured = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv{CNRTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return cnrtooltest::runProgram(argv, dir, dir, "", std::nullopt);
    };
    const std::vector<std::string> autoDenoise = {"denoise", "-i", "in.nv21", "-o", "out.nv21", "-t", "auto"};
    const struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {"endless ladder", with(autoDenoise, with({"--ladder", "/dev/zero"}, raw)),
         "tuning ladder /dev/zero: too large for a ladder (more than 16 MB)"},
        {"ladder is a directory", with(autoDenoise, with({"--ladder", "folder"}, raw)),
         "tuning ladder folder: is a directory"},
        {"ladder with a plus sign", with(autoDenoise, with({"--ladder", "plus.json"}, raw)),
         "tuning ladder plus.json: points[0].noise: '+3' is not a number as JSON writes one (no '+' sign)"},
        {"ladder with a leading zero", with(autoDenoise, with({"--ladder", "zero.json"}, raw)),
         "tuning ladder zero.json: points[0].noise: '03.1' is not a number as JSON writes one (no leading zero)"},
        {"ladder with a key twice", with(autoDenoise, with({"--ladder", "twice.json"}, raw)),
         "tuning ladder twice.json: points[0].noise is given twice"},
        {"ladder with a long label", with(autoDenoise, with({"--ladder", "label.json"}, raw)),
         "tuning ladder label.json: points[0].level is 40 bytes long: it holds at most 31"},
        {"endless tuning", with({"denoise", "-i", "in.nv21", "-o", "out.nv21", "-t", "/dev/zero"}, raw),
         "/dev/zero: cannot read the tuning: too large (more than 16 MB)"},
        {"endless tuning to check", {"tuning", "check", "/dev/zero"},
         "/dev/zero: cannot read the tuning: too large (more than 16 MB)"},
        {"endless estimate", with({"estimate", "-i", "/dev/zero"}, raw),
         "/dev/zero: too large: more than 16384 frames to estimate in one run"},
        {"endless estimate as JSON", with({"estimate", "--json", "-i", "/dev/zero"}, raw),
         "/dev/zero: too large: more than 16384 frames to estimate in one run"},
        {"endless PNG", {"estimate", "-i", "/dev/zero", "-f", "png"}, "/dev/zero: not a PNG or JPEG image"},
        {"endless compare", with({"compare", "-r", "/dev/zero", "-i", "in.nv21"}, raw),
         "/dev/zero: too large to hold in memory (more than 256 MB of frames from a stream)"},
    };
    // The ladders and the input are written by now, so later differences come from the runs.
    const auto before = snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // steady_clock does not jump when the system time is set, so the measured seconds are
        // those that passed. The limit of 30 is generous on purpose: it is there to catch a run
        // that keeps reading an endless device, not to measure speed.
        const auto start = std::chrono::steady_clock::now();
        const Result r = captured(c.args);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 2) << r.err;
        // The whole error text is compared, so a library line, a second message or a missing
        // newline fails the case.
        EXPECT_EQ(r.err, std::string("cnrtool: ") + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_LT(seconds, 30.0);
        EXPECT_TRUE(snapshot() == before) << "the directory changed";
    }
}

// cnr() leaves the frames as they are, with success, for any value of the
// switch but "yes": the tool says so in place of "denoised".
TEST_F(CnrtoolTest, SaysWhenTheSwitchLeavesFramesAsTheyAre)
{
    writeTuningFile(at("t.json"), testTuning());
    const Bytes frames = makeFrames(64, 36, 2, 5);
    writeBytes(at("in.nv21"), frames);
    const std::string denoise = std::string(" '") + CNRTOOL_PATH + "' denoise -i in.nv21 -o out.nv21 -W 64 -H 36 -t t.json";
    // The switch is compared exactly: other spellings of yes, with capitals, count as off just
    // like "no", and the message must quote the value as it was given.
    for (const char *value : {"Yes", "1", "true", "YES", "on", "no"}) {
        // With -v the library's own lines are printed too, so the message is searched for anywhere
        // in the text instead of being compared as a whole.
        for (const char *verbose : {"", " -v"}) {
            SCOPED_TRACE(std::string(value) + verbose);
            const Result r = shell(std::string("cnr=") + value + denoise + verbose);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(std::string("cnrtool: the library is switched off (cnr=") + value +
                                 "; only cnr=yes denoises): 2 frames of 64x36 left as they are, written to out.nv21\n"),
                      std::string::npos)
                << r.err;
            // Saying "denoised" about frames that were only copied would mislead the user,
            // although the exit status is 0.
            EXPECT_EQ(r.err.find("denoised"), std::string::npos) << r.err;
            EXPECT_EQ(readBytes(at("out.nv21")), frames);
        }
    }
    // The opposite case, with the same command: set to yes, the usual summary returns and the word
    // "switched off" is absent.
    const Result r = shell("cnr=yes" + denoise);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cnrtool: denoised 2 frames of 64x36 to out.nv21"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("switched off"), std::string::npos) << r.err;
}

// File names and labels with control bytes, and bytes that are not UTF-8:
// shown escaped on the terminal, replaced in JSON, never a raw exception.
TEST_F(CnrtoolTest, NamesAreEscapedForTheTerminalAndForJson)
{
    // 0xff cannot occur in UTF-8, 0x1b followed by [31m would turn a terminal's text red, 0x07
    // rings its bell, and a carriage return would let later text overwrite the line.
    const std::string name = "a\xff\x1b[31mb\x07\rc.nv21";
    // The form expected on the terminal: each such byte as a backslash, x and two lowercase hex
    // digits, with the printable characters between them untouched.
    const std::string shown = "a\\xff\\x1b[31mb\\x07\\x0dc.nv21";
    writeBytes(at(name), makeFrames(64, 64, 1, 5));
    // Standard output kept, for the report.
    const auto tool = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv{CNRTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // This local tool hides the fixture's function of the same name for the rest of the test
        // and keeps standard output in r.out.
        return cnrtooltest::runProgram(argv, dir, dir, "", std::nullopt);
    };
    Result r = tool({"estimate", "-i", name, "-W", "64", "-H", "64"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(shown + ": noise ", 0), 0u) << r.out << r.err;
    r = tool({"estimate", "--json", "-i", name, "-W", "64", "-H", "64"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the 0xff is replaced, by the three bytes of U+FFFD. Control characters are valid in a
    // JSON string when escaped, so after parsing they are back as they were.
    EXPECT_EQ(json::parse(r.out)["input"], "a\xef\xbf\xbd\x1b[31mb\x07\rc.nv21");
    r = tool({"compare", "-r", name, "-i", name, "-W", "64", "-H", "64", "--json", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["tests"][0]["test"], "a\xef\xbf\xbd\x1b[31mb\x07\rc.nv21");
    r = tool({"compare", "-r", name, "-i", name, "-W", "64", "-H", "64"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("reference " + shown + ": 1 frame"), std::string::npos) << r.out;
    // The report as a whole must contain no escape byte, not just the part that names the
    // reference.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    r = tool({"estimate", "-i", name + ".missing", "-W", "64", "-H", "64"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cnrtool: " + shown + ".missing: No such file or directory\n");
    writeTuningFile(at(name + ".json"), testTuning());
    r = tool({"tuning", "check", name + ".json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(shown + ".json: a valid tuning\n", 0), 0u) << r.out;
    // A ladder label in --verbose.
    writeText(at("l.json"), "{\"points\": [{\"noise\": 1, \"tuning\": \"off\", \"level\": \"x\\u001b]0;t\\u0007\"}]}");
    r = tool({"denoise", "-i", name, "-o", "out.nv21", "-W", "64", "-H", "64", "-t", "auto", "--ladder", "l.json", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\"x\\x1b]0;t\\x07\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
    // printable itself: valid UTF-8 passes, C1 controls and stray bytes do not.
    EXPECT_EQ(cnrdesk::printable("caf\xc3\xa9 \xe2\x82\xac"), "caf\xc3\xa9 \xe2\x82\xac");
    // The literal is split because a hex escape takes as many hex digits as follow, and the 2 of
    // "2J" would be read as part of \x9b. The two bytes are valid UTF-8 for a C1 control
    // character, which some terminals treat like escape and a bracket.
    EXPECT_EQ(cnrdesk::printable("\xc2\x9b" "2J"), "\\xc2\\x9b2J");
    // The first two bytes of a three-byte character. With the third missing they are stray bytes
    // and are escaped one by one.
    EXPECT_EQ(cnrdesk::printable("\xe2\x82"), "\\xe2\\x82");
    EXPECT_EQ(cnrdesk::printable("\x7f\t\n"), "\\x7f\\x09\\x0a");
}

}  // namespace

namespace {

// A PNG of `format` (libpng's simplified formats) from its pixels.
void writePngAs(const fs::path &path, const Bytes &pixels, int width, int height, png_uint_32 format)
{
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    // The first 0 is convert_to_8bit: samples of a linear format are written with 16 bits as they
    // are. The second is the row stride, meaning rows without gaps. ASSERT works here because the
    // function returns void.
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) << image.message;
}

// The RGBA pixels of a PNG as they are stored (8-bit).
Bytes readPngRgba(const fs::path &path, int *width, int *height)
{
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return {};
    }
    // Asking for RGBA keeps the stored alpha, which readPngRgb() would lose. The failure path is
    // the same as there: no bytes, and width and height left as they were.
    image.format = PNG_FORMAT_RGBA;
    Bytes rgba(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) << image.message;
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    return rgba;
}

}  // namespace

// Inputs are images by their first bytes, whatever their names, read one
// after another; what reading converts is told in one line.
// A JPEG of rgb (or of its green alone as grey), progressive or baseline,
// with a restart marker every MCU row when asked.
Bytes encodeJpeg(const Bytes &rgb, int width, int height, bool progressive, bool restarts, bool grey)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The standard handler ends the process on a fatal error, so a mistake in the settings below
    // would stop the whole test program and not just fail one test.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char *data = nullptr;
    unsigned long size = 0;
    // With data null and size 0, libjpeg allocates the buffer and enlarges it as needed. It uses
    // malloc(), so this function has to free it.
    jpeg_mem_dest(&info, &data, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults() chooses the stored colour space from in_color_space, so the input fields
    // must be set before it. Quality, progression and restarts come after it because it would
    // reset them.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 60, TRUE);
    if (progressive) {
        jpeg_simple_progression(&info);
    }
    if (restarts) {
        info.restart_in_rows = 1;
    }
    jpeg_start_compress(&info, TRUE);
    Bytes row(static_cast<size_t>(width) * 3);
    while (info.next_scanline < info.image_height) {
        // The source has three bytes a pixel even when grey is asked for. next_scanline is
        // advanced by jpeg_write_scanlines(), which is what ends the loop.
        const uint8_t *from = &rgb[size_t{3} * width * info.next_scanline];
        for (int x = 0; x < width; ++x) {
            if (grey) {
                // Grey rows fill just the first width bytes of the buffer, which is sized for
                // colour; libjpeg reads as many as input_components calls for.
                row[x] = from[3 * x + 1];
            } else {
                std::copy(from + 3 * x, from + 3 * x + 3, &row[3 * x]);
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Finishing flushes the last bytes and stores the final buffer address and length in data and
    // size, so the copy below must come after it.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(data, data + size);
    free(data);
    return out;
}

// JPEGs one after another in a file are found by their markers: several
// scans (progressive), restart markers and stuffed bytes in the scans, and
// grey, each image the frame it gives alone, with one job and with several;
// an image cut inside a scan is refused before anything is written.
TEST_F(CnrtoolTest, JpegImagesAreFoundByTheirMarkers)
{
    const int w = 48, h = 40;
    const Bytes rgb = makeRgb(w, h, 5);
    writeTuningFile(at("t.json"), testTuning());
    const struct {
        const char *name;
        bool progressive, restarts, grey;
    } kinds[] = {{"baseline", false, false, false},
                 {"progressive", true, false, false},
                 {"restarts", false, true, false},
                 {"progressive with restarts", true, true, false},
                 {"grey progressive", true, false, true}};
    // all collects the JPEG files one behind the other and alone the frames each gives by itself,
    // in the same order. The run over the joined file must reproduce alone exactly.
    Bytes all, alone;
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        const Bytes jpeg = encodeJpeg(rgb, w, h, k.progressive, k.restarts, k.grey);
        writeBytes(at("one.jpg"), jpeg);
        const Result r = tool({"denoise", "-i", "one.jpg", "-o", "one.nv21", "-t", "t.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes frame = readBytes(at("one.nv21"));
        all.insert(all.end(), jpeg.begin(), jpeg.end());
        alone.insert(alone.end(), frame.begin(), frame.end());
    }
    writeBytes(at("all.jpg"), all);
    // One job and four must give the same bytes, so frames have to be written in the order of the
    // images, whichever finishes first.
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("jobs ") + jobs);
        const Result r = tool({"denoise", "-i", "all.jpg", "-o", "all.nv21", "-t", "t.json", "-j", jobs});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readBytes(at("all.nv21")), alone);
    }
    // The last 40 bytes belong to the fifth image, so four whole images come before the cut one.
    // The message must say image 5, and the output must not exist even though four frames could
    // have been made.
    const Bytes cut(all.begin(), all.begin() + static_cast<long>(all.size() - 40));
    writeBytes(at("cut.jpg"), cut);
    const Result r = tool({"denoise", "-i", "cut.jpg", "-o", "cut.nv21", "-t", "t.json", "-j", "2"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cut.jpg: image 5: "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(at("cut.nv21")));
}

// Writes one 40x32 picture as PNG in four pixel formats and as JPEG, partly under names that
// suggest another type, and converts each to NV21. Whether the result equals the frame of the
// original pixels, and which note the tool prints, depends on what the file holds. The second half
// runs several images from one file with one worker and with three, and follows alpha into PNG and
// JPEG.
TEST_F(CnrtoolTest, ImagesAreReadByContent)
{
    const int w = 40, h = 32;
    const Bytes rgb = makeRgb(w, h, 7);
    writePngFile(at("rgb.png"), rgb, w, h);
    Bytes wide, grey, rgba;
    for (size_t i = 0; i < rgb.size(); ++i) {
        // Both bytes of a sample are v, so it reads as v * 257 in either byte order, and scaling
        // 16 bits to 8 gives back exactly v. That is why the 16-bit file can be expected to match
        // the 8-bit one byte for byte.
        wide.push_back(rgb[i]);   // 16-bit little-endian host order: v * 257
        wide.push_back(rgb[i]);
    }
    for (size_t i = 0; i < rgb.size() / 3; ++i) {
        grey.push_back(rgb[3 * i + 1]);
        // The alpha changes from pixel to pixel and covers many values, so a constant or shifted
        // alpha would be noticed when it is read back.
        rgba.insert(rgba.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], static_cast<uint8_t>(i * 7 % 256)});
    }
    writePngAs(at("wide.png"), wide, w, h, PNG_FORMAT_LINEAR_RGB);
    writePngAs(at("grey.png"), grey, w, h, PNG_FORMAT_GRAY);
    writePngAs(at("alpha.png"), rgba, w, h, PNG_FORMAT_RGBA);
    {
        FILE *file = fopen(at("photo.jpg").c_str(), "wb");
        cnrdesk::writeJpeg(file, "photo.jpg", rgb, w, h, 90);
        fclose(file);
    }
    // Copies under wrong suffixes: a PNG named like a raw frame and a JPEG named like a PNG.
    // Judged by name, the first would need -W and -H and the second would fail to decode.
    fs::copy_file(at("rgb.png"), at("png.nv21"));
    fs::copy_file(at("photo.jpg"), at("jpeg.png"));
    Bytes two = readBytes(at("rgb.png")), jpeg = readBytes(at("photo.jpg"));
    two.insert(two.end(), two.begin(), two.end());
    two.insert(two.end(), jpeg.begin(), jpeg.end());
    // Holds rgb.png twice and then photo.jpg, with nothing between them, so the reader has to find
    // where each image ends.
    writeBytes(at("three.bin"), two);

    const cnrdesk::Frame reference = cnrdesk::frameFromRgb(rgb.data(), w, h);
    const size_t frameSize = cnrdesk::rawFrameBytes(w, h);
    const struct Case {
        const char *name;
        const char *input;  // "-": three.bin on standard input
        size_t frames;
        const char *message;  // the line before the summary ("": none)
        bool sameAsRgb;       // the frame is rgb.png's, byte for byte
    } cases[] = {
        {"8-bit PNG", "rgb.png", 1, "", true},
        {"16-bit PNG", "wide.png", 1, "wide.png: 16-bit samples scaled to 8 bits", true},
        {"grey PNG", "grey.png", 1, "grey.png: grey read as colour", false},
        {"PNG with alpha into NV21", "alpha.png", 1, "alpha.png: the alpha channel is dropped (nv21 holds none)", true},
        {"JPEG", "photo.jpg", 1, "", false},
        {"PNG named .nv21", "png.nv21", 1, "", true},
        {"JPEG named .png", "jpeg.png", 1, "", false},
        {"PNG, PNG and JPEG on standard input", "-", 3, "", true},
        {"PNG, PNG and JPEG in one file", "three.bin", 3, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool piped = std::string(c.input) == "-";
        const Result r = tool({"convert", "-i", c.input, "-o", "out.nv21"}, piped ? at("three.bin").string() : "");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string summary = "cnrtool: converted " + std::to_string(c.frames) + " frame" +
                                    (c.frames == 1 ? "" : "s") + " of 40x32 to out.nv21\n";
        // The whole error text is the optional note followed by the summary. A note for a case
        // that expects none, or a library line, fails the comparison.
        EXPECT_EQ(r.err, (*c.message ? "cnrtool: " + std::string(c.message) + "\n" : std::string()) + summary);
        const Bytes out = readBytes(at("out.nv21"));
        ASSERT_EQ(out.size(), c.frames * frameSize);
        // Compares the first frame. For the files with three images that is the first copy of
        // rgb.png; the length check above covers the number of the others.
        if (c.sameAsRgb) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(frameSize)), frameBytes(reference));
        }
        if (std::string(c.input) == "grey.png") {
            // In full range a grey pixel's luma is its own value, so the luma plane equals the
            // grey samples without scaling, and the w * h / 2 = 640 chroma bytes are all at the
            // neutral 128.
            EXPECT_EQ(Bytes(out.begin(), out.begin() + w * h), grey);
            EXPECT_EQ(std::count(out.begin() + w * h, out.end(), 128), static_cast<long>(w * h / 2)) << "no chroma";
        }
        if (std::string(c.input) == "photo.jpg" || std::string(c.input) == "jpeg.png") {
            // JPEG is lossy: near the frame of its pixels.
            const Bytes want = frameBytes(reference);
            double error = 0;
            for (size_t i = 0; i < frameSize; ++i) {
                // The subtraction of two bytes is done in int, so it may be negative before abs().
                // The sum divided by the frame's size is the mean difference per byte, over luma
                // and chroma together.
                error += std::abs(out[i] - want[i]);
            }
            EXPECT_LT(error / static_cast<double>(frameSize), 4.0);
        }
    }

    // The images of one file are shared out across workers as raw frames
    // are, with the bytes of one worker; each is the image read alone.
    writeTuningFile(at("t.json"), testTuning());
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("jobs ") + jobs);
        // The job count is part of the output's name, so both results remain for the comparison
        // after the loop.
        const Result r = tool({"denoise", "-i", "three.bin", "-o", std::string("three.") + jobs + ".nv21", "-t",
                               "t.json", "-j", jobs});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("denoised 3 frames of 40x32"), std::string::npos) << r.err;
    }
    const Bytes one = readBytes(at("three.1.nv21"));
    EXPECT_EQ(readBytes(at("three.3.nv21")), one);
    ASSERT_EQ(tool({"denoise", "-i", "photo.jpg", "-o", "photo.nv21", "-t", "t.json"}).status, 0);
    ASSERT_EQ(one.size(), 3 * frameSize);
    // The third frame starts at 2 * frameSize and comes from the JPEG. Equality with photo.jpg
    // denoised alone shows that the PNGs before it do not affect it.
    EXPECT_EQ(Bytes(one.begin() + static_cast<long>(2 * frameSize), one.end()), readBytes(at("photo.nv21")));

    // Alpha is carried through into a PNG as it is, and told dropped into a JPEG.
    writeTuningFile(at("t.json"), testTuning());
    Result r = tool({"denoise", "-i", "alpha.png", "-o", "out.png", "-t", "t.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The input's name contains the word too, so this fails for a note about dropped alpha and for
    // any other line that names the input.
    EXPECT_EQ(r.err.find("alpha"), std::string::npos) << r.err;
    int ow = 0, oh = 0;
    const Bytes back = readPngRgba(at("out.png"), &ow, &oh);
    ASSERT_EQ(back.size(), rgba.size());
    // Every fourth byte from index 3 is alpha. The colour bytes between are skipped because
    // denoising may change them.
    for (size_t i = 3; i < rgba.size(); i += 4) {
        ASSERT_EQ(back[i], rgba[i]) << "alpha of pixel " << i / 4;
    }
    r = tool({"convert", "-i", "alpha.png", "-o", "out.jpg", "--quality", "80"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cnrtool: alpha.png: the alpha channel is dropped (jpeg holds none)\n"), std::string::npos)
        << r.err;
    const Bytes written = readBytes(at("out.jpg"));
    ASSERT_GE(written.size(), 3u);
    // 0xff 0xd8 is the marker that starts a JPEG stream.
    EXPECT_EQ(written[0], 0xff);
    EXPECT_EQ(written[1], 0xd8) << "a JPEG, not raw bytes";
}

// Frames of any size: odd images are padded to even and cropped back, and
// widths that the library does not take are padded for it by repeating the
// edge, so that nothing outside the frame bleeds into it.
TEST_F(CnrtoolTest, AnySizeIsPaddedAndCroppedBack)
{
    writeTuningFile(at("t.json"), testTuning());
    cnrdesk::Session session;
    const cnrdesk::Tuning held = testTuning();   // the record points into it
    const CnrTuning tuning = held.record();
    // 1366 is even but not a multiple of 8, so only the library's padding applies, to 1368.
    // 1281x721 is odd both ways: it is read as 1282x722, and the width is then padded to 1288.
    for (const auto &[w, h] : std::vector<std::pair<int, int>>{{1366, 768}, {1281, 721}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // Noisy on the left, flat on the right up to the edge.
        Bytes rgb = makeRgb(w, h, 5);
        // The right half is one colour, so chroma that leaks in from padding of another value
        // would show at the right edge, where noise would otherwise hide it.
        for (int y = 0; y < h; ++y) {
            for (int x = w / 2; x < w; ++x) {
                uint8_t *p = &rgb[3 * (static_cast<size_t>(y) * w + x)];
                p[0] = 200, p[1] = 90, p[2] = 40;
            }
        }
        writePngFile(at("in.png"), rgb, w, h);
        const Result r = tool({"denoise", "-i", "in.png", "-o", "out.png", "-t", "t.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        int ow = 0, oh = 0;
        const Bytes out = readPngRgb(at("out.png"), &ow, &oh);
        EXPECT_EQ(ow, w);
        EXPECT_EQ(oh, h);

        // The denoised frame is that of the frame padded by hand to the
        // library's rule, cropped.
        cnrdesk::Frame frame = cnrdesk::readPng(at("in.png").string());
        // The frame's own size, already even, and its width rounded up to a multiple of 8: (1282 +
        // 7) / 8 * 8 = 1288.
        const int ew = frame.width, eh = frame.height, pw = (ew + 7) / 8 * 8;
        ASSERT_EQ(eh % 2, 0);
        Bytes padded(static_cast<size_t>(pw) * eh / 2);
        for (int y = 0; y < eh / 2; ++y) {
            for (int x = 0; x < pw; ++x) {
                // Beyond the right edge the last V and U pair is repeated. x % 2 keeps the two
                // channels apart: with ew = 1282, x = 1282 takes byte 1280 and x = 1283 takes byte
                // 1281. Repeating just the last byte would put U values into V.
                padded[static_cast<size_t>(y) * pw + x] =
                    frame.chroma[static_cast<size_t>(y) * ew + std::min(x, ew - 2 + x % 2)];
            }
        }
        // The library is called directly on the chroma padded by hand, while session.denoise()
        // gets the unpadded frame and has to pad by itself. Both work in place, so padded and
        // frame.chroma hold the results compared next.
        ASSERT_EQ(cnr(padded.data(), pw, eh, &tuning), 0);
        session.denoise(frame, tuning, "frame");
        // Rows are compared one at a time because their strides differ, pw in the padded buffer
        // and ew in the frame. Only the first ew bytes count; the padding is cropped away.
        for (int y = 0; y < eh / 2; ++y) {
            ASSERT_TRUE(std::equal(frame.chroma.begin() + static_cast<long>(y) * ew,
                                   frame.chroma.begin() + static_cast<long>(y + 1) * ew,
                                   padded.begin() + static_cast<long>(y) * pw))
                << "chroma row " << y;
        }
        // The flat region at the edge stays flat.
        const Bytes flatRgb{200, 90, 40, 200, 90, 40, 200, 90, 40, 200, 90, 40};
        // Converting a 2x2 picture of the flat colour gives one chroma pair, the value the last
        // pair of each row must keep within 1 after denoising.
        const cnrdesk::Frame flat = cnrdesk::frameFromRgb(flatRgb.data(), 2, 2);
        for (int y = 0; y < eh / 2; ++y) {
            for (int x = ew - 2; x < ew; ++x) {
                ASSERT_NEAR(frame.chroma[static_cast<size_t>(y) * ew + x], flat.chroma[x % 2], 1)
                    << "(" << x << ", " << y << ")";
            }
        }
    }
    session.finish();
}
