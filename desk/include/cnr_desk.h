// SPDX-License-Identifier: BSD-2-Clause
// The desk library: what the command-line tool, the Python module and the
// fuzzers share around the denoiser. Frames and their files (raw NV21/NV12
// and PNG), outputs that appear whole or not at all, tuning files, chroma
// quality figures, a denoiser session, the noise estimate and the tuning a
// ladder gives for it, and montages for looking at results.
//
// Failures are thrown as cnrdesk::Failure: a one-line message and the exit
// status a command ends with.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/socket.h>
#include <errno.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cnr.h"
#include "cnr_tune.h"

namespace cnrdesk {

// ---- Failures
//
// The one error type of the desk library: a one-line message and the exit
// status a command ends with.

// Exit statuses: 2 for a bad command line or bad input, 1 for a failure while
// processing (the library refused a frame, an output could not be written).
constexpr int kExitProcessing = 1;
constexpr int kExitInput = 2;

struct Failure : std::runtime_error {
    int status;
    Failure(int exitStatus, const std::string &message) : std::runtime_error(message), status(exitStatus) {}
};

[[noreturn]] inline void inputError(const std::string &message)
{
    throw Failure(kExitInput, message);
}

[[noreturn]] inline void processingError(const std::string &message)
{
    throw Failure(kExitProcessing, message);
}

// ---- Frames
//
// Frames as the desk side handles them: 4:2:0 semi-planar (NV21 or NV12) in memory,
// read from and written to raw files, standard input and output, or images
// (PNG, JPEG).

enum class Format { Nv21, Nv12, Png, Jpeg };

// "nv21", "nv12", "png" or "jpeg".
const char *formatName(Format format);
// Whether the format is an image (PNG or JPEG) rather than raw frames.
bool isImage(Format format);

// The format of a name that formatName gives, in any case ("NV12"); nullopt
// for the empty name and for any other.
std::optional<Format> formatNamed(const std::string &name);
// The format a path names by its extension (.nv21, .nv12, .png, .jpg/.jpeg,
// any case); `override` wins when given. Anything else, standard
// input/output "-" included, is raw NV21.
Format formatOf(const std::string &path, const std::optional<Format> &override);
// The format of an input: `override` when given; otherwise a PNG or JPEG by
// its first bytes, whatever its name, and raw frames by the extension
// (formatOf). Standard input's first bytes are held for the reader that
// follows.
Format inputFormatOf(const std::string &path, const std::optional<Format> &override);
// The format of an output: formatOf, but an extension of an image format
// that cannot be written (.bmp, .gif, .tif, .webp, ...) is an input error
// naming the path.
Format outputFormatOf(const std::string &path, const std::optional<Format> &override);

// One frame: width x height luma bytes, then height / 2 rows of width bytes
// of interleaved chroma, in the order of `layout` (NV21: V then U).
struct Frame {
    int width = 0;
    int height = 0;
    Format layout = Format::Nv21;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
    // The size of the image the frame was read from when that is odd: the
    // planes repeat its last column and row to the even width x height.
    // 0: the image is width x height.
    int imageWidth = 0, imageHeight = 0;
    // The image's alpha channel, one byte per pixel of the image's size;
    // empty when it has none.
    std::vector<uint8_t> alpha;
};

// The size of the image a frame shows (imageWidth x imageHeight, or
// width x height).
int visibleWidth(const Frame &frame);
int visibleHeight(const Frame &frame);

// Bytes of one raw frame: width * height * 3 / 2.
size_t rawFrameBytes(int width, int height);

// The largest frame the library takes.
constexpr int kMaxFrameWidth = CNR_MAX_WIDTH;
constexpr int kMaxFrameHeight = CNR_MAX_HEIGHT;

// Refuses, as an input error naming `what`, a size the library cannot take:
// the width must be a positive multiple of 8 up to kMaxFrameWidth, the height
// positive and even up to kMaxFrameHeight.
void checkFrameSize(int width, int height, const std::string &what);
// The sizes the desk side takes: raw frames of any even width and height up
// to the largest the library takes (Session pads the width to the library's
// rule), images of any size whose even padding stays within it.
void checkRawSize(int width, int height, const std::string &what);
void checkImageSize(int width, int height, const std::string &what);

// Swaps the two bytes of every chroma pair when `layout` differs (NV21 <-> NV12).
void convertLayout(Frame &frame, Format layout);

// ---- Colour
//
// How a frame's Y, U and V stand for RGB: the matrix (BT.601 or BT.709) and
// the range (full: Y and U/V over 0..255; limited: Y over 16..235, U and V
// over 16..240, as video usually carries them). Images are BT.601 full range
// unless the user says otherwise.
enum class Matrix { Bt601, Bt709 };
enum class Range { Full, Limited };
struct Colour {
    Matrix matrix = Matrix::Bt601;
    Range range = Range::Full;
};

// "bt601", "bt709"; "full", "limited".
const char *matrixName(Matrix matrix);
const char *rangeName(Range range);
// The matrix or range of such a name, in any case; nullopt for any other.
std::optional<Matrix> matrixNamed(const std::string &name);
std::optional<Range> rangeNamed(const std::string &name);

// A frame (NV21) of width x height pixels from width * height RGB triples, in
// `colour`; chroma from each 2x2 block. The width and height must be even (an
// input error otherwise: images of odd sizes are padded before they get here).
Frame frameFromRgb(const uint8_t *rgb, int width, int height, const Colour &colour = {});
// The inverse: chroma upsampled bilinearly with the samples sited at the
// centre of their 2x2 block, RGB clamped to 0..255.
std::vector<uint8_t> rgbFromFrame(const Frame &frame, const Colour &colour = {});

// Chroma noise read in limited range is 224/255 of the same noise in full
// range (and luma detail (219/255)^2 of its variance): puts an estimate and
// its profile made on a limited-range frame on the full-range scale that the
// tuning ladders and the user's figures use. Nothing changes for full range.
void estimateOnFullScale(Range range, CnrNoiseEstimate *estimate, CnrNoiseProfile *profile);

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

// Images (PNG, JPEG), known by their first bytes; "-": standard
// input/output. Reading converts to NV21 (an odd size is padded, see Frame).
// The size in the header is checked first: sizes that checkImageSize
// refuses, and sizes that the compressed data is far too short to hold, are
// refused before any pixel memory is allocated. Any PNG colour type is
// accepted: 16-bit samples are scaled to 8 bits and grey is read as colour,
// each told in the reader's note; alpha is kept in Frame::alpha, as it is.
// JPEG: 8-bit grey or YCbCr, Huffman-coded (baseline or progressive).
//
// The images of one input, one after another (several may be concatenated,
// PNG and JPEG alike).
class ImageReader {
  public:
    // Reads the input whole (up to kMaxPngBytes).
    explicit ImageReader(const std::string &path, const Colour &colour = {});
    // The same for images held in memory; `name` leads messages.
    ImageReader(const uint8_t *data, size_t size, const std::string &name, const Colour &colour = {});
    // The next image; false at the end. Bytes after an image that are not
    // the start of another are an input error.
    bool next(Frame &frame);
    // What reading has converted that was not told before ("16-bit samples
    // scaled to 8 bits"), joined by "; "; empty when nothing.
    std::string takeNote();
    const std::string &name() const { return name_; }

  private:
    std::string name_;
    std::string held_;
    const uint8_t *data_;
    size_t size_, at_ = 0, read_ = 0;
    std::vector<std::string> told_, note_;
    Colour colour_;
    void noteOnce(const std::string &what);
};

// One image of an input as its structure tells, before any pixel is
// decoded: where its bytes lie, its size, and what reading it converts.
struct ImageInfo {
    Format format = Format::Png;
    size_t offset = 0, size = 0;
    int width = 0, height = 0;
    bool sixteenBit = false, grey = false, alpha = false;
};
// The images of an input, one after another (PNG chunks walked to IEND,
// JPEG markers to EOI); an input error naming `name` for bytes that are not
// an image, or an image cut short. The path form reads the file whole.
std::vector<ImageInfo> imageLayout(const uint8_t *data, size_t size, const std::string &name);
std::vector<ImageInfo> imageLayout(const std::string &path);
// Decodes one image of `data` (of imageLayout's list) as ImageReader would.
Frame decodeImage(const uint8_t *data, const ImageInfo &image, const std::string &name, const Colour &colour = {});

// The one image of an input (an input error if it holds more).
Frame readPng(const std::string &path, const Colour &colour = {});
// The same for an image held in memory; `name` leads messages.
Frame decodePng(const uint8_t *data, size_t size, const std::string &name, const Colour &colour = {});
// RGB (or RGBA with `alpha`) rows of width x height.
void writePng(FILE *file, const std::string &name, const std::vector<uint8_t> &rgb, int width, int height,
              const std::vector<uint8_t> *alpha = nullptr);
// The default and the range of --quality.
constexpr int kDefaultJpegQuality = 95;
void writeJpeg(FILE *file, const std::string &name, const std::vector<uint8_t> &rgb, int width, int height,
               int quality);
// A frame as an image of `format` (PNG or JPEG), at its visible size: PNG
// keeps the alpha channel. `dropped` (if given) is set when the frame had
// alpha that the format cannot hold.
void writeImage(FILE *file, const std::string &name, const Frame &frame, Format format, int quality,
                const Colour &colour = {}, bool *dropped = nullptr);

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
    // Passes over the next `frames` frames without keeping them (a file
    // seeks past them); the number passed, fewer when the input ends first.
    size_t skip(size_t frames);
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

// Reads every frame of an input, raw or images (for compare and tests); more
// frames than the bounds above hold are refused as too large.
std::vector<Frame> readFrames(const std::string &path, Format format, int width, int height,
                              const Colour &colour = {});

void writeRaw(FILE *file, const std::string &name, const Frame &frame);

// Name of a path in messages: "standard input" / "standard output" for "-".
std::string displayName(const std::string &path, bool output);

// ---- Outputs
//
// Outputs that appear whole or not at all: a regular file, or a path that
// does not exist yet, is written to a temporary file beside it and renamed
// into place on commit(), keeping the permissions of a file it replaces; an
// output that is never committed (an error, an exception,
// SIGINT/SIGTERM/SIGHUP) leaves nothing behind. "-" writes straight to
// standard output. A symbolic link to a regular file replaces that file the
// same way, and the link stays. Anything else that exists (a device, a FIFO,
// a terminal, a link such as /dev/stdout) is written as a stream, in place,
// and never replaced.

class Output {
  public:
    explicit Output(const std::string &path);
    ~Output();
    // Fails now as the output would fail when it is opened (a directory, a
    // folder that takes no new file, a name too long), and leaves nothing:
    // for a run that opens its output only when the result is ready.
    static void check(const std::string &path);
    // For a host process that keeps its own signal handlers (an interpreter:
    // SIGINT its own, SIGPIPE ignored): outputs from then on leave the
    // process's signal dispositions alone. A temporary file is still removed
    // on an error or an exception, but a signal that ends the process leaves
    // it behind (under its hidden temporary name, never under the output's).
    // Outputs made from several threads at once need it: the signal handler's
    // list of temporary files is not shared between threads.
    static void leaveSignals();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    FILE *file() const { return file_; }
    const std::string &name() const { return name_; }
    // Flushes and closes the data, then renames it into place; a processing
    // error if the data could not be written.
    void commit();

  private:
    Output(const std::string &path, bool probe);

    std::string path_;
    std::string name_;
    std::string temporary_;
    FILE *file_ = nullptr;
    bool committed_ = false;
    bool direct_ = false;
    int pendingSlot_ = -1;  // where the signal handler finds the temporary file
};

// Refuses output paths that would replace or clobber `input` (the same file
// under any name, standard input and output included when they are that
// file), and an output that is a directory.
void refuseClobber(const std::string &input, const std::string &output);

// refuseClobber for every input against every output ("" entries are left
// out), and two outputs that are one file: the same name, the same regular
// file under two names, or two names of one new file.
void refuseClobber(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs);

// Refuses a run whose library log (the file CNR_LOG or CNR_LOG_FILE names, which the
// library appends to) is one of `inputs` under any name.
void refuseLogOnInputs(const std::vector<std::string> &inputs);

// ---- Tuning files
//
// Tuning files: JSON that mirrors the fields of CnrTuning in their order,
//   {"thr0": [l4, l3, l2, l1], "thr1": [...],
//    "spatial0": [[25 for layer 2], [25 for layer 3], [25 for layer 4]], "spatial1": [...],
//    "range0": [[64 for layer 2], [.. layer 3], [.. layer 4]], "range1": [...]}
// every value an integer 0..255, and the maker of such files from a few
// readable parameters per layer.

constexpr int kSpatialEntries = 25;
constexpr int kSpatialCentre = 12;
constexpr int kRangeEntries = 64;

// A tuning record's contents, with storage for its tables.
struct Tuning {
    std::array<uint8_t, 4> thr[2];                   // [channel][4 - layer]
    std::array<std::vector<uint8_t>, 3> spatial[2];  // [channel][layer - 2], 25 entries
    std::array<std::vector<uint8_t>, 3> range[2];    // [channel][layer - 2], 64 entries

    // The library's record; it points into this object's tables.
    CnrTuning record() const;
};

// A tuning record's thresholds and tables by value in one plain struct,
// copied whole where a tuning crosses to another process (the fit's and the
// batch's workers).
struct FlatTuning {
    uint8_t thr[2][4];
    CnrTuneTables tables;
};
FlatTuning flatTuning(const CnrTuning &tuning);
// The library's record of it; it points into `flat`.
CnrTuning recordOf(const FlatTuning &flat);

// Reads and validates a tuning file; an input error naming the field and
// index of the first fault.
Tuning readTuning(const std::string &path);
// Validates a parsed document (as readTuning does); `name` prefixes messages.
Tuning parseTuning(const std::string &text, const std::string &name);

// Writes the tuning as JSON in the record's field order, one table a line.
void writeTuning(FILE *file, const Tuning &tuning);
// The same text, in memory.
std::string tuningText(const Tuning &tuning);
// A readable account of the tuning, by layer and channel.
std::string describeTuning(const Tuning &tuning);

// Readable parameters: per channel, the detail thresholds of layers 1 to 4,
// and for layers 2 to 4 the spatial Gaussian sigma (in pixels of the layer)
// and the range sigma (in chroma levels) and range shape of the low-band
// filter.
struct TuningParameters {
    std::array<int, 4> threshold[2];         // [channel][layer - 1]
    std::array<double, 3> spatialSigma[2];   // [channel][layer - 2]
    std::array<double, 3> rangeSigma[2];     // [channel][layer - 2]
    std::array<double, 3> rangeShape[2] = {{2, 2, 2}, {2, 2, 2}};  // [channel][layer - 2]; 2 is Gaussian
};

// Spatial table: round(255 exp(-(dx^2 + dy^2) / (2 sigma^2))), centre 255;
// sigma 0 keeps only the centre.
std::vector<uint8_t> spatialTable(double sigma);
// Range table: entry i (|d| from 4i to 4i + 3) is exp(-(|d| / sigma)^shape / 2)
// at the bin centre d = 4i + 1.5, scaled so entry 0 is 255 and rounded; an
// entry whose bin centre lies within 3 sigma is at least 1. Shape 2 is the
// Gaussian of std sigma; a larger shape is flatter on top and falls faster
// past sigma, a smaller one is peakier with heavier tails. Sigma 0 keeps
// only entry 0.
std::vector<uint8_t> rangeTable(double sigma, double shape = 2);
// The shapes that rangeTable accepts.
constexpr double kMinRangeShape = 0.5, kMaxRangeShape = 8;
// An input error if a sigma is not a finite number of 0 or more, or a range
// shape lies outside kMinRangeShape..kMaxRangeShape.
Tuning makeTuning(const TuningParameters &parameters);

// ---- Quality
//
// Chroma quality of a frame against a reference: PSNR and SSIM of the U and V
// planes, each alone and pooled.

// PSNR in dB of peak 255 of `squaredError` summed over `samples` samples;
// infinite when the error is 0.
double psnrOf(double squaredError, double samples);

// The PSNR of the test frame's whole chroma plane (U and V pooled) against
// the reference's, without SSIM: for scoring many tunings.
double chromaPsnr(const Frame &reference, const Frame &test);

// Sums over any number of frame pairs; the figures pool U and V (and frames).
struct ChromaQuality {
    double squaredError[2] = {0, 0};   // [0] U, [1] V
    double samples = 0;                // per plane
    double ssimSum[2] = {0, 0};
    double ssimWindows = 0;            // per plane

    void add(const Frame &reference, const Frame &test);
    // PSNR in dB of peak 255 (infinite for identical planes); plane 0 U, 1 V, -1 both.
    double psnr(int plane = -1) const;
    double ssim(int plane = -1) const;
};

// One plane of width x height bytes, row stride `stride`, sample step `step`.
struct PlaneView {
    const uint8_t *data;
    int width, height;
    size_t stride, step;
    double at(int x, int y) const { return data[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * step]; }
};

// The sum of the SSIM of b against a over every position where the 11x11
// Gaussian window (sigma 1.5) fits the plane, and in *windows the number of
// those positions; constants (0.01 * 255)^2 and (0.03 * 255)^2.
double planeSsim(const PlaneView &a, const PlaneView &b, size_t *windows);

// ---- The denoiser session
//
// The denoiser as the desk side uses it: cnr_init once, cnr per frame,
// cnr_destroy. One session at a time in a process (the library's pool is the
// process's own).
//
// The library's messages (its routine successes included: a line per stripe
// and per frame) come to the session through the library's log sink, unless
// the environment variable CNR_LOG or CNR_LOG_FILE sends them elsewhere.
// What becomes of them is the session's LibraryMessages.

enum class LibraryMessages {
    OnFailure,  // held during each call; on standard error only when the call fails
    All,        // on standard error as they come ("E/HDR: ..." lines)
    Collect,    // held until takeMessages()
};

// cnr() on a chroma plane of any even width: a width that is not a multiple
// of 8 is denoised padded to one, its last chroma pair repeated to the
// right, and cropped back. cnr()'s result.
int denoiseAnyWidth(uint8_t *chroma, int width, int height, const CnrTuning &tuning);

class Session {
  public:
    // cnr_init(); a processing error if it fails. A small test frame then
    // tells whether the library's switch has turned denoising off; its
    // messages are dropped.
    explicit Session(LibraryMessages messages = LibraryMessages::OnFailure);
    explicit Session(bool verbose) : Session(verbose ? LibraryMessages::All : LibraryMessages::OnFailure) {}
    // cnr_destroy() if finish() was not called; the sink is given back.
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Denoises the frame's chroma plane in place; a processing error naming
    // `what` if cnr() returns -1. Thread-safe (the library takes one frame at
    // a time). An even width that is not a multiple of 8 is denoised padded
    // by repeating the last chroma pair, and cropped back.
    void denoise(Frame &frame, const CnrTuning &tuning, const std::string &what);
    // The same for a chroma plane of width x height / 2 bytes in memory.
    void denoise(uint8_t *chroma, int width, int height, const CnrTuning &tuning, const std::string &what);
    // cnr_destroy(); a processing error if it fails.
    void finish();

    // Whether the library's switch (the "cnr" property, on a host the
    // environment variable) has turned denoising off: the test frame came
    // back unchanged from a call that succeeded.
    bool switchedOff() const { return switchedOff_; }

    // Seconds spent in cnr() so far.
    double seconds() const;

    // With LibraryMessages::Collect: the messages held since the last call,
    // oldest first.
    std::vector<std::string> takeMessages();

    // The sink the library calls (context: the session).
    static void sink(void *context, int priority, const char *tag, const char *message);

  private:
    LibraryMessages messages_;
    bool sinkSet_ = false;
    bool running_ = false;
    bool switchedOff_ = false;
    struct State;
    State *state_;

    void probeSwitch();
    // After a call: its held messages on standard error if it failed
    // (OnFailure), dropped otherwise.
    void endCall(bool failed);
};

// ---- Noise estimates and the auto tuner
//
// Noise estimates of frames and the tuning a ladder gives for them
// (`--tuning auto`), over libcnrtune.

// The noise estimate of a frame, from its luma and chroma (and its noise
// against brightness in *profile when given); an input error naming `what`
// when the frame is too small to estimate. A frame of limited `range` is
// measured on the full-range scale (estimateOnFullScale).
CnrNoiseEstimate estimateFrame(const Frame &frame, const std::string &what, CnrNoiseProfile *profile = nullptr,
                               Range range = Range::Full);
// The same for a frame's planes in memory (luma: width x height bytes, or
// null to estimate from the chroma alone; chroma: width x height / 2 bytes),
// for callers that hold a frame in buffers of their own.
CnrNoiseEstimate estimatePlanes(const uint8_t *luma, const uint8_t *chroma, int width, int height,
                                const std::string &what, CnrNoiseProfile *profile = nullptr,
                                Range range = Range::Full);

// The name of chroma channel 0 (the even byte) or 1 of a frame in `layout`:
// "V" or "U".
const char *channelName(Format layout, int channel);

// "noise 3.21 (V 3.40, U 3.02)".
std::string describeEstimate(const CnrNoiseEstimate &estimate, Format layout);

// The ladder `denoise --tuning auto` uses when none is given: the one
// installed with the tool (<prefix>/share/cnr/tunings/ladder.json beside
// <prefix>/bin/cnrtool), or, for a cnrtool that runs from its build folder,
// the source tree's tunings/ladder.json. An input error when there is none.
std::string defaultLadderPath();

// Chooses each frame's tuning from a ladder by the frame's noise estimate.
class AutoTuner {
  public:
    // Loads the ladder (an input error naming the fault if it is bad).
    AutoTuner(const std::string &ladderPath, bool verbose);

    // The tuning for the frame, pointing into this object's tables (valid
    // until the next call), or nullptr when the ladder says to leave the
    // frame as it is. With `verbose`, prints the estimate and the choice.
    const CnrTuning *choose(const Frame &frame, const std::string &what);
    // The same for a frame of `layout` whose estimate and profile
    // (estimateFrame, on the full-range scale) are made already, perhaps on
    // another thread: the choice is the one part that follows the frames'
    // order.
    const CnrTuning *choose(const CnrNoiseEstimate &estimate, const CnrNoiseProfile &profile, Format layout,
                            const std::string &what);

    // Starts an input. With `stream` (more than one frame, or a length not
    // known) the noise level goes through a CnrTuneStream from here on, so
    // that the tuning holds from frame to frame while the noise does (and
    // --verbose shows the smoothed estimate); without, each frame is tuned
    // for its own estimate.
    void startInput(bool stream);
    // With false, every frame is tuned for its own estimate even on a stream
    // (frames of unrelated scenes in one input).
    void setSmoothing(bool smoothing) { smoothing_ = smoothing; }
    // The range of the frames (default full): a limited-range frame's noise
    // is estimated on the full-range scale that the ladder is made in.
    void setRange(Range range) { range_ = range; }

    const std::string &path() const { return path_; }

  private:
    std::string path_;
    bool verbose_;
    CnrLadderSet set_;
    CnrTuning tuning_;
    CnrTuneTables tables_;
    CnrTuneStream stream_;
    bool streaming_ = false;
    Range range_ = Range::Full;
    bool smoothing_ = true;
};

// ---- Shipped tunings
//
// The tunings installed with the tools, in the folder of the default ladder
// (<prefix>/share/cnr/tunings/NAME.json; the Python package's cnr/tunings/),
// taken by name wherever a tuning is: cnrtool's --tuning and tuning= in
// Python look them up here.

// The folder the tunings and the ladder are installed to (that of
// defaultLadderPath), or "" when there is none; `looked`, when given, gets
// the places searched.
std::string shippedFolder(std::vector<std::string> *looked = nullptr);

struct ShippedTuning {
    std::string name;  // the file's name without .json
    std::string path;
};

// The shipped tunings of `folder`, sorted by name: its .json files but the
// ladder (ladder.json). None when the folder is "" or cannot be read.
std::vector<ShippedTuning> shippedTunings(const std::string &folder);

// What a tuning argument names: with `takesAuto`, "auto" is the ladder's
// choice (a file of that name is ./auto); else a file when it is one that
// exists (or contains a '/' or ends in .json: a path, even to nothing), else
// a shipped tuning of `folder` by name, else "auto" (Auto, for a command
// that refuses it), else nothing known.
enum class TuningSource { File, Shipped, Auto, Unknown };
struct TuningLookup {
    TuningSource source;
    std::string path;  // File: the argument; Shipped: the tuning's file
};
TuningLookup lookUpTuning(const std::string &argument, const std::string &folder, bool takesAuto = true);

// The message for an argument that names no tuning: "tuning 'x': no such
// file, and not 'auto' nor a shipped tuning (default, light, ...)" (without
// `takesAuto`: "..., and not a shipped tuning (...)").
std::string unknownTuningMessage(const std::string &argument, const std::vector<ShippedTuning> &shipped,
                                 bool takesAuto = true);

// ---- Progress
//
// Progress of long work, one line redrawn in place on a terminal:
//   "cnrtool: denoise 120/300 frames (40%), 0:12 left"
// The time left is the elapsed time per unit so far times the units left;
// without a total only the count shows. The line is drawn at most every
// 0.25 s and cleared by finish() (or the destructor), so that the messages
// that follow start on a clean line.

class Progress {
  public:
    // `label` leads the line ("cnrtool: denoise"), `unit` follows the count
    // ("frames"); total 0: not known. Nothing is drawn unless `enabled`
    // (say, standard error is a terminal: Progress::terminal()).
    Progress(std::string label, size_t total, std::string unit, bool enabled, FILE *out = stderr);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // `done` units are finished (at most the total).
    void update(size_t done);
    void advance(size_t by = 1) { update(done_ + by); }
    // Clears the line.
    void finish();

    // The line as it would be drawn after `seconds` with `done` of `total`
    // finished ("120/300 frames (40%), 0:12 left"), for tests.
    static std::string describe(size_t done, size_t total, const std::string &unit, double seconds);
    // Whether standard error is a terminal.
    static bool terminal();

  private:
    std::string label_, unit_;
    size_t total_, done_ = 0;
    bool enabled_, drawn_ = false;
    FILE *out_;
    double start_, last_ = -1;
};

// ---- Montages
//
// Side-by-side montages of frame crops, upscaled, with a label above each
// column, for looking at denoising results.

// A region in luma pixels.
struct Crop {
    int x = 0, y = 0, width = 0, height = 0;
};

// The crop of `--crop X,Y,W,H`: four whole numbers, each rounded down to an
// even value, W and H positive, the region inside a frame of frameWidth x
// frameHeight. Anything else is an input error that quotes the text.
Crop parseCrop(const std::string &text, int frameWidth, int frameHeight);

// One column: a frame and up to two label lines.
struct Panel {
    const Frame *frame;
    std::string title;
    std::string caption;
};

// Two crops of `reference` of width x height pixels (clipped to the frame):
// the one with the most chroma detail, then the flattest one, where chroma
// noise shows most.
std::vector<Crop> chooseCrops(const Frame &reference, int width, int height);

// RGB image: one column per panel, one row per crop, each crop upscaled
// `zoom` times by pixel replication.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
// Draws `text` in light grey with its top-left corner at (x, y), cut at
// maxWidth pixels; a line is 20 pixels high, a character 12 wide.
void drawText(Image &image, int x, int y, const std::string &text, int maxWidth);

// The frames are shown in `colour`.
Image renderMontage(const std::vector<Panel> &panels, const std::vector<Crop> &crops, int zoom,
                    const Colour &colour = {});

// ---- Charts
//
// Line drawing for charts (the fit report, the noise profile): plain RGB
// images, lines two pixels wide, polylines in data coordinates.

struct Ink {
    uint8_t r, g, b;
};

// A plot area in image pixels: (x, y) its top left corner.
struct Box {
    int x, y, w, h;
};

// The charts' common layout: margin, text line height, background grey.
constexpr int kChartMargin = 16;
constexpr int kChartLine = 20;
constexpr uint8_t kChartBackground = 40;

const Ink kAxisColour{150, 150, 150};
// The two chroma channels' colours in every chart: channel 0, channel 1.
const Ink kChannelColour[2] = {{255, 150, 40}, {60, 200, 255}};

// An image of width x height filled with grey `background`.
Image blankImage(int width, int height, uint8_t background);
void dot(Image &im, int x, int y, Ink c);
void line(Image &im, double x0, double y0, double x1, double y1, Ink c);
// The left and bottom axes of a box.
void frameBox(Image &im, const Box &b);
std::string number(double v, int decimals);
// Polyline of (x, y) in data coordinates, x over [x0, x1], y over [y0, y1].
void curve(Image &im, const Box &b, const std::vector<std::pair<double, double>> &points, double x0, double x1,
           double y0, double y1, Ink c);

// ---- Worker processes
//
// Whole transfers over the pipes and sockets between a tool and its worker
// processes.

// Moves all `bytes` through `step` (read, write or send), retrying
// interrupted and partial transfers; false at the end of the stream or on an
// error (a worker or parent that died).
template <typename Byte, typename Step>
bool transferFull(int fd, Byte *data, size_t bytes, Step step)
{
    while (bytes > 0) {
        const ssize_t n = step(fd, data, bytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

inline bool readFull(int fd, void *data, size_t bytes)
{
    return transferFull(fd, static_cast<uint8_t *>(data), bytes, ::read);
}

inline bool writeFull(int fd, const void *data, size_t bytes)
{
    return transferFull(fd, static_cast<const uint8_t *>(data), bytes, ::write);
}

// writeFull for a socket, without SIGPIPE when the other end has gone.
inline bool sendFull(int fd, const void *data, size_t bytes)
{
    return transferFull(fd, static_cast<const uint8_t *>(data), bytes,
                        [](int f, const uint8_t *d, size_t n) { return ::send(f, d, n, MSG_NOSIGNAL); });
}

}  // namespace cnrdesk
