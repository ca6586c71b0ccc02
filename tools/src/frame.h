// Frames as cnrtool handles them: 4:2:0 semi-planar (NV21 or NV12) in memory,
// read from and written to raw files, standard input and output, or PNG.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>
#include <vector>

#include "cnr.h"

namespace cnrtool {

enum class Format { Nv21, Nv12, Png };

// "nv21", "nv12" or "png".
const char *formatName(Format format);
// The format a path names by its extension (.nv21, .nv12, .png, any case);
// `override` wins when given. Anything else, standard input/output "-"
// included, is raw NV21.
Format formatOf(const std::string &path, const std::optional<Format> &override);

// One frame: width x height luma bytes, then height / 2 rows of width bytes
// of interleaved chroma, in the order of `layout` (NV21: V then U).
struct Frame {
    int width = 0;
    int height = 0;
    Format layout = Format::Nv21;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
};

// Bytes of one raw frame: width * height * 3 / 2.
size_t rawFrameBytes(int width, int height);

// The largest frame the library takes.
constexpr int kMaxFrameWidth = CNR_MAX_WIDTH;
constexpr int kMaxFrameHeight = CNR_MAX_HEIGHT;

// Refuses, as an input error naming `what`, a size the library cannot take:
// the width must be a positive multiple of 8 up to kMaxFrameWidth, the height
// positive and even up to kMaxFrameHeight.
void checkFrameSize(int width, int height, const std::string &what);

// Swaps the two bytes of every chroma pair when `layout` differs (NV21 <-> NV12).
void convertLayout(Frame &frame, Format layout);

// BT.601 full range (the JPEG matrix), chroma by 2x2 box average; the frame is
// NV21. rgb holds width * height RGB triples.
Frame frameFromRgb(const uint8_t *rgb, int width, int height);
// The inverse matrix, chroma upsampled bilinearly with the samples sited at
// the centre of their 2x2 block; rounded and clamped to 0..255.
std::vector<uint8_t> rgbFromFrame(const Frame &frame);

// The largest input read whole: a tuning, a ladder or another JSON file
// (kMaxTextBytes), a PNG (kMaxPngBytes), and the frames of one raw input held
// at once (kMaxHeldBytes from a file: room for the largest frame the library
// takes; kMaxStreamHeldBytes from a stream, whose size is not known).
// Larger inputs, and endless ones such as /dev/zero, are refused as too large.
constexpr size_t kMaxTextBytes = size_t{16} << 20;
constexpr size_t kMaxPngBytes = size_t{1} << 30;
constexpr size_t kMaxHeldBytes = size_t{8} << 30;
constexpr size_t kMaxStreamHeldBytes = size_t{256} << 20;

// The whole contents of a file, or of standard input for "-". An input error
// naming the path when it cannot be read, is a directory or holds more than
// `limit` bytes; `what` (if not empty) leads the system's reason.
std::string readWhole(const std::string &path, const std::string &what, size_t limit = kMaxTextBytes);

// Text for a terminal: control bytes (ESC, BEL, CR, ... and the C1 controls)
// and bytes that are not UTF-8 shown as \xNN; everything else as it is.
std::string printable(const std::string &text);

// PNG files ("-": standard input/output). Reading converts to NV21. The size
// in the header is checked first: sizes that checkFrameSize refuses, and
// sizes that the compressed data is far too short to hold, are refused before
// any pixel memory is allocated. Any PNG colour type is accepted (alpha is
// composited onto black).
Frame readPng(const std::string &path);
// The same for a PNG held in memory; `name` leads messages.
Frame decodePng(const uint8_t *data, size_t size, const std::string &name);
void writePng(FILE *file, const std::string &name, const std::vector<uint8_t> &rgb, int width, int height);

// Reads raw frames one at a time from a file or standard input ("-"). A file
// whose size is not a whole, non-zero number of frames is refused up front;
// standard input that ends inside a frame is refused when it happens.
struct RawReader {
    RawReader(const std::string &path, int width, int height, Format layout);
    ~RawReader();
    RawReader(const RawReader &) = delete;
    RawReader &operator=(const RawReader &) = delete;

    // Fills `frame` with the next frame; false at the end of the input.
    bool next(Frame &frame);
    // Frames in the file, or nullopt for standard input.
    std::optional<size_t> frameCount() const { return count_; }

  private:
    std::string name_;
    FILE *file_ = nullptr;
    bool owned_ = false;
    int width_, height_;
    Format layout_;
    std::optional<size_t> count_;
    size_t read_ = 0;
};

// The number of raw frames of width x height (already checked) in `bytes`
// bytes of input; an input error naming `name` unless it is a whole,
// non-zero number.
size_t wholeFrames(size_t bytes, int width, int height, Format layout, const std::string &name);
// Splits raw data held in memory into frames, by the rules of RawReader for a
// file: the size is checked, then every frame is copied out.
std::vector<Frame> splitFrames(const uint8_t *data, size_t size, int width, int height, Format layout,
                               const std::string &name);

// Reads every frame of an input, raw or PNG (for compare and tests); more
// frames than the bounds above hold are refused as too large.
std::vector<Frame> readFrames(const std::string &path, Format format, int width, int height);

void writeRaw(FILE *file, const std::string &name, const Frame &frame);

// Name of a path in messages: "standard input" / "standard output" for "-".
std::string displayName(const std::string &path, bool output);

}  // namespace cnrtool
