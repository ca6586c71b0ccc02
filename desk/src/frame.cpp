// SPDX-License-Identifier: BSD-2-Clause
#include "cnr_desk.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include <png.h>


namespace cnrdesk {

const char *formatName(Format format)
{
    switch (format) {
    case Format::Nv21: return "nv21";
    case Format::Nv12: return "nv12";
    case Format::Png: return "png";
    }
    return "?";
}

std::optional<Format> formatNamed(const std::string &name)
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    for (const Format f : {Format::Nv21, Format::Nv12, Format::Png}) {
        if (lower == formatName(f)) {
            return f;
        }
    }
    return std::nullopt;
}

Format formatOf(const std::string &path, const std::optional<Format> &override)
{
    if (override) {
        return *override;
    }
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    if (extension == ".png") {
        return Format::Png;
    }
    if (extension == ".nv12") {
        return Format::Nv12;
    }
    return Format::Nv21;
}

std::string displayName(const std::string &path, bool output)
{
    if (path == "-") {
        return output ? "standard output" : "standard input";
    }
    return path;
}

size_t rawFrameBytes(int width, int height)
{
    return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
}

void checkFrameSize(int width, int height, const std::string &what)
{
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width <= 0 || height <= 0) {
        inputError(what + ": frame size " + size + ": width and height must be positive");
    }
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

namespace {

std::string megabytes(size_t bytes)
{
    return std::to_string(bytes >> 20) + " MB";
}

// readWhole; with `png`, reading stops once the first bytes are not a PNG
// signature (the decoder then refuses it), so that no stream is read whole
// for nothing.
std::string readBounded(const std::string &path, const std::string &what, size_t limit, bool png)
{
    const std::string name = displayName(path, false);
    const std::string lead = name + ": " + (what.empty() ? "" : what + ": ");
    FILE *file = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (file == nullptr) {
        inputError(lead + strerror(errno));
    }
    std::unique_ptr<FILE, int (*)(FILE *)> guard(file == stdin ? nullptr : file, fclose);
    struct stat st;
    const bool known = fstat(fileno(file), &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
        inputError(name + ": is a directory");
    }
    const std::string tooLarge = lead + "too large (more than " + megabytes(limit) + ")";
    if (known && S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > limit) {
        inputError(tooLarge);
    }
    std::string text;
    char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (got > limit - text.size()) {
            inputError(tooLarge);
        }
        text.append(chunk, got);
        if (png && text.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(text.data()), 0, 8) != 0) {
            break;
        }
    }
    if (ferror(file)) {
        inputError(lead + strerror(errno));
    }
    return text;
}

}  // namespace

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
        bool whole = length > 0 && i + length <= n;
        for (size_t k = 1; whole && k < length; ++k) {
            whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        }
        if (whole) {
            const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            whole = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0) && !(c == 0xf0 && c1 < 0x90) &&
                    !(c == 0xf4 && c1 >= 0x90) && !(c == 0xc2 && c1 < 0xa0);
        }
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
    for (size_t i = 0; i + 1 < frame.chroma.size(); i += 2) {
        std::swap(frame.chroma[i], frame.chroma[i + 1]);
    }
    frame.layout = layout;
}

namespace {

// A PNG header's size, refused when the library cannot take it.
void checkPngSize(const png_image &image, const std::string &name)
{
    if (image.width > static_cast<png_uint_32>(kMaxFrameWidth) ||
        image.height > static_cast<png_uint_32>(kMaxFrameHeight)) {
        inputError(name + ": the PNG is " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                   ": the denoiser takes frames of up to " + std::to_string(kMaxFrameWidth) + " pixels wide and " +
                   std::to_string(kMaxFrameHeight) + " high");
    }
    checkFrameSize(static_cast<int>(image.width), static_cast<int>(image.height), name);
}

}  // namespace

void pngSize(const std::string &path, int *width, int *height)
{
    const std::string name = displayName(path, false);
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        inputError(name + ": " + strerror(errno));
    }
    std::unique_ptr<FILE, int (*)(FILE *)> closeFile(file, fclose);
    png_byte signature[8];
    if (fread(signature, 1, sizeof signature, file) != sizeof signature || png_sig_cmp(signature, 0, 8) != 0) {
        inputError(name + ": not a PNG file");
    }
    rewind(file);
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    std::unique_ptr<png_image, void (*)(png_image *)> guard(&image, png_image_free);
    if (!png_image_begin_read_from_stdio(&image, file)) {
        inputError(name + ": unreadable PNG: " + image.message);
    }
    checkPngSize(image, name);
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
}

Frame readPng(const std::string &path, const Colour &colour)
{
    const std::string bytes = readBounded(path, "", kMaxPngBytes, true);
    return decodePng(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), displayName(path, false), colour);
}

Frame decodePng(const uint8_t *data, size_t size, const std::string &name, const Colour &colour)
{
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0) {
        inputError(name + ": not a PNG file");
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    std::unique_ptr<png_image, void (*)(png_image *)> guard(&image, png_image_free);
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        inputError(name + ": unreadable PNG: " + image.message);
    }
    // The header alone has been read. Its size is checked before any memory
    // for pixels is taken: a few bytes can claim billions of pixels.
    checkPngSize(image, name);
    const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
    // Deflate expands by at most 1032 to 1. Even at one bit per pixel the
    // image data is a filter byte plus width / 8 bytes per row.
    const double leastData = static_cast<double>(height) * (1 + (width + 7) / 8);
    if (leastData > 1032.0 * static_cast<double>(size) + 4096) {
        inputError(name + ": the PNG claims " + std::to_string(width) + "x" + std::to_string(height) +
                   " pixels, far more than its " + std::to_string(size) + " bytes can hold: it is truncated or corrupt");
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        inputError(name + ": corrupt PNG: " + image.message);
    }
    return frameFromRgb(rgb.data(), width, height, colour);
}

void writePng(FILE *file, const std::string &name, const std::vector<uint8_t> &rgb, int width, int height)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_stdio(&image, file, 0, rgb.data(), 0, nullptr)) {
        processingError(name + ": writing PNG failed: " + image.message);
    }
}

RawReader::RawReader(const std::string &path, int width, int height, Format layout)
    : name_(displayName(path, false)), width_(width), height_(height), layout_(layout)
{
    checkFrameSize(width, height, name_);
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
    if (S_ISREG(st.st_mode)) {
        count_ = wholeFrames(static_cast<size_t>(st.st_size), width, height, layout, name_);
    }
    closeOnThrow.release();
}

size_t wholeFrames(size_t bytes, int width, int height, Format layout, const std::string &name)
{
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
    checkFrameSize(width, height, name);
    const size_t count = wholeFrames(size, width, height, layout, name);
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<Frame> frames(count);
    for (size_t f = 0; f < count; ++f) {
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
    frame.luma.resize(lumaBytes);
    frame.chroma.resize(lumaBytes / 2);
    const size_t got = fread(frame.luma.data(), 1, lumaBytes, file_);
    const size_t gotChroma = got == lumaBytes ? fread(frame.chroma.data(), 1, lumaBytes / 2, file_) : 0;
    if (ferror(file_)) {
        inputError(name_ + ": read error: " + strerror(errno));
    }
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
    if (!count_) {
        Frame scratch;
        size_t passed = 0;
        while (passed < frames && next(scratch)) {
            ++passed;
        }
        return passed;
    }
    const size_t passed = std::min(frames, *count_ - std::min(read_, *count_));
    const off_t bytes = static_cast<off_t>(passed * rawFrameBytes(width_, height_));
    if (passed > 0 && fseeko(file_, bytes, SEEK_CUR) != 0) {
        inputError(name_ + ": " + strerror(errno));
    }
    read_ += passed;
    return passed;
}

std::vector<Frame> readFrames(const std::string &path, Format format, int width, int height, const Colour &colour)
{
    std::vector<Frame> frames;
    if (format == Format::Png) {
        frames.push_back(readPng(path, colour));
        return frames;
    }
    RawReader reader(path, width, height, format);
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
        if (frames.size() + 1 > limit / frameBytes) {
            inputError(tooLarge);
        }
        frames.push_back(frame);
    }
    return frames;
}

void writeRaw(FILE *file, const std::string &name, const Frame &frame)
{
    if (fwrite(frame.luma.data(), 1, frame.luma.size(), file) != frame.luma.size() ||
        fwrite(frame.chroma.data(), 1, frame.chroma.size(), file) != frame.chroma.size()) {
        processingError(name + ": write failed: " + strerror(errno));
    }
}

}  // namespace cnrdesk
