// SPDX-License-Identifier: BSD-2-Clause
// Images: PNG (libpng) and JPEG (libjpeg-turbo), read by their first bytes,
// one after another from one input, and written from frames.
#include <errno.h>
#include <setjmp.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include <jpeglib.h>
#include <png.h>

#include "cnr_desk.h"
#include "frame_internal.h"

namespace cnrdesk {

namespace {

// A frame of an image of width x height RGB triples: an odd size is padded
// to even by repeating the last column and row.
Frame frameFromImage(const std::vector<uint8_t> &rgb, int width, int height, std::vector<uint8_t> alpha,
                     const Colour &colour)
{
    // The remainder is 1 for an odd side, so 5x3 becomes 6x4, and even sides stay as they are.
    const int evenWidth = width + width % 2, evenHeight = height + height % 2;
    Frame frame;
    if (evenWidth == width && evenHeight == height) {
        frame = frameFromRgb(rgb.data(), width, height, colour);
    } else {
        std::vector<uint8_t> padded(static_cast<size_t>(evenWidth) * evenHeight * 3);
        for (int y = 0; y < evenHeight; ++y) {
            // Clamping the row index repeats the last row: at height 3, y = 3 reads row 2 again.
            const uint8_t *from = &rgb[static_cast<size_t>(std::min(y, height - 1)) * width * 3];
            uint8_t *to = &padded[static_cast<size_t>(y) * evenWidth * 3];
            memcpy(to, from, static_cast<size_t>(width) * 3);
            // The repeated row gets this step as well, which fills the corner pixel.
            if (evenWidth != width) {
                memcpy(to + width * 3, from + (width - 1) * 3, 3);
            }
        }
        frame = frameFromRgb(padded.data(), evenWidth, evenHeight, colour);
        // The true size is kept so that visibleWidth and visibleHeight can report it and
        // writeImage can crop the padding off again.
        frame.imageWidth = width;
        frame.imageHeight = height;
    }
    // Alpha is not padded. It keeps one byte per pixel of the image itself, which is the size
    // writeImage compares it with.
    frame.alpha = std::move(alpha);
    return frame;
}

// ---- PNG

struct PngInput {
    // Borrowed bytes with a read position; `at` never passes `size`. The message buffer carries
    // libpng's error text across the longjmp.
    const uint8_t *data;
    size_t size, at;
    char message[256];
};

void pngRead(png_structp png, png_bytep out, size_t bytes)
{
    PngInput *in = static_cast<PngInput *>(png_get_io_ptr(png));
    // Compared by subtraction so that a huge request cannot wrap. png_error does not return, so
    // the copy below runs only when the bytes are there.
    if (bytes > in->size - in->at) {
        png_error(png, "the PNG is truncated");
    }
    memcpy(out, in->data + in->at, bytes);
    in->at += bytes;
}

void pngFail(png_structp png, png_const_charp message)
{
    PngInput *in = static_cast<PngInput *>(png_get_error_ptr(png));
    // The text is copied before the jump because libpng's own buffer may not outlive it; a long
    // message is cut to fit.
    snprintf(in->message, sizeof in->message, "%s", message);
    // libpng requires its error handler not to return. Control resumes at the setjmp in
    // decodeOnePng.
    png_longjmp(png, 1);
}

// Warnings are dropped and decoding goes on, whereas the JPEG side treats warnings as failures.
void pngWarn(png_structp, png_const_charp) {}

// Releases the libpng state on a normal return and when inputError throws. info is still null if
// only the first struct could be made.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// One PNG from data; *end is set to the byte after its IEND chunk.
Frame decodeOnePng(const uint8_t *data, size_t size, const std::string &name, size_t *end,
                   std::vector<std::string> &notes, const Colour &colour = {})
{
    PngInput in{data, size, 0, {0}};
    PngRead r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, pngFail, pngWarn);
    if (r.png == nullptr) {
        processingError(name + ": cannot start the PNG decoder");
    }
    r.info = png_create_info_struct(r.png);
    if (r.info == nullptr) {
        processingError(name + ": cannot start the PNG decoder");
    }
    // Declared ahead of setjmp because a longjmp runs no destructors for objects made after it.
    // The throw that follows the jump then unwinds them normally.
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    // Returns 0 when set up and 1 when pngFail jumps back. The exception is thrown from here so
    // that it does not have to unwind through libpng's C frames.
    if (setjmp(png_jmpbuf(r.png))) {
        inputError(name + ": unreadable PNG: " + in.message);
    }
    png_set_read_fn(r.png, &in, pngRead);
    // Caps the memory one chunk may take at 64 * 1048576 bytes, since a small compressed text or
    // profile chunk can expand enormously.
    png_set_chunk_malloc_max(r.png, 64u << 20);
    png_read_info(r.png, r.info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(r.png, r.info, &w, &h, &depth, &colourType, &interlace, nullptr, nullptr);
    // The header alone has been read. Its size is checked before any memory
    // for pixels is taken: a few bytes can claim billions of pixels.
    const int width = static_cast<int>(w), height = static_cast<int>(h);
    checkImageSize(width, height, name + ": the PNG is " + std::to_string(width) + "x" + std::to_string(height));
    // Deflate expands by at most 1032 to 1. Even at one bit per pixel the
    // image data is a filter byte plus width / 8 bytes per row.
    const double leastData = static_cast<double>(height) * (1 + (width + 7) / 8);
    // For a 1000-byte file the bound is 1032 * 1000 + 4096 = 1036096. A claim of 4000x4000 needs
    // at least 4000 * (1 + 500) = 2004000 bytes, so it is refused. Doubles keep the products from
    // overflowing.
    if (leastData > 1032.0 * static_cast<double>(size) + 4096) {
        inputError(name + ": the PNG claims " + std::to_string(width) + "x" + std::to_string(height) +
                   " pixels, far more than its " + std::to_string(size) + " bytes can hold: it is truncated or corrupt");
    }
    // A tRNS chunk gives transparency to colour types without an alpha channel, such as palette
    // images, and png_set_expand turns it into a real channel.
    const bool alpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    if (depth == 16) {
        notes.push_back("16-bit samples scaled to 8 bits");
        png_set_scale_16(r.png);
    }
    // Palette images have the colour bit set, so they are not noted as grey.
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0) {
        notes.push_back("grey read as colour");
        png_set_gray_to_rgb(r.png);
    }
    png_set_expand(r.png);  // palette, grey below 8 bits and tRNS to 8-bit channels
    if (!alpha) {
        png_set_strip_alpha(r.png);
    }
    png_set_interlace_handling(r.png);
    // Recomputes the row layout with the transforms requested above; the row size check below
    // depends on it.
    png_read_update_info(r.png, r.info);
    const size_t channels = alpha ? 4 : 3;
    // libpng writes through bare row pointers, so a row longer than channels * w would run past
    // the buffer. At width 10 the row must be 30 bytes, or 40 with alpha.
    if (png_get_rowbytes(r.png, r.info) != channels * w) {
        inputError(name + ": unreadable PNG: unexpected row layout");
    }
    pixels.resize(channels * w * h);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) {
        // These point into pixels, which must not be resized until the decoding is done.
        rows[y] = &pixels[channels * w * y];
    }
    png_read_image(r.png, rows.data());
    // Reads on through the IEND chunk, which is what leaves in.at at the end of the image.
    png_read_end(r.png, nullptr);
    *end = in.at;
    if (!alpha) {
        return frameFromImage(pixels, width, height, {}, colour);
    }
    // Splits RGBA into the two parts a Frame is built from: pixel i moves from 4 * i to 3 * i, and
    // its fourth byte becomes a[i].
    std::vector<uint8_t> rgb(size_t{3} * w * h), a(size_t{w} * h);
    for (size_t i = 0; i < a.size(); ++i) {
        memcpy(&rgb[3 * i], &pixels[4 * i], 3);
        a[i] = pixels[4 * i + 3];
    }
    pixels = {};
    return frameFromImage(rgb, width, height, std::move(a), colour);
}

// ---- JPEG

// Scans beyond this are refused: each is a pass over the whole image.
constexpr int kMaxJpegScans = 100;

// manager must stay the first member: libjpeg hands back only a pointer to it, and the handlers
// cast that to the whole struct. `own`, when set, replaces libjpeg's message text.
struct JpegFailure {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    const char *own = nullptr;
};

void jpegFail(j_common_ptr c)
{
    JpegFailure *f = reinterpret_cast<JpegFailure *>(c->err);
    if (f->own != nullptr) {
        snprintf(f->message, sizeof f->message, "%s", f->own);
    } else {
        (*c->err->format_message)(c, f->message);
    }
    // Replaces libjpeg's default handler, which ends the process. An error handler must not
    // return, so it jumps to the setjmp of the decoder or the writer.
    longjmp(f->jump, 1);
}

// Warnings (corrupt or truncated data that the decoder would paper over)
// are failures; trace messages are dropped.
void jpegMessage(j_common_ptr c, int level)
{
    // libjpeg passes -1 for a warning and 0 or more for trace messages.
    if (level < 0) {
        jpegFail(c);
    }
}

void jpegProgress(j_common_ptr c)
{
    // libjpeg calls this as it works through the data, so a file with very many scans is stopped
    // on reaching scan 101 instead of after all of them. The first test guards the cast to the
    // decompressor type.
    if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxJpegScans) {
        reinterpret_cast<JpegFailure *>(c->err)->own = "too many scans";
        jpegFail(c);
    }
}

// The struct is uninitialised until jpeg_create_decompress has run, so `made` keeps the destructor
// from destroying garbage when creation fails.
struct JpegRead {
    jpeg_decompress_struct info;
    bool made = false;
    ~JpegRead()
    {
        if (made) {
            jpeg_destroy_decompress(&info);
        }
    }
};

Frame decodeOneJpeg(const uint8_t *data, size_t size, const std::string &name, size_t *end,
                    std::vector<std::string> &notes, const Colour &colour = {})
{
    JpegRead r;
    JpegFailure failure;
    jpeg_progress_mgr progress;
    std::vector<uint8_t> rgb;
    // Set before jpeg_create_decompress, which can itself report an error. jpeg_std_error fills in
    // every handler, so the two replacements must come after it.
    r.info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpegFail;
    failure.manager.emit_message = jpegMessage;
    // Reached a second time when jpegFail jumps. The objects that need destructors are declared
    // above, and the exception is thrown outside libjpeg's C frames.
    if (setjmp(failure.jump)) {
        inputError(name + ": unreadable JPEG: " + failure.message);
    }
    jpeg_create_decompress(&r.info);
    r.made = true;
    // Attached after creation because jpeg_create_decompress clears the struct, apart from the
    // error manager.
    progress.progress_monitor = jpegProgress;
    r.info.progress = &progress;
    jpeg_mem_src(&r.info, data, static_cast<unsigned long>(std::min<size_t>(size, 0xffffffffu)));
    // TRUE makes a stream holding only tables an error, so the size read below belongs to an
    // actual image.
    jpeg_read_header(&r.info, TRUE);
    const int width = static_cast<int>(r.info.image_width), height = static_cast<int>(r.info.image_height);
    checkImageSize(width, height, name + ": the JPEG is " + std::to_string(width) + "x" + std::to_string(height));
    // Refused before the block estimate below, which holds for Huffman coding only.
    if (r.info.arith_code) {
        inputError(name + ": arithmetic-coded JPEG is not supported");
    }
    // libjpeg has no conversion from these to RGB; refusing here gives a clearer message than its
    // own.
    if (r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK) {
        inputError(name + ": CMYK JPEG is not supported");
    }
    // Huffman-coded, every 8x8 block takes at least a bit in the first scan
    // of its DC coefficient: a header claiming more blocks than that is
    // truncated or corrupt.
    const double blocks = (static_cast<double>(width) / 8) * (static_cast<double>(height) / 8);
    // A 1000-byte file may claim 8 * 1000 + 4096 = 12096 blocks. At 4000x4000 it would claim 500 *
    // 500 = 250000, so it is refused before the pixel buffer is allocated.
    if (blocks > 8.0 * static_cast<double>(size) + 4096) {
        inputError(name + ": the JPEG claims " + std::to_string(width) + "x" + std::to_string(height) +
                   " pixels, far more than its " + std::to_string(size) + " bytes can hold: it is truncated or corrupt");
    }
    if (r.info.num_components == 1) {
        notes.push_back("grey read as colour");
    }
    // Must come after jpeg_read_header, which picks a default output space, and before
    // jpeg_start_decompress, which fixes it. Grey is expanded to three equal channels.
    r.info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&r.info);
    // The buffer below is sized for three bytes per pixel, so anything else must stop here.
    if (r.info.output_components != 3) {
        inputError(name + ": unreadable JPEG: not RGB after decoding");
    }
    rgb.resize(size_t{3} * r.info.output_width * r.info.output_height);
    // jpeg_read_scanlines advances output_scanline, which serves as both the loop counter and the
    // row index.
    while (r.info.output_scanline < r.info.output_height) {
        JSAMPROW row = &rgb[size_t{3} * r.info.output_width * r.info.output_scanline];
        jpeg_read_scanlines(&r.info, &row, 1);
    }
    jpeg_finish_decompress(&r.info);
    *end = size - r.info.src->bytes_in_buffer;
    return frameFromImage(rgb, width, height, {}, colour);
}

// The counterpart of JpegRead for writing: it is destroyed only once jpeg_create_compress has
// succeeded.
struct JpegWrite {
    jpeg_compress_struct info;
    bool made = false;
    ~JpegWrite()
    {
        if (made) {
            jpeg_destroy_compress(&info);
        }
    }
};

uint32_t bigEndian32(const uint8_t *p)
{
    // Each byte is widened before its shift, so a high first byte does not overflow int. The bytes
    // 00 00 01 00 give 256.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The PNG at data: its chunks walked to IEND. False when the bytes end first
// or a chunk is malformed; `why` says which.
bool pngLayout(const uint8_t *data, size_t size, ImageInfo &info, std::string &why)
{
    // Starts after the 8-byte signature. The caller must have matched it, so size is at least 8
    // and size - at cannot wrap.
    size_t at = 8;
    bool header = false;
    for (;;) {
        // The least a chunk takes: 4 bytes of length, 4 of type and 4 of checksum, with no data.
        if (size - at < 12) {
            why = "the PNG is truncated";
            return false;
        }
        const uint32_t length = bigEndian32(data + at);
        const uint8_t *type = data + at + 4;
        // The first test is the PNG limit on chunk length. The second compares by subtraction, so
        // adding a large length to `at` cannot wrap.
        if (length > 0x7fffffffu || size - at - 12 < length) {
            why = length > 0x7fffffffu ? "a PNG chunk is malformed" : "the PNG is truncated";
            return false;
        }
        // IHDR must be the first chunk. Its 13 data bytes begin with width and height, 4 bytes
        // each, followed by the bit depth at 8 and the colour type at 9.
        if (!header) {
            if (memcmp(type, "IHDR", 4) != 0 || length < 13) {
                why = "the PNG does not start with its header";
                return false;
            }
            const uint8_t *h = type + 4;
            // Clamped so that a value above the int range does not turn negative.
            info.width = static_cast<int>(std::min<uint32_t>(bigEndian32(h), 0x7fffffffu));
            info.height = static_cast<int>(std::min<uint32_t>(bigEndian32(h + 4), 0x7fffffffu));
            info.sixteenBit = h[8] == 16;
            info.grey = (h[9] & PNG_COLOR_MASK_COLOR) == 0;
            info.alpha = (h[9] & PNG_COLOR_MASK_ALPHA) != 0;
            header = true;
        } else if (memcmp(type, "tRNS", 4) == 0) {
            info.alpha = true;
        }
        // Steps over the whole chunk: a 13-byte IHDR at 8 takes 25 bytes, so the next chunk starts
        // at 33. Checksums are not compared here.
        at += 12 + length;
        // `type` still points at the chunk just passed, so the size recorded includes IEND and its
        // checksum.
        if (memcmp(type, "IEND", 4) == 0) {
            info.size = at;
            return true;
        }
    }
}

// The JPEG at data: its markers walked to EOI, passing over the
// entropy-coded data after each start of scan.
bool jpegLayout(const uint8_t *data, size_t size, ImageInfo &info, std::string &why)
{
    // Starts after the two-byte start-of-image marker, which the caller has matched.
    size_t at = 2;
    bool frame = false;
    for (;;) {
        while (at < size && data[at] == 0xff && at + 1 < size && data[at + 1] == 0xff) {
            ++at;  // fill bytes before a marker
        }
        // `at` never exceeds size, so the subtraction cannot wrap.
        if (size - at < 2) {
            why = "the JPEG is truncated";
            return false;
        }
        if (data[at] != 0xff) {
            why = "the JPEG is corrupt (a marker was expected)";
            return false;
        }
        const uint8_t marker = data[at + 1];
        at += 2;
        // End of image. It counts only after a frame header, since width and height would
        // otherwise be unset.
        if (marker == 0xd9) {
            if (!frame) {
                why = "the JPEG holds no frame";
                return false;
            }
            info.size = at;
            return true;
        }
        // TEM and the restart markers stand alone. Reading a length after them would swallow the
        // next marker.
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            continue;  // no length
        }
        if (size - at < 2) {
            why = "the JPEG is truncated";
            return false;
        }
        // The length counts its own two bytes but not the marker: 00 11 means 17 bytes from here,
        // 15 of them data.
        const size_t length = (size_t{data[at]} << 8) | data[at + 1];
        if (length < 2 || size - at < length) {
            why = length < 2 ? "the JPEG is corrupt (a segment's length)" : "the JPEG is truncated";
            return false;
        }
        // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
            // Two bytes of length, one of precision, two of height, two of width and one for the
            // component count make 8.
            if (length < 8) {
                why = "the JPEG's frame header is too short";
                return false;
            }
            const uint8_t *f = data + at + 2;
            // f[0] is the sample precision, so height comes next and width after it. The bytes 02
            // d0 give 2 * 256 + 208 = 720.
            info.height = (f[1] << 8) | f[2];
            info.width = (f[3] << 8) | f[4];
            info.grey = f[5] == 1;
            frame = true;
        }
        at += length;
        // The start-of-scan header has just been passed, so `at` is on the first byte of
        // compressed data, which has no length of its own.
        if (marker == 0xda) {
            // Entropy-coded data runs to the next marker that is not a
            // stuffed zero or a restart.
            for (;;) {
                const void *ff = memchr(data + at, 0xff, size - at);
                if (ff == nullptr) {
                    why = "the JPEG is truncated";
                    return false;
                }
                at = static_cast<size_t>(static_cast<const uint8_t *>(ff) - data);
                if (size - at < 2) {
                    why = "the JPEG is truncated";
                    return false;
                }
                const uint8_t next = data[at + 1];
                // ff 00 is a data byte of ff with its stuffed zero, and restart markers sit inside
                // the scan; neither ends it.
                if (next == 0x00 || (next >= 0xd0 && next <= 0xd7)) {
                    at += 2;
                    continue;
                }
                // Only one byte is passed, because the second ff may itself begin a marker.
                if (next == 0xff) {
                    ++at;
                    continue;
                }
                // Leaves `at` on the marker for the outer loop, which may find a table, a further
                // scan of a progressive image, or the end.
                break;
            }
        }
    }
}

}  // namespace

namespace {

// An image whose structure is broken (`why`): refused with its decoder's
// message, which says more (a size the library cannot take, a size the
// bytes cannot hold, what is corrupt), or else with `why`.
[[noreturn]] void refuseImage(const uint8_t *data, size_t size, Format format, const std::string &name,
                              const std::string &why)
{
    size_t end = 0;
    std::vector<std::string> notes;
    if (format == Format::Png) {
        decodeOnePng(data, size, name, &end, notes);
    } else {
        decodeOneJpeg(data, size, name, &end, notes);
    }
    inputError(name + ": " + why);
}

}  // namespace

std::vector<ImageInfo> imageLayout(const uint8_t *data, size_t size, const std::string &name)
{
    std::vector<ImageInfo> images;
    size_t at = 0;
    // The second condition lets empty input in once, so that it is refused below instead of giving
    // an empty list.
    while (at < size || images.empty()) {
        const std::optional<Format> format = imageSignature(data + at, size - at);
        if (!format) {
            if (images.empty()) {
                inputError(name + (size == 0 ? ": the file is empty" : ": not a PNG or JPEG image"));
            }
            // Images must follow each other with nothing between or after them; even one stray
            // byte is refused.
            inputError(name + ": the " + std::to_string(size - at) + " bytes after image " +
                       std::to_string(images.size()) + " are not a PNG or JPEG image");
        }
        ImageInfo info;
        info.format = *format;
        info.offset = at;
        std::string why;
        const bool whole = *format == Format::Png ? pngLayout(data + at, size - at, info, why)
                                                  : jpegLayout(data + at, size - at, info, why);
        if (!whole) {
            // The first image goes by the plain name; later ones are numbered from 2.
            refuseImage(data + at, size - at, *format,
                        images.empty() ? name : name + ": image " + std::to_string(images.size() + 1), why);
        }
        // A completed walk has a size above zero, so the loop moves forward each time.
        at += info.size;
        images.push_back(info);
    }
    return images;
}

std::vector<ImageInfo> imageLayout(const std::string &path)
{
    // The bytes can go when this returns, since an ImageInfo holds offsets and properties, not
    // pointers.
    const std::string bytes = readBounded(path, "", kMaxPngBytes, true);
    return imageLayout(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), displayName(path, false));
}

Frame decodeImage(const uint8_t *data, const ImageInfo &image, const std::string &name, const Colour &colour)
{
    size_t end = 0;
    std::vector<std::string> notes;
    // `data` must be the start of the buffer that imageLayout walked, since the offset counts from
    // there. The notes gathered by the decoder are not passed on.
    return image.format == Format::Png ? decodeOnePng(data + image.offset, image.size, name, &end, notes, colour)
                                       : decodeOneJpeg(data + image.offset, image.size, name, &end, notes, colour);
}

ImageReader::ImageReader(const std::string &path, const Colour &colour)
    : name_(displayName(path, false)), colour_(colour)
{
    held_ = readBounded(path, "", kMaxPngBytes, true);
    // data_ points into held_, so held_ must not change while the reader is in use.
    data_ = reinterpret_cast<const uint8_t *>(held_.data());
    size_ = held_.size();
}

ImageReader::ImageReader(const uint8_t *data, size_t size, const std::string &name, const Colour &colour)
    : name_(name), data_(data), size_(size), colour_(colour)
{
}

void ImageReader::noteOnce(const std::string &what)
{
    // told_ remembers each note for the reader's lifetime, while note_ holds those not yet
    // collected. A hundred 16-bit images therefore give the note once.
    if (std::find(told_.begin(), told_.end(), what) == told_.end()) {
        told_.push_back(what);
        note_.push_back(what);
    }
}

std::string ImageReader::takeNote()
{
    std::string text;
    for (const std::string &n : note_) {
        text += (text.empty() ? "" : "; ") + n;
    }
    // told_ is left alone, so a note already taken does not come back with a later image.
    note_.clear();
    return text;
}

bool ImageReader::next(Frame &frame)
{
    // read_ must be above zero for a plain end, so empty input goes on to be refused below instead
    // of looking like a finished sequence.
    if (at_ == size_ && read_ > 0) {
        return false;
    }
    const std::string name = read_ == 0 ? name_ : name_ + ": image " + std::to_string(read_ + 1);
    const std::optional<Format> format = imageSignature(data_ + at_, size_ - at_);
    if (!format) {
        if (read_ == 0) {
            inputError(name_ + (size_ == 0 ? ": the file is empty" : ": not a PNG or JPEG image"));
        }
        inputError(name_ + ": the " + std::to_string(size_ - at_) + " bytes after image " + std::to_string(read_) +
                   " are not a PNG or JPEG image");
    }
    // The image's extent by its structure, so that what follows it is the
    // next image's, whichever decoder reads it.
    ImageInfo info;
    info.format = *format;
    std::string why;
    // The walk comes first because it sets info.size, which bounds what the decoder is given and
    // fixes where the next image begins.
    if (!(*format == Format::Png ? pngLayout(data_ + at_, size_ - at_, info, why)
                                 : jpegLayout(data_ + at_, size_ - at_, info, why))) {
        refuseImage(data_ + at_, size_ - at_, *format, name, why);
    }
    size_t end = 0;
    std::vector<std::string> notes;
    frame = *format == Format::Png ? decodeOnePng(data_ + at_, info.size, name, &end, notes, colour_)
                                   : decodeOneJpeg(data_ + at_, info.size, name, &end, notes, colour_);
    for (const std::string &n : notes) {
        noteOnce(n);
    }
    // Moves by the walked size, not by the decoder's own `end`. A throw above leaves the position
    // on the failing image.
    at_ += info.size;
    ++read_;
    return true;
}

Frame readPng(const std::string &path, const Colour &colour)
{
    ImageReader images(path, colour);
    Frame frame, more;
    // The result needs no check: the first call either fills the frame or throws. The signature
    // decides the decoder, so a JPEG is read here too.
    images.next(frame);
    // Trying for a second image also refuses stray bytes after the first, because next throws on
    // them.
    if (images.next(more)) {
        inputError(images.name() + " holds more than one image; one is read here");
    }
    return frame;
}

Frame decodePng(const uint8_t *data, size_t size, const std::string &name, const Colour &colour)
{
    ImageReader images(data, size, name, colour);
    Frame frame, more;
    images.next(frame);
    // The same single-image rule as in readPng, for bytes already in memory.
    if (images.next(more)) {
        inputError(name + " holds more than one image; one is read here");
    }
    return frame;
}

void writePng(FILE *file, const std::string &name, const std::vector<uint8_t> &rgb, int width, int height,
              const std::vector<uint8_t> *alpha)
{
    png_image image;
    // libpng's simplified API requires the struct to be zeroed, its opaque pointer above all,
    // before the version is set.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    const std::vector<uint8_t> *pixels = &rgb;
    std::vector<uint8_t> rgba;
    image.format = PNG_FORMAT_RGB;
    // A null or empty alpha gives a plain RGB file. Otherwise alpha must hold one byte per pixel,
    // since its length sets how many pixels are copied from rgb.
    if (alpha != nullptr && !alpha->empty()) {
        rgba.resize(alpha->size() * 4);
        for (size_t i = 0; i < alpha->size(); ++i) {
            memcpy(&rgba[4 * i], &rgb[3 * i], 3);
            rgba[4 * i + 3] = (*alpha)[i];
        }
        pixels = &rgba;
        image.format = PNG_FORMAT_RGBA;
    }
    // The zero row stride means tightly packed rows, and the null is for a colour map, which these
    // formats do not use.
    if (!png_image_write_to_stdio(&image, file, 0, pixels->data(), 0, nullptr)) {
        processingError(name + ": writing PNG failed: " + image.message);
    }
}

void writeJpeg(FILE *file, const std::string &name, const std::vector<uint8_t> &rgb, int width, int height,
               int quality)
{
    JpegWrite w;
    JpegFailure failure;
    w.info.err = jpeg_std_error(&failure.manager);
    // Only fatal errors are redirected; warnings keep libjpeg's default handling on this path.
    failure.manager.error_exit = jpegFail;
    // A libjpeg error in any call below lands here and leaves as an exception, with the destructor
    // of w releasing the compressor.
    if (setjmp(failure.jump)) {
        processingError(name + ": writing JPEG failed: " + failure.message);
    }
    jpeg_create_compress(&w.info);
    w.made = true;
    jpeg_stdio_dest(&w.info, file);
    w.info.image_width = static_cast<JDIMENSION>(width);
    w.info.image_height = static_cast<JDIMENSION>(height);
    w.info.input_components = 3;
    w.info.in_color_space = JCS_RGB;
    // Needs in_color_space set first, since the defaults are derived from it, and must precede the
    // quality call, whose tables it would otherwise reset.
    jpeg_set_defaults(&w.info);
    jpeg_set_quality(&w.info, quality, TRUE);
    jpeg_start_compress(&w.info, TRUE);
    while (w.info.next_scanline < w.info.image_height) {
        // The cast is needed because libjpeg's row type is not const; the compressor only reads
        // the row. next_scanline is advanced by the write call.
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t{3} * static_cast<size_t>(width) * w.info.next_scanline]);
        jpeg_write_scanlines(&w.info, &row, 1);
    }
    jpeg_finish_compress(&w.info);
    // Looks for a failure the stream has recorded after jpeg_finish_compress has written the last
    // of the data.
    if (ferror(file)) {
        processingError(name + ": writing JPEG failed: " + strerror(errno));
    }
}

void writeImage(FILE *file, const std::string &name, const Frame &frame, Format format, int quality,
                const Colour &colour, bool *dropped)
{
    std::vector<uint8_t> rgb = rgbFromFrame(frame, colour);
    const int width = visibleWidth(frame), height = visibleHeight(frame);
    // Padding sits at the right and bottom, so the top left part is kept. For a 5x3 image in a 6x4
    // frame, row 1 copies 15 bytes from offset 18 to offset 15.
    if (width != frame.width || height != frame.height) {
        std::vector<uint8_t> cropped(size_t{3} * static_cast<size_t>(width) * static_cast<size_t>(height));
        for (int y = 0; y < height; ++y) {
            memcpy(&cropped[size_t{3} * static_cast<size_t>(y) * width],
                   &rgb[size_t{3} * static_cast<size_t>(y) * frame.width], size_t{3} * static_cast<size_t>(width));
        }
        rgb.swap(cropped);
    }
    // Alpha counts only when it has one byte per visible pixel; an empty or differently sized one
    // is ignored.
    const bool withAlpha = frame.alpha.size() == static_cast<size_t>(width) * static_cast<size_t>(height);
    if (dropped != nullptr) {
        *dropped = withAlpha && format != Format::Png;
    }
    // Formats other than Jpeg are written as PNG, so a caller with a raw format must use writeRaw
    // instead. The quality applies to JPEG only.
    if (format == Format::Jpeg) {
        writeJpeg(file, name, rgb, width, height, quality);
    } else {
        writePng(file, name, rgb, width, height, withAlpha ? &frame.alpha : nullptr);
    }
}

}  // namespace cnrdesk
