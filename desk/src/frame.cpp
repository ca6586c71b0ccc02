// SPDX-License-Identifier: BSD-2-Clause
#include "cnr_desk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include <png.h>

#include "frame_internal.h"


namespace cnrdesk {

// Decides which format an input or output has, checks frame sizes, and reads and writes raw NV12
// and NV21 frames. Telling the format of standard input uses up its first bytes, so inputFormatOf
// keeps them in one static string and readInput hands them out again before it calls fread; a
// reader that bypassed readInput would lose the start of the stream. RawReader steps through
// frames one by one, and readFrames gathers the frames of either a raw input or an image input
// within a memory bound. Refusals go through inputError, which throws, so the code after a failed
// check does not run.
const char *formatName(Format format)
{
    switch (format) {
    case Format::Nv21: return "nv21";
    case Format::Nv12: return "nv12";
    case Format::Png: return "png";
    case Format::Jpeg: return "jpeg";
    }
    return "?";
}

bool isImage(Format format)
{
    return format == Format::Png || format == Format::Jpeg;
}

int visibleWidth(const Frame &frame)
{
    // imageWidth is above zero where an image was padded: a 639x480 image is held as a 640x480
    // frame, and 639 is returned here.
    return frame.imageWidth > 0 ? frame.imageWidth : frame.width;
}

int visibleHeight(const Frame &frame)
{
    return frame.imageHeight > 0 ? frame.imageHeight : frame.height;
}

std::optional<Format> formatNamed(const std::string &name)
{
    std::string lower = name;
    // The cast to unsigned char matters because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    for (const Format f : {Format::Nv21, Format::Nv12, Format::Png, Format::Jpeg}) {
        if (lower == formatName(f)) {
            return f;
        }
    }
    return std::nullopt;
}

namespace {

std::string extensionOf(const std::string &path)
{
    // The dot stays part of the result: "shot.PNG" gives ".png", and a name without a dot gives an
    // empty string.
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return extension;
}

// Standard input's first bytes, read to tell its format, for the reader
// that follows.
std::string &stdinHeld()
{
    static std::string held;
    return held;
}

}  // namespace

size_t readInput(FILE *file, void *buffer, size_t bytes)
{
    size_t got = 0;
    if (file == stdin) {
        std::string &held = stdinHeld();
        // With 8 bytes held and 100 asked for, 8 are copied from here and fread is asked for the
        // other 92. What has been handed out is erased, so it is served once.
        got = std::min(bytes, held.size());
        memcpy(buffer, held.data(), got);
        held.erase(0, got);
    }
    // A result below `bytes` means end of input or a read error; callers use ferror to tell the
    // two apart.
    return got + (got < bytes ? fread(static_cast<uint8_t *>(buffer) + got, 1, bytes - got, file) : 0);
}

std::optional<Format> imageSignature(const uint8_t *data, size_t size)
{
    // The size test comes first, so input shorter than a signature is never read past its end.
    // png_sig_cmp returns 0 on a match.
    if (size >= 8 && png_sig_cmp(data, 0, 8) == 0) {
        return Format::Png;
    }
    if (size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) {
        return Format::Jpeg;
    }
    return std::nullopt;
}

Format formatOf(const std::string &path, const std::optional<Format> &override)
{
    // An explicit format beats the name, and the name is judged by its extension alone.
    if (override) {
        return *override;
    }
    const std::string extension = extensionOf(path);
    if (extension == ".png") {
        return Format::Png;
    }
    if (extension == ".jpg" || extension == ".jpeg") {
        return Format::Jpeg;
    }
    if (extension == ".nv12") {
        return Format::Nv12;
    }
    // The fallback for the rest: ".nv21", an unknown extension, no extension, and "-" for a
    // standard stream.
    return Format::Nv21;
}

Format inputFormatOf(const std::string &path, const std::optional<Format> &override)
{
    // Without an override the contents win over the name: a file called a.nv12 that starts with a
    // PNG signature is read as PNG. Raw frames have no signature, so for them the name decides.
    if (override) {
        return *override;
    }
    uint8_t head[8];
    size_t got = 0;
    if (path == "-") {
        std::string &held = stdinHeld();
        // The bytes stay in the held string, not just in `head`, so that readInput can return them
        // later. A second call finds them there and reads nothing more. Input shorter than 8 bytes
        // ends the loop at EOF.
        while (held.size() < sizeof head) {
            const int c = getc(stdin);
            if (c == EOF) {
                break;
            }
            held.push_back(static_cast<char>(c));
        }
        got = held.size();
        memcpy(head, held.data(), got);
    } else {
        // Opened without waiting (a FIFO waits for its writer), and read only
        // when a regular file: a FIFO's bytes would be gone for the reader,
        // so it is told by its name.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ssize_t n;
            // A read may return less than asked. If 5 bytes come first, the body makes got 5; if 3
            // follow, 5 + 3 is no longer below 8, so the loop ends and the test below adds the
            // last 3.
            while ((n = pread(fd, head + got, sizeof head - got, static_cast<off_t>(got))) > 0 && got + n < sizeof head) {
                got += static_cast<size_t>(n);
            }
            // Zero (end of file) and -1 (error) must not be added; the signature is then judged on
            // the bytes that did arrive.
            if (n > 0) {
                got += static_cast<size_t>(n);
            }
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    if (const std::optional<Format> image = imageSignature(head, got)) {
        return *image;
    }
    return formatOf(path, std::nullopt);
}

Format outputFormatOf(const std::string &path, const std::optional<Format> &override)
{
    // Without this check a name such as out.webp would fall through to formatOf's default and be
    // filled with raw NV21 bytes. An explicit format skips it, so that any name can be used on
    // purpose.
    if (!override) {
        static const char *const kUnwritten[] = {".bmp", ".gif",  ".tif", ".tiff", ".webp", ".heic", ".heif", ".avif",
                                                 ".jxl", ".jp2",  ".j2k", ".ppm",  ".pgm",  ".pnm",  ".pbm",  ".tga",
                                                 ".exr", ".hdr",  ".ico", ".psd",  ".dng"};
        const std::string extension = extensionOf(path);
        for (const char *e : kUnwritten) {
            if (extension == e) {
                inputError(displayName(path, true) + ": cannot write " + extension.substr(1) +
                           " images: images are written as .png or .jpg/.jpeg (raw frames as .nv21 or .nv12)");
            }
        }
    }
    return formatOf(path, override);
}

std::string displayName(const std::string &path, bool output)
{
    // "-" stands for a standard stream, and the direction tells which one.
    if (path == "-") {
        return output ? "standard output" : "standard input";
    }
    return path;
}

size_t rawFrameBytes(int width, int height)
{
    // A full plane of luma plus half as much interleaved chroma: 640x480 gives 307200 + 153600 =
    // 460800. The casts come before the multiplication so that it is done in size_t. Even sides
    // keep the division exact.
    return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
}

void checkFrameSize(int width, int height, const std::string &what)
{
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width <= 0 || height <= 0) {
        inputError(what + ": frame size " + size + ": width and height must be positive");
    }
    // Stricter than checkRawSize, which accepts any even width: 642 is refused here, since 642 % 8
    // is 2.
    if (width % 8 != 0) {
        inputError(what + ": frame size " + size + ": the width must be a multiple of 8");
    }
    if (height % 2 != 0) {
        inputError(what + ": frame size " + size + ": the height must be even");
    }
    if (width > kMaxFrameWidth || height > kMaxFrameHeight) {
        inputError(what + ": frame size " + size + ": the denoiser takes frames of up to " +
                   std::to_string(kMaxFrameWidth) + " pixels wide and " + std::to_string(kMaxFrameHeight) + " high");
    }
}

void checkRawSize(int width, int height, const std::string &what)
{
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width <= 0 || height <= 0) {
        inputError(what + ": frame size " + size + ": width and height must be positive");
    }
    if (width % 2 != 0) {
        inputError(what + ": frame size " + size + ": the width must be even");
    }
    if (height % 2 != 0) {
        inputError(what + ": frame size " + size + ": the height must be even");
    }
    // The limit is tested on the width rounded up to a multiple of 8, so 642 counts as 648: (642 +
    // 7) / 8 is 81, and 81 * 8 is 648.
    if ((width + 7) / 8 * 8 > kMaxFrameWidth || height > kMaxFrameHeight) {
        inputError(what + ": frame size " + size + ": the denoiser takes frames of up to " +
                   std::to_string(kMaxFrameWidth) + " pixels wide and " + std::to_string(kMaxFrameHeight) + " high");
    }
}

void checkImageSize(int width, int height, const std::string &what)
{
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width <= 0 || height <= 0) {
        // Callers put the size into `what` themselves, so it is not repeated in the message. Odd
        // sizes pass, unlike in checkRawSize, because images are padded later.
        inputError(what + ": width and height must be positive");
    }
    // Padded to the library's rule (the width a multiple of 8, the height
    // even), the frame must stay within its largest.
    if ((width + 7) / 8 * 8 > kMaxFrameWidth || (height + 1) / 2 * 2 > kMaxFrameHeight) {
        inputError(what + ": the denoiser takes frames of up to " + std::to_string(kMaxFrameWidth) +
                   " pixels wide and " + std::to_string(kMaxFrameHeight) + " high");
    }
}

std::string megabytes(size_t bytes)
{
    // The shift divides by 1048576 and rounds down, so 1.5 times that prints as "1 MB".
    return std::to_string(bytes >> 20) + " MB";
}

// readWhole; with `image`, reading stops once the first bytes are not a PNG
// or JPEG signature (the decoder then refuses it), so that no stream is read
// whole for nothing.
std::string readBounded(const std::string &path, const std::string &what, size_t limit, bool image)
{
    const std::string name = displayName(path, false);
    const std::string lead = name + ": " + (what.empty() ? "" : what + ": ");
    FILE *file = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (file == nullptr) {
        inputError(lead + strerror(errno));
    }
    // A unique_ptr does not call its deleter on null, so standard input stays open while an opened
    // file is closed on return or on a throw.
    std::unique_ptr<FILE, int (*)(FILE *)> guard(file == stdin ? nullptr : file, fclose);
    struct stat st;
    const bool known = fstat(fileno(file), &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
        inputError(name + ": is a directory");
    }
    const std::string tooLarge = lead + "too large (more than " + megabytes(limit) + ")";
    // A regular file that is too large is refused before a byte is read. Streams have no known
    // size and are caught by the check in the loop.
    if (known && S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > limit) {
        inputError(tooLarge);
    }
    std::string text;
    char chunk[1 << 16];
    size_t got;
    while ((got = readInput(file, chunk, sizeof chunk)) > 0) {
        // Written as a subtraction so that the sum cannot wrap. Since text never grows past limit,
        // the right side never goes below zero.
        if (got > limit - text.size()) {
            inputError(tooLarge);
        }
        text.append(chunk, got);
        if (image && text.size() >= 8 &&
            !imageSignature(reinterpret_cast<const uint8_t *>(text.data()), text.size())) {
            break;
        }
    }
    // readInput returns 0 both at the end and on failure, so without this test a read error would
    // pass for a complete file.
    if (ferror(file)) {
        inputError(lead + strerror(errno));
    }
    return text;
}

std::string readWhole(const std::string &path, const std::string &what, size_t limit)
{
    return readBounded(path, what, limit, false);
}

std::string printable(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char c) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    };
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Control bytes become visible text: an escape byte is written as the four characters
        // \x1b. Newlines and tabs are escaped too.
        if (c < 0x20 || c == 0x7f) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence passes, but for the C1 controls
        // (U+0080..U+009F), which some terminals obey; any other byte is
        // escaped on its own.
        size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        // length is 0 for bytes that cannot start a sequence, such as a stray continuation byte,
        // and a sequence cut off by the end of the text fails the bound.
        bool whole = length > 0 && i + length <= n;
        for (size_t k = 1; whole && k < length; ++k) {
            whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        }
        if (whole) {
            const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            // The second byte rules out, in order, overlong three-byte forms, UTF-16 surrogates,
            // overlong four-byte forms, values above U+10FFFF, and the C1 controls.
            whole = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0) && !(c == 0xf0 && c1 < 0x90) &&
                    !(c == 0xf4 && c1 >= 0x90) && !(c == 0xc2 && c1 < 0xa0);
        }
        // Only the lead byte is escaped and the scan moves on by one, so the bytes after it are
        // judged afresh. The pair c2 9b comes out as \xc2\x9b.
        if (!whole) {
            escape(c);
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

void convertLayout(Frame &frame, Format layout)
{
    if (frame.layout == layout) {
        return;
    }
    // NV12 and NV21 differ only in the order of the two chroma bytes in each pair, so the same
    // swap converts either way. Luma is untouched.
    for (size_t i = 0; i + 1 < frame.chroma.size(); i += 2) {
        std::swap(frame.chroma[i], frame.chroma[i + 1]);
    }
    frame.layout = layout;
}

RawReader::RawReader(const std::string &path, int width, int height, Format layout)
    : name_(displayName(path, false)), width_(width), height_(height), layout_(layout)
{
    // Done before a file is opened, so a refusal leaves nothing to close. It also keeps the frame
    // size above zero for the division in wholeFrames.
    checkRawSize(width, height, name_);
    if (path == "-") {
        file_ = stdin;
        return;
    }
    file_ = fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        inputError(name_ + ": " + strerror(errno));
    }
    owned_ = true;
    // A refusal below throws out of the constructor, past the destructor.
    std::unique_ptr<FILE, int (*)(FILE *)> closeOnThrow(file_, fclose);
    struct stat st;
    if (fstat(fileno(file_), &st) != 0) {
        inputError(name_ + ": " + strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        inputError(name_ + ": is a directory");
    }
    // Only a regular file gets a count. For a pipe, a device or standard input count_ stays empty,
    // which skip and readFrames take to mean a stream.
    if (S_ISREG(st.st_mode)) {
        count_ = wholeFrames(static_cast<size_t>(st.st_size), width, height, layout, name_);
    }
    // The constructor can no longer fail, so closing the file passes to the destructor.
    closeOnThrow.release();
}

size_t wholeFrames(size_t bytes, int width, int height, Format layout, const std::string &name)
{
    // Both sides must already be checked, or this could be zero and the modulo below undefined.
    // For 4x2 a frame is 12 bytes: 36 bytes give 3 frames, and 30 are refused.
    const size_t frame = rawFrameBytes(width, height);
    if (bytes == 0) {
        inputError(name + ": the file is empty");
    }
    if (bytes % frame != 0) {
        inputError(name + ": file size " + std::to_string(bytes) + " is not a whole number of " +
                   std::to_string(frame) + "-byte frames (" + std::to_string(width) + "x" + std::to_string(height) +
                   " " + formatName(layout) + ")");
    }
    return bytes / frame;
}

std::vector<Frame> splitFrames(const uint8_t *data, size_t size, int width, int height, Format layout,
                               const std::string &name)
{
    checkRawSize(width, height, name);
    const size_t count = wholeFrames(size, width, height, layout, name);
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<Frame> frames(count);
    for (size_t f = 0; f < count; ++f) {
        // Frames lie back to back, luma first. At 4x2, frame 1 starts at byte 12, with luma in 12
        // to 19 and chroma in 20 to 23.
        const uint8_t *at = data + f * rawFrameBytes(width, height);
        frames[f].width = width;
        frames[f].height = height;
        frames[f].layout = layout;
        frames[f].luma.assign(at, at + luma);
        frames[f].chroma.assign(at + luma, at + luma + luma / 2);
    }
    return frames;
}

RawReader::~RawReader()
{
    // Standard input is not owned and is left open.
    if (owned_) {
        fclose(file_);
    }
}

bool RawReader::next(Frame &frame)
{
    const size_t lumaBytes = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    frame.width = width_;
    frame.height = height_;
    frame.layout = layout_;
    // A caller that passes the same Frame again reuses its storage, since the sizes do not change
    // between calls.
    frame.luma.resize(lumaBytes);
    frame.chroma.resize(lumaBytes / 2);
    const size_t got = readInput(file_, frame.luma.data(), lumaBytes);
    // Chroma is read only after a full luma plane, so the two counts add up to how far into the
    // frame the input reached.
    const size_t gotChroma = got == lumaBytes ? readInput(file_, frame.chroma.data(), lumaBytes / 2) : 0;
    if (ferror(file_)) {
        inputError(name_ + ": read error: " + strerror(errno));
    }
    // The input may end only on a frame boundary. Ending before the first frame is an error, not
    // an empty sequence; frames passed by skip count as read.
    if (got == 0 && feof(file_)) {
        if (read_ == 0) {
            inputError(name_ + ": no frame in the input");
        }
        return false;
    }
    if (got + gotChroma != lumaBytes * 3 / 2) {
        inputError(name_ + ": the input ends inside frame " + std::to_string(read_ + 1) + " (" +
                   std::to_string(got + gotChroma) + " of " + std::to_string(lumaBytes * 3 / 2) + " bytes)");
    }
    ++read_;
    return true;
}

size_t RawReader::skip(size_t frames)
{
    // A stream cannot seek, so frames are read and dropped. The number passed can be lower than
    // asked when the input ends.
    if (!count_) {
        Frame scratch;
        size_t passed = 0;
        while (passed < frames && next(scratch)) {
            ++passed;
        }
        return passed;
    }
    // The inner min keeps the subtraction from wrapping if the file has grown and more frames were
    // read than were counted at opening.
    const size_t passed = std::min(frames, *count_ - std::min(read_, *count_));
    const off_t bytes = static_cast<off_t>(passed * rawFrameBytes(width_, height_));
    // The seek is relative, so it continues from wherever next left off. It is not reached for
    // standard input, which has no count, so held bytes are not bypassed.
    if (passed > 0 && fseeko(file_, bytes, SEEK_CUR) != 0) {
        inputError(name_ + ": " + strerror(errno));
    }
    read_ += passed;
    return passed;
}

std::vector<Frame> readFrames(const std::string &path, Format format, int width, int height, const Colour &colour)
{
    std::vector<Frame> frames;
    // Images carry their own size; width and height are used for raw input only.
    if (isImage(format)) {
        ImageReader images(path, colour);
        Frame frame;
        while (images.next(frame)) {
            frames.push_back(std::move(frame));
        }
        return frames;
    }
    RawReader reader(path, width, height, format);
    // The reader's constructor has refused zero sizes by now, so dividing by this is sound.
    const size_t frameBytes = rawFrameBytes(width, height);
    // A file's size is known up front; a stream (standard input, a device,
    // a FIFO) is held only up to a smaller bound, since it may not end.
    const size_t limit = reader.frameCount() ? kMaxHeldBytes : kMaxStreamHeldBytes;
    const std::string tooLarge = displayName(path, false) + ": too large to hold in memory (more than " +
                                 megabytes(limit) + " of frames" + (reader.frameCount() ? "" : " from a stream") + ")";
    if (reader.frameCount() && *reader.frameCount() > limit / frameBytes) {
        inputError(tooLarge);
    }
    Frame frame;
    while (reader.next(frame)) {
        // Catches streams, and files that grew after they were counted. Dividing the limit avoids
        // a product that could overflow.
        if (frames.size() + 1 > limit / frameBytes) {
            inputError(tooLarge);
        }
        frames.push_back(frame);
    }
    return frames;
}

void writeRaw(FILE *file, const std::string &name, const Frame &frame)
{
    // Writes the planes as they are held, padding and chroma order included; convertLayout must
    // run first if the other order is wanted. The stream is not flushed here, so a late write
    // error can still show up when the caller flushes or closes it.
    if (fwrite(frame.luma.data(), 1, frame.luma.size(), file) != frame.luma.size() ||
        fwrite(frame.chroma.data(), 1, frame.chroma.size(), file) != frame.chroma.size()) {
        processingError(name + ": write failed: " + strerror(errno));
    }
}

}  // namespace cnrdesk
