// SPDX-License-Identifier: BSD-2-Clause
// The compiled part of the Python package cnr (cnr._cnr; the package's
// __init__.py is the documented API over it): denoise NV21/NV12 frames with
// libcnr, load, make and save tuning files, measure chroma quality, estimate
// a frame's noise and pick its tuning from a ladder (libcnrtune), convert
// between RGB and NV21. It is built on the desk library, cnrtool's own code
// (tuning files, quality, noise estimates, the library session), so its
// results and its error messages are the tool's:
//   ValueError    sizes, dtype, layout, bad tunings (cnrtool's input errors)
//   OSError       files that cannot be read or written (errno-specific subclass)
//   RuntimeError  the library failed (cnrtool's processing errors)
// The library's messages go to the Python logger "cnr".
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cnr_desk.h"
#include "cnr_kernels.h"
#include "cnr_tune.h"

namespace py = pybind11;
using nlohmann::json;

namespace {

using cnrdesk::Format;
using cnrdesk::Frame;
using cnrdesk::Tuning;

// A file that could not be read or written: OSError(errno, message).
struct FileError {
    int error;
    std::string message;
};

[[noreturn]] void fileError(int error, const std::string &message)
{
    throw FileError{error, message};
}

// ---- The library session ----------------------------------------------------
//
// One session per process (a cnrdesk::Session: cnr_init, then the library's
// pool of worker threads), made on the first frame and kept until exit; one
// frame at a time. Its messages are collected (LibraryMessages::Collect): the
// library calls the session's sink with its own lock held, from whichever of
// its threads logs, and the sink only appends to a buffer; each call takes
// the buffer's messages, still under `sessionMutex`, so that they are that
// call's, and logs them to logging.getLogger("cnr") once it holds the GIL
// again. Nothing here touches file descriptor 2.
//
// `sessionMutex` is held for a whole frame, and across fork()
// (os.register_at_fork), so that the child starts with it free; the library
// drops its pool in the child, and the child's first frame makes a new
// session.
std::mutex sessionMutex;
cnrdesk::Session *session = nullptr;   // ours: made with cnr_init

// Calls in flight (the GIL released, or logging their messages), and
// whether the interpreter is exiting. At exit (atexit) these calls are
// waited for before the interpreter finalizes, so that no thread comes back
// for the GIL after it, nor runs Python code from inside this module; calls
// made from then on keep the GIL and log nothing.
std::mutex callsMutex;
std::condition_variable callsDone;
int callsInFlight = 0;
bool exiting = false;   // read and written with the GIL held

// What one call leaves for the logger: the library's messages, whether the
// call failed, and whether it made the session and found denoising switched
// off.
struct CallReport {
    std::vector<std::string> messages;
    bool failed = false;
    bool foundSwitchedOff = false;
};

// Denoises a chroma plane (4-byte aligned) on our session, made on the first
// frame; while another user of libcnr in this process has made the pool, on
// theirs (cnr_init would only refuse to make a second one): frames pass
// through it one at a time, and its messages go where that user sends them.
// With sessionMutex held.
void denoiseOnSession(uint8_t *chroma, int width, int height, const CnrTuning &record, CallReport &report)
{
    if (session == nullptr && pool == nullptr) {
        session = new cnrdesk::Session(cnrdesk::LibraryMessages::Collect);
        report.foundSwitchedOff = session->switchedOff();
    }
    if (session == nullptr) {
        if (cnrdesk::denoiseAnyWidth(chroma, width, height, record) != 0) {
            cnrdesk::processingError("frame: the denoiser failed (cnr returned -1)");
        }
        return;
    }
    try {
        session->denoise(chroma, width, height, record, "frame");
    } catch (...) {
        report.messages = session->takeMessages();
        throw;
    }
    report.messages = session->takeMessages();
}

// The same for any chroma plane: one that is not 4-byte aligned (a view into
// a buffer at an odd offset) is denoised in an aligned copy.
void denoisePlane(uint8_t *chroma, int width, int height, const CnrTuning &record, CallReport &report)
{
    const std::lock_guard<std::mutex> lock(sessionMutex);
    if (reinterpret_cast<uintptr_t>(chroma) % 4 == 0) {
        denoiseOnSession(chroma, width, height, record, report);
        return;
    }
    std::vector<uint8_t> aligned(chroma, chroma + static_cast<size_t>(width) * static_cast<size_t>(height / 2));
    denoiseOnSession(aligned.data(), width, height, record, report);
    std::copy(aligned.begin(), aligned.end(), chroma);
}

// Seconds spent in cnr() by our session so far (after the frame in flight).
double librarySeconds()
{
    const py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(sessionMutex);
    return session != nullptr ? session->seconds() : 0.0;
}

py::str text(const std::string &s)
{
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
}

// With the GIL: the call's messages to the logger "cnr", DEBUG after a call
// that succeeded (the library's routine lines), ERROR after one that failed
// (they say why); once, a WARNING when the library's switch has turned
// denoising off, since the frames then come back as they were.
void logReport(const CallReport &report)
{
    if (report.messages.empty() && !report.foundSwitchedOff) {
        return;
    }
    const py::object logger = py::module_::import("logging").attr("getLogger")("cnr");
    if (report.foundSwitchedOff) {
        logger.attr("warning")("the library's switch (the environment variable cnr) has turned denoising off: "
                               "frames are returned as they are");
    }
    const int level = report.failed ? 40 : 10;   // logging.ERROR, logging.DEBUG
    if (report.messages.empty() || !logger.attr("isEnabledFor")(level).cast<bool>()) {
        return;
    }
    for (const std::string &message : report.messages) {
        logger.attr("log")(level, "%s", text(message));
    }
}

// A call counted in flight from its start to its end, the logging of its
// messages included, and counted down with the GIL held: the exit hook's
// wait ends only once the thread is back in Python, so that it is never
// inside this module, let alone in code that may hand the GIL over, once the
// interpreter finalizes.
struct InFlight {
    InFlight()
    {
        const std::lock_guard<std::mutex> lock(callsMutex);
        ++callsInFlight;
    }
    ~InFlight()
    {
        const std::lock_guard<std::mutex> lock(callsMutex);
        --callsInFlight;
        callsDone.notify_all();
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
};

// Runs `work` with the GIL released, then logs what it reported and throws
// what it threw. Once the interpreter is exiting, `work` keeps the GIL and
// nothing is logged.
template <typename Work>
void withoutGil(CallReport &report, Work &&work)
{
    if (exiting) {
        work();
        return;
    }
    const InFlight counted;
    std::exception_ptr failure;
    {
        const py::gil_scoped_release release;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    report.failed = failure != nullptr;
    logReport(report);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// atexit: waits for the frames in flight, then ends our session.
void finishAtExit()
{
    exiting = true;
    CallReport report;
    {
        py::gil_scoped_release release;
        {
            std::unique_lock<std::mutex> lock(callsMutex);
            callsDone.wait(lock, [] { return callsInFlight == 0; });
        }
        const std::lock_guard<std::mutex> lock(sessionMutex);
        if (session != nullptr) {
            try {
                session->finish();
            } catch (const cnrdesk::Failure &) {
                report.failed = true;
            }
            report.messages = session->takeMessages();
            delete session;
            session = nullptr;
        }
    }
    try {
        logReport(report);
    } catch (const py::error_already_set &) {
        // The process is exiting: nothing is left to report it to.
    }
}

// os.register_at_fork: before, the frame in flight ends; after, the lock is
// free again in both processes. The child has neither our frames' threads nor
// the library's pool: its session is left behind and a new one is made on
// its first frame.
void beforeFork()
{
    py::gil_scoped_release release;
    sessionMutex.lock();
}

void afterForkInParent()
{
    sessionMutex.unlock();
}

void afterForkInChild()
{
    session = nullptr;
    // Another thread may have held callsMutex at the fork (it counts its call
    // with the GIL held, so it cannot be held across the fork from here): the
    // child's copies start afresh.
    new (&callsMutex) std::mutex();
    new (&callsDone) std::condition_variable();
    callsInFlight = 0;
    sessionMutex.unlock();
}

// ---- Frames -------------------------------------------------------------------

// "nv21" or "nv12", in any case.
Format formatArgument(const std::string &format)
{
    std::string name = format;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "nv21") {
        return Format::Nv21;
    }
    if (name == "nv12") {
        return Format::Nv12;
    }
    cnrdesk::inputError("format '" + format + "': give 'nv21' or 'nv12'");
}

// matrix= and range= of the RGB helpers, the estimate and the auto tuning.
cnrdesk::Matrix matrixArgument(const std::string &matrix)
{
    const std::optional<cnrdesk::Matrix> m = cnrdesk::matrixNamed(matrix);
    if (!m) {
        cnrdesk::inputError("matrix '" + matrix + "': give 'bt601' or 'bt709'");
    }
    return *m;
}

cnrdesk::Range rangeArgument(const std::string &range)
{
    const std::optional<cnrdesk::Range> r = cnrdesk::rangeNamed(range);
    if (!r) {
        cnrdesk::inputError("range '" + range + "': give 'full' or 'limited'");
    }
    return *r;
}

std::string pathArgument(const py::object &path)
{
    return py::module_::import("os").attr("fspath")(path).cast<std::string>();
}

std::string shapeText(const std::vector<py::ssize_t> &shape)
{
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        s += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return s + (shape.size() == 1 ? ",)" : ")");
}

std::string typeName(const py::handle &object)
{
    return py::str(py::type::handle_of(object).attr("__name__"));
}

int dimension(py::ssize_t n)
{
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// The buffer of a uint8 frame or image; `what` leads messages.
py::buffer_info uint8Buffer(const py::object &object, const std::string &what, bool writable,
                            const char *kind = "a frame")
{
    if (!PyObject_CheckBuffer(object.ptr())) {
        throw py::type_error(what + ": a " + typeName(object) + "; give a numpy uint8 array" +
                             (writable ? "" : " or bytes"));
    }
    py::buffer_info info;
    try {
        info = py::reinterpret_borrow<py::buffer>(object).request(writable);
    } catch (const py::error_already_set &) {
        if (!writable) {
            throw;
        }
        cnrdesk::inputError(what + ": a read-only " + typeName(object) + "; give a writable array");
    }
    if (info.itemsize != 1 || info.format != "B") {
        const std::string dtype = py::hasattr(object, "dtype") ? std::string(py::str(object.attr("dtype")))
                                                               : "format '" + info.format + "'";
        cnrdesk::inputError(what + ": dtype " + dtype + "; " + kind + " is uint8");
    }
    return info;
}

// A frame given from Python, held while it is used: a uint8 buffer of width *
// height * 3 / 2 bytes as a 1-D array (or bytes, bytearray, ...), or a 2-D
// array of (height * 3 / 2, width); any strides.
struct FrameBuffer {
    py::buffer_info info;
    int width = 0, height = 0;
    Format layout = Format::Nv21;
    std::vector<py::ssize_t> shape;   // 1-D or 2-D, as given: a result's shape

    size_t lumaBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
    size_t bytes() const { return cnrdesk::rawFrameBytes(width, height); }
    uint8_t *data() const { return static_cast<uint8_t *>(info.ptr); }
    // Whether the bytes are in one run, in order.
    bool contiguous() const
    {
        return info.ndim == 1 ? info.strides[0] == 1
                              : info.strides[1] == 1 && (info.strides[0] == width || info.shape[0] == 1);
    }
    // The lowest and one past the highest byte the frame occupies.
    std::pair<const uint8_t *, const uint8_t *> extent() const
    {
        const uint8_t *low = data(), *high = data();
        for (py::ssize_t i = 0; i < info.ndim; ++i) {
            const py::ssize_t span = (info.shape[i] - 1) * info.strides[i];
            (span < 0 ? low : high) += span;
        }
        return {low, high + 1};
    }
    // Copies the frame's bytes, in order, to `to` (bytes() of them).
    void copyTo(uint8_t *to) const
    {
        if (contiguous()) {
            memcpy(to, data(), bytes());
            return;
        }
        // As rows of bytes: a 1-D frame is one row.
        const py::ssize_t rows = info.ndim == 1 ? 1 : info.shape[0];
        const py::ssize_t columns = info.ndim == 1 ? info.shape[0] : info.shape[1];
        const py::ssize_t rowStride = info.ndim == 1 ? 0 : info.strides[0], step = info.strides[info.ndim - 1];
        for (py::ssize_t y = 0; y < rows; ++y) {
            const uint8_t *row = data() + y * rowStride;
            uint8_t *out = to + y * columns;
            if (step == 1) {
                memcpy(out, row, static_cast<size_t>(columns));
                continue;
            }
            for (py::ssize_t x = 0; x < columns; ++x) {
                out[x] = row[x * step];
            }
        }
    }
    Frame frame() const
    {
        Frame f;
        f.width = width;
        f.height = height;
        f.layout = layout;
        std::vector<uint8_t> all(bytes());
        copyTo(all.data());
        f.luma.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(lumaBytes()));
        f.chroma.assign(all.begin() + static_cast<std::ptrdiff_t>(lumaBytes()), all.end());
        return f;
    }
};

// Checks a frame argument. A 2-D array gives the width and height that are
// not given (width: its columns; height: two thirds of its rows); a 1-D one
// needs both.
FrameBuffer frameBuffer(const py::object &object, std::optional<int> width, std::optional<int> height, Format layout,
                        const std::string &what, bool writable = false)
{
    if (width && height) {
        cnrdesk::checkRawSize(*width, *height, what);
    }
    FrameBuffer f;
    f.info = uint8Buffer(object, what, writable);
    const py::buffer_info &info = f.info;
    if (!width || !height) {
        if (info.ndim == 1) {
            cnrdesk::inputError(what + ": " + std::to_string(info.shape[0]) + " bytes in one dimension: give width "
                                "and height, or a 2-D array of (height * 3 / 2, width)");
        }
        if (info.ndim == 2) {
            if (!height && info.shape[0] % 3 != 0) {
                cnrdesk::inputError(what + ": shape " + shapeText(info.shape) + ": " + std::to_string(info.shape[0]) +
                                    " rows are not the height * 3 / 2 of a frame (a multiple of 3)");
            }
            width = width ? *width : dimension(info.shape[1]);
            height = height ? *height : dimension(info.shape[0] / 3 * 2);
            cnrdesk::checkRawSize(*width, *height, what);
        }
    }
    const size_t bytes = cnrdesk::rawFrameBytes(width.value_or(0), height.value_or(0));
    const std::string frameText = std::to_string(width.value_or(0)) + "x" + std::to_string(height.value_or(0)) + " " +
                                  cnrdesk::formatName(layout) + " frame";
    const std::vector<py::ssize_t> rows{static_cast<py::ssize_t>(height.value_or(0)) * 3 / 2, width.value_or(0)};
    if (info.ndim == 1) {
        if (static_cast<size_t>(info.shape[0]) != bytes) {
            cnrdesk::inputError(what + ": " + std::to_string(info.shape[0]) + " bytes, not the " +
                                std::to_string(bytes) + " of a " + frameText);
        }
        f.shape = {static_cast<py::ssize_t>(bytes)};
    } else if (info.ndim == 2) {
        if (info.shape != rows) {
            cnrdesk::inputError(what + ": shape " + shapeText(info.shape) + ", not the " + shapeText(rows) +
                                " (height * 3 / 2, width) of a " + frameText);
        }
        f.shape = rows;
    } else {
        cnrdesk::inputError(what + ": shape " + shapeText(info.shape) + "; give a 1-D array of width * height * 3 / 2 "
                            "bytes or a 2-D array of (height * 3 / 2, width)");
    }
    f.width = *width;
    f.height = *height;
    f.layout = layout;
    return f;
}

// The frame's noise estimate, read in place when its bytes are in one run.
// Without the GIL.
// A limited-range frame's is on the full-range scale.
CnrNoiseEstimate estimateOf(const FrameBuffer &f, CnrNoiseProfile *profile, cnrdesk::Range range = cnrdesk::Range::Full)
{
    if (f.contiguous()) {
        return cnrdesk::estimatePlanes(f.data(), f.data() + f.lumaBytes(), f.width, f.height, "frame", profile, range);
    }
    std::vector<uint8_t> copy(f.bytes());
    f.copyTo(copy.data());
    return cnrdesk::estimatePlanes(copy.data(), copy.data() + f.lumaBytes(), f.width, f.height, "frame", profile,
                                   range);
}

// ---- Tunings ------------------------------------------------------------

// The whole file; an OSError of `head` and the reason when it cannot be read.
std::string readText(const std::string &path, const std::string &head)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fileError(errno, head + strerror(errno));
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            close(fd);
            fileError(error, head + strerror(error));
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

// As cnrtool reads a tuning file, but a file that cannot be read is an OSError.
Tuning loadTuning(const std::string &path)
{
    return cnrdesk::parseTuning(readText(path, path + ": cannot read the tuning: "), path);
}

std::string tuningJson(const Tuning &tuning)
{
    return cnrdesk::tuningText(tuning);
}

// The regular file a chain of symbolic links ends at, or "" when it ends
// elsewhere or passes through a process's descriptor links (/proc, /dev/fd).
std::string regularLinkTarget(std::string at)
{
    for (int hop = 0; hop < 40; ++hop) {
        if (at.rfind("/proc/", 0) == 0 || at.rfind("/dev/fd/", 0) == 0) {
            return "";
        }
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            return "";
        }
        if (S_ISREG(st.st_mode)) {
            return at;
        }
        if (!S_ISLNK(st.st_mode)) {
            return "";
        }
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = readlink(at.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) {
            return "";
        }
        const std::string next(target.data(), static_cast<size_t>(n));
        const size_t slash = at.rfind('/');
        at = (next[0] == '/' || slash == std::string::npos) ? next : at.substr(0, slash + 1) + next;
    }
    return "";
}

// Writes all of `text` to fd; 0, or the errno of the failed write.
int writeAll(int fd, const std::string &text)
{
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        written += static_cast<size_t>(n);
    }
    return 0;
}

// Writes the tuning as cnrtool writes an output: a regular file, or a path
// that does not exist yet, through a temporary file beside it renamed into
// place once complete, keeping the permissions of a file it replaces (and a
// symbolic link to a regular file stays a link: the file it names is
// replaced). Anything else that exists (a device, a FIFO) is written in
// place as a stream and never replaced. Every write error, the one that
// shows only at close included, is an OSError.
void saveTuning(const Tuning &tuning, const std::string &path)
{
    if (path.find('\0') != std::string::npos) {
        cnrdesk::inputError("tuning save: the path contains a NUL byte");
    }
    if (path.empty()) {
        cnrdesk::inputError("tuning save: the path is empty");
    }
    const std::string text = tuningJson(tuning);
    struct stat link, st;
    const bool exists = lstat(path.c_str(), &link) == 0;
    if (exists && (S_ISDIR(link.st_mode) || (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))) {
        fileError(EISDIR, path + ": the output is a directory");
    }
    std::string file = path;
    if (exists && S_ISLNK(link.st_mode)) {
        const std::string target = regularLinkTarget(path);
        if (!target.empty() && lstat(target.c_str(), &link) == 0) {
            file = target;
        }
    }
    if (exists && !S_ISREG(link.st_mode)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            fileError(errno, path + ": " + strerror(errno));
        }
        int error = writeAll(fd, text);
        if (close(fd) != 0 && error == 0 && errno != EINTR) {
            error = errno;
        }
        if (error != 0) {
            fileError(error, path + ": write failed: " + strerror(error));
        }
        return;
    }
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string temporary = dir + "/." + base + ".cnr-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        fileError(errno, path + ": cannot create a file in " + dir + ": " + strerror(errno));
    }
    mode_t mode = link.st_mode & 0777;
    if (!exists) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    int error = fchmod(fd, mode) != 0 ? errno : writeAll(fd, text);
    if (error == 0 && fsync(fd) != 0 && errno != EINVAL) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
        fileError(error, path + ": write failed: " + strerror(error));
    }
    if (rename(temporary.c_str(), file.c_str()) != 0) {
        error = errno;
        unlink(temporary.c_str());
        fileError(error, path + ": cannot rename the finished output into place: " + strerror(error));
    }
}

// A Python value as the JSON value a tuning file would hold, so that the
// tuning file's checks (and messages) apply to values given from Python.
json jsonOf(const py::handle &value)
{
    if (py::isinstance<py::bool_>(value)) {
        return json(value.cast<bool>());
    }
    if (py::isinstance<py::int_>(value)) {
        const py::int_ number = py::reinterpret_borrow<py::int_>(value);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow == 0) {
            return json(static_cast<int64_t>(v));
        }
        return json(std::string(py::str(value)));
    }
    if (py::isinstance<py::float_>(value)) {
        return json(value.cast<double>());
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        json array = json::array();
        for (const py::handle item : value) {
            array.push_back(jsonOf(item));
        }
        return array;
    }
    if (py::hasattr(value, "tolist")) {   // numpy arrays and scalars
        return jsonOf(value.attr("tolist")());
    }
    return json(std::string(py::repr(value)));
}

json tuningDocument(const Tuning &tuning)
{
    return json::parse(tuningJson(tuning));
}

// The tuning with one field replaced, checked as a tuning file is.
Tuning withField(const Tuning &tuning, const char *field, const py::handle &value)
{
    json doc = tuningDocument(tuning);
    doc[field] = jsonOf(value);
    return cnrdesk::parseTuning(doc.dump(), "tuning");
}

py::array_t<uint8_t> readOnly(py::array_t<uint8_t> array)
{
    array.attr("setflags")(py::arg("write") = false);
    return array;
}

py::array_t<uint8_t> thresholdArray(const Tuning &tuning, int channel)
{
    py::array_t<uint8_t> out(4);
    std::copy(tuning.thr[channel].begin(), tuning.thr[channel].end(), out.mutable_data());
    return readOnly(out);
}

// Three tables of `entries` bytes, one row per layer 2, 3, 4.
py::array_t<uint8_t> tableArray(const std::array<std::vector<uint8_t>, 3> &tables, size_t entries)
{
    py::array_t<uint8_t> out({static_cast<py::ssize_t>(3), static_cast<py::ssize_t>(entries)});
    for (size_t k = 0; k < 3; ++k) {
        std::copy(tables[k].begin(), tables[k].begin() + static_cast<std::ptrdiff_t>(entries),
                  out.mutable_data() + k * entries);
    }
    return readOnly(out);
}

// One parameter of Tuning.make: `count` values for both channels, or two
// lists of `count` (channel 0, channel 1), each within [low, high].
template <typename T, size_t N, typename Bound = int>
std::array<std::array<T, N>, 2> makeParameter(const py::handle &value, const std::string &name, Bound low,
                                              Bound high, const std::string &layers)
{
    const json v = jsonOf(value);
    const std::string prefix = "tuning make: " + name;
    const auto isList = [](const json &j) {
        return j.is_array() && j.size() == N &&
               std::all_of(j.begin(), j.end(), [](const json &e) { return !e.is_array(); });
    };
    std::array<json, 2> channels;
    const bool shared = isList(v);
    if (shared) {
        channels = {v, v};
    } else if (v.is_array() && v.size() == 2 && isList(v[0]) && isList(v[1])) {
        channels = {v[0], v[1]};
    } else {
        cnrdesk::inputError(prefix + " must be " + std::to_string(N) + " values (" + layers +
                            ") or two such lists (channel 0, channel 1), not " + v.dump());
    }
    std::array<std::array<T, N>, 2> out;
    for (size_t c = 0; c < 2; ++c) {
        for (size_t i = 0; i < N; ++i) {
            const json &e = channels[c][i];
            const std::string where =
                prefix + (shared ? "" : "[" + std::to_string(c) + "]") + "[" + std::to_string(i) + "]";
            const bool integer = std::is_integral<T>::value;
            if (integer ? !e.is_number_integer() || e.is_boolean() : !e.is_number() || e.is_boolean()) {
                cnrdesk::inputError(where + " is " + e.dump() + ": every value must be " +
                                    (integer ? "an integer" : "a number") + " from " + json(low).dump() + " to " +
                                    json(high).dump());
            }
            const double d = e.get<double>();
            if (!(d >= low && d <= high)) {
                cnrdesk::inputError(where + " is " + e.dump() + ": out of range " + json(low).dump() + ".." +
                                    json(high).dump());
            }
            out[c][i] = e.get<T>();
        }
    }
    return out;
}

Tuning makeTuning(const py::handle &thresholds, const py::handle &spatialSigma, const py::handle &rangeSigma,
                  const py::handle &rangeShape)
{
    const auto thr = makeParameter<int, 4>(thresholds, "thresholds", 0, 255, "layers 1, 2, 3, 4, finest first");
    const auto spatial = makeParameter<double, 3>(spatialSigma, "spatial_sigma", 0, 1000, "layers 2, 3, 4");
    const auto range = makeParameter<double, 3>(rangeSigma, "range_sigma", 0, 1000, "layers 2, 3, 4");
    cnrdesk::TuningParameters p;
    for (int c = 0; c < 2; ++c) {
        p.threshold[c] = thr[c];
        p.spatialSigma[c] = spatial[c];
        p.rangeSigma[c] = range[c];
    }
    if (!rangeShape.is_none()) {
        const auto shape = makeParameter<double, 3, double>(rangeShape, "range_shape", cnrdesk::kMinRangeShape,
                                                    cnrdesk::kMaxRangeShape, "layers 2, 3, 4");
        for (int c = 0; c < 2; ++c) {
            p.rangeShape[c] = shape[c];
        }
    }
    return cnrdesk::makeTuning(p);
}

Tuning tuningArgument(const py::object &tuning)
{
    if (py::isinstance<Tuning>(tuning)) {
        return tuning.cast<Tuning>();
    }
    if (py::isinstance<py::str>(tuning) || py::hasattr(tuning, "__fspath__")) {
        return loadTuning(pathArgument(tuning));
    }
    throw py::type_error("tuning: a " + typeName(tuning) +
                         "; give a cnr.Tuning or the path of a tuning file, a shipped tuning's name "
                         "(cnr.tunings()), 'auto' or a cnr.Ladder");
}

// ---- Noise estimates and tuning ladders (libcnrtune) ----------------------

std::vector<float> floats(const float *values, size_t count)
{
    return std::vector<float>(values, values + count);
}

py::dict estimate(const py::object &frameObject, std::optional<int> width, std::optional<int> height,
                  const std::string &format, const std::string &rangeName)
{
    const Format layout = formatArgument(format);
    const cnrdesk::Range range = rangeArgument(rangeName);
    const FrameBuffer frame = frameBuffer(frameObject, width, height, layout, "frame");
    CnrNoiseEstimate e;
    CnrNoiseProfile profile;
    CallReport report;
    withoutGil(report, [&] { e = estimateOf(frame, &profile, range); });
    // Channel 0 is the even chroma byte: V in NV21, U in NV12.
    const int v = layout == Format::Nv12 ? 1 : 0;
    py::dict out;
    out["overall"] = e.overall;
    out["channel0"] = e.channel[0];
    out["channel1"] = e.channel[1];
    out["u"] = e.channel[1 - v];
    out["v"] = e.channel[v];
    out["blocks"] = e.blocks;
    for (int c = 0; c < 2; ++c) {
        out[("level_energy" + std::to_string(c)).c_str()] = floats(e.level_energy[c], CNR_TUNE_LEVELS);
        out[("components" + std::to_string(c)).c_str()] = floats(e.component[c], 3);
        out[("texture" + std::to_string(c)).c_str()] = e.texture[c];
        out[("model" + std::to_string(c)).c_str()] = profile.model[c];
        out[("binned" + std::to_string(c)).c_str()] = profile.binned[c];
    }
    // What a ladder chooses by: how coarse the noise is, how busy the scene
    // (luma_detail), and the levels of the fine and the coarse ladder.
    out["coarseness"] = cnr_tune_coarseness(&profile);
    out["luma_detail"] = profile.luma_detail;
    out["level"] = cnr_tune_level(&e, &profile);
    out["coarse_level"] = e.overall * cnr_tune_busy_factor(e.overall, CNR_TUNE_BUSY_COARSE, &profile);
    return out;
}

// cnr_tune_busy_factor for a noise level and an estimate's luma detail.
float busyFactor(double noise, const py::dict &estimate, bool coarse)
{
    CnrNoiseProfile profile;
    memset(&profile, 0, sizeof profile);
    profile.luma_detail = estimate.contains("luma_detail") ? estimate["luma_detail"].cast<float>() : -1.0f;
    return cnr_tune_busy_factor(static_cast<float>(noise), coarse ? CNR_TUNE_BUSY_COARSE : CNR_TUNE_BUSY_FINE,
                                &profile);
}

// A loaded tuning ladder: noise levels, each with a tuning or "off".
struct Ladder {
    std::string path;
    CnrLadderSet set;
    const CnrLadder &ladder() const { return set.fine; }
};

Ladder ladderFromJson(const std::string &text, const std::string &name);

Ladder loadLadder(const std::string &path)
{
    // Read here, so that a file that cannot be read is an OSError; the
    // messages are those of cnrtool's "tuning ladder" errors.
    return ladderFromJson(readText(path, "tuning ladder " + path + ": "), path);
}

std::string noiseText(double noise)
{
    char text[64];
    snprintf(text, sizeof text, "%.2f", noise);
    return text;
}

// The tuning the ladder gives a single frame of this estimate, as `cnrtool
// denoise --tuning auto` chooses it (a busy scene tuned weaker, fine-grained
// noise soonest): false where the ladder leaves the frame as it is.
bool chooseTuning(const Ladder &ladder, const CnrNoiseEstimate &e, const CnrNoiseProfile &profile,
                  CnrTuning *record, CnrTuneTables *tables)
{
    const float level = e.overall;
    const float fineLevel = level * cnr_tune_busy_factor(level, CNR_TUNE_BUSY_FINE, &profile);
    const float coarseLevel = level * cnr_tune_busy_factor(level, CNR_TUNE_BUSY_COARSE, &profile);
    const int rc = cnr_ladder_set_tuning(&ladder.set, fineLevel, coarseLevel, cnr_tune_coarseness(&profile), record,
                                         tables, nullptr);
    if (rc < 0) {
        cnrdesk::processingError("frame: no tuning for noise " + noiseText(level));
    }
    return rc != CNR_LADDER_OFF;
}

// ---- Denoising ------------------------------------------------------------

// Denoises a frame with a tuning or, given a ladder, with the tuning the
// ladder gives the frame's noise estimate. Into a new array of the frame's
// shape (one copy of the frame), or into `out`: the frame itself (nothing
// copied) or another writable, C-contiguous array of a frame of the same size
// (the frame copied into it, luma and chroma, then its chroma denoised).
py::object denoise(const py::object &frameObject, std::optional<int> width, std::optional<int> height,
                   const py::object &tuningObject, const std::string &format, const py::object &outObject,
                   const std::string &rangeName)
{
    const Format layout = formatArgument(format);
    const cnrdesk::Range range = rangeArgument(rangeName);
    const FrameBuffer in = frameBuffer(frameObject, width, height, layout, "frame");
    const Ladder *ladder = py::isinstance<Ladder>(tuningObject) ? &tuningObject.cast<const Ladder &>() : nullptr;
    std::optional<Tuning> tuning;
    if (ladder == nullptr) {
        tuning = tuningArgument(tuningObject);
    }
    py::object result;
    uint8_t *to = nullptr;
    bool copy = true, overlaps = false;
    if (outObject.is_none()) {
        py::array_t<uint8_t> array(in.shape);
        to = array.mutable_data();
        result = std::move(array);
    } else {
        const FrameBuffer out = frameBuffer(outObject, in.width, in.height, layout, "out", true);
        if (!out.contiguous()) {
            cnrdesk::inputError("out: strides " + shapeText(out.info.strides) +
                                "; give a C-contiguous array (numpy.ascontiguousarray)");
        }
        to = out.data();
        result = outObject;
        copy = !(to == in.data() && in.contiguous());
        const auto [low, high] = in.extent();
        overlaps = copy && low < to + in.bytes() && to < high;
    }
    CallReport report;
    withoutGil(report, [&] {
        if (overlaps) {
            // Part of the frame lies in `out`: copied out of the way first.
            std::vector<uint8_t> staged(in.bytes());
            in.copyTo(staged.data());
            memcpy(to, staged.data(), staged.size());
        } else if (copy) {
            in.copyTo(to);
        }
        uint8_t *chroma = to + in.lumaBytes();
        CnrTuning record;
        CnrTuneTables tables;
        if (ladder != nullptr) {
            CnrNoiseProfile profile;
            const CnrNoiseEstimate e =
                cnrdesk::estimatePlanes(to, chroma, in.width, in.height, "frame", &profile, range);
            if (!chooseTuning(*ladder, e, profile, &record, &tables)) {
                return;
            }
        } else {
            record = tuning->record();
        }
        denoisePlane(chroma, in.width, in.height, record, report);
    });
    return result;
}

py::dict compare(const py::object &referenceObject, const py::object &testObject, std::optional<int> width,
                 std::optional<int> height, const std::string &format)
{
    const Format layout = formatArgument(format);
    const FrameBuffer reference = frameBuffer(referenceObject, width, height, layout, "reference");
    const FrameBuffer test = frameBuffer(testObject, reference.width, reference.height, layout, "test");
    cnrdesk::ChromaQuality q;
    CallReport report;
    withoutGil(report, [&] { q.add(reference.frame(), test.frame()); });
    py::dict out;
    out["psnr"] = q.psnr();
    out["ssim"] = q.ssim();
    out["psnr_u"] = q.psnr(0);
    out["psnr_v"] = q.psnr(1);
    out["ssim_u"] = q.ssim(0);
    out["ssim_v"] = q.ssim(1);
    return out;
}

// ---- RGB ------------------------------------------------------------------

// An (height, width, 3) uint8 RGB image as a frame of (height * 3 / 2,
// width) in the matrix and range named, chroma from each 2x2 block (the
// desk's frameFromRgb, as cnrtool reads a PNG).
py::array_t<uint8_t> rgbToFrame(const py::object &rgbObject, const std::string &format, const std::string &matrix,
                                const std::string &range)
{
    const Format layout = formatArgument(format);
    const cnrdesk::Colour colour{matrixArgument(matrix), rangeArgument(range)};
    const py::buffer_info info = uint8Buffer(rgbObject, "rgb", false, "an image");
    if (info.ndim != 3 || info.shape[2] != 3) {
        cnrdesk::inputError("rgb: shape " + shapeText(info.shape) + "; give an array of (height, width, 3)");
    }
    const int width = dimension(info.shape[1]), height = dimension(info.shape[0]);
    cnrdesk::checkRawSize(width, height, "rgb");
    py::array_t<uint8_t> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(height) * 3 / 2, width});
    uint8_t *to = out.mutable_data();
    CallReport report;
    withoutGil(report, [&] {
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
        const auto *base = static_cast<const uint8_t *>(info.ptr);
        size_t i = 0;
        for (py::ssize_t y = 0; y < height; ++y) {
            for (py::ssize_t x = 0; x < width; ++x) {
                for (py::ssize_t c = 0; c < 3; ++c) {
                    rgb[i++] = base[y * info.strides[0] + x * info.strides[1] + c * info.strides[2]];
                }
            }
        }
        Frame frame = cnrdesk::frameFromRgb(rgb.data(), width, height, colour);
        cnrdesk::convertLayout(frame, layout);
        memcpy(to, frame.luma.data(), frame.luma.size());
        memcpy(to + frame.luma.size(), frame.chroma.data(), frame.chroma.size());
    });
    return out;
}

// A frame as an (height, width, 3) uint8 RGB image: the inverse matrix,
// chroma upsampled bilinearly (the desk's rgbFromFrame, as cnrtool writes a
// PNG).
py::array_t<uint8_t> frameToRgb(const py::object &frameObject, std::optional<int> width, std::optional<int> height,
                                const std::string &format, const std::string &matrix, const std::string &range)
{
    const FrameBuffer in = frameBuffer(frameObject, width, height, formatArgument(format), "frame");
    const cnrdesk::Colour colour{matrixArgument(matrix), rangeArgument(range)};
    py::array_t<uint8_t> out(std::vector<py::ssize_t>{in.height, in.width, 3});
    uint8_t *to = out.mutable_data();
    CallReport report;
    withoutGil(report, [&] {
        const std::vector<uint8_t> rgb = cnrdesk::rgbFromFrame(in.frame(), colour);
        memcpy(to, rgb.data(), rgb.size());
    });
    return out;
}

// ---- Streams ----------------------------------------------------------------

// The noise levels of a stream of frames (libcnrtune's CnrTuneStream), as
// `cnrtool denoise --tuning auto` takes them for a multi-frame input.
struct NoiseStream {
    CnrTuneStream stream;
};

NoiseStream newNoiseStream()
{
    NoiseStream s;
    cnr_tune_stream_reset(&s.stream, nullptr);
    return s;
}

const char *streamEvent(int event)
{
    static const char *const names[] = {"none", "first", "held", "moved", "settling", "restarted", "skipped"};
    return event >= 0 && event < 7 ? names[event] : "none";
}

// The ladder's tuning for an overall noise level, or None where the ladder
// leaves frames as they are.
py::object ladderTuning(const Ladder &ladder, double noise, double coarseness, const py::object &coarseNoise)
{
    CnrTuning record;
    CnrTuneTables tables;
    const float coarseLevel = coarseNoise.is_none() ? static_cast<float>(noise) : coarseNoise.cast<float>();
    const int rc = cnr_ladder_set_tuning(&ladder.set, static_cast<float>(noise), coarseLevel,
                                         static_cast<float>(coarseness), &record, &tables, nullptr);
    if (rc < 0) {
        cnrdesk::inputError("no tuning for noise " + noiseText(noise));
    }
    if (rc == CNR_LADDER_OFF) {
        return py::none();
    }
    Tuning t;
    for (int i = 0; i < 4; ++i) {
        t.thr[0][i] = record.thr0[i];
        t.thr[1][i] = record.thr1[i];
    }
    for (int k = 0; k < 3; ++k) {
        t.spatial[0][k].assign(record.spatial0[k], record.spatial0[k] + cnrdesk::kSpatialEntries);
        t.spatial[1][k].assign(record.spatial1[k], record.spatial1[k] + cnrdesk::kSpatialEntries);
        t.range[0][k].assign(record.range0[k], record.range0[k] + cnrdesk::kRangeEntries);
        t.range[1][k].assign(record.range1[k], record.range1[k] + cnrdesk::kRangeEntries);
    }
    return py::cast(std::move(t));
}

// Frame files, outputs, progress lines and the batch's checks (below).
void addFrameFiles(py::module_ &m);

}  // namespace

PYBIND11_MODULE(_cnr, m)
{
    m.doc() = "The compiled part of the package cnr (import cnr): libcnr, libcnrtune and the desk library.";
    m.attr("__version__") = CNR_VERSION;
    py::module_::import("atexit").attr("register")(py::cpp_function(&finishAtExit));
    py::module_::import("os").attr("register_at_fork")(py::arg("before") = py::cpp_function(&beforeFork),
                                                      py::arg("after_in_parent") = py::cpp_function(&afterForkInParent),
                                                      py::arg("after_in_child") = py::cpp_function(&afterForkInChild));

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const FileError &e) {
            PyErr_SetObject(PyExc_OSError, py::make_tuple(e.error, e.message).ptr());
        } catch (const cnrdesk::Failure &e) {
            PyErr_SetString(e.status == cnrdesk::kExitInput ? PyExc_ValueError : PyExc_RuntimeError, e.what());
        }
    });

    py::class_<Tuning>(m, "Tuning",
                       "A tuning: detail thresholds and low-band filter tables per layer and channel (channel 0 "
                       "is the even chroma byte: V in NV21, U in NV12). Made with Tuning.load or Tuning.make.")
        .def_static("load", [](const py::object &path) { return loadTuning(pathArgument(path)); }, py::arg("path"),
                    "Reads and checks a tuning file (JSON), as cnrtool does.")
        .def_static("make", &makeTuning, py::kw_only(), py::arg("thresholds"), py::arg("spatial_sigma"),
                    py::arg("range_sigma"), py::arg("range_shape") = py::none(),
                    "As `cnrtool tuning make`: thresholds of layers 1..4 (finest first, 0..255), spatial Gaussian "
                    "sigma in pixels of the layer and range sigma in chroma levels for layers 2..4 (0..1000), and "
                    "optionally the range shape of layers 2..4 (0.5..8, default 2: Gaussian). Each is one list for "
                    "both channels or two lists (channel 0, channel 1).")
        .def("save", [](const Tuning &t, const py::object &path) { saveTuning(t, pathArgument(path)); },
             py::arg("path"), "Writes the tuning file; written whole or not at all.")
        .def("to_json", &tuningJson, "The tuning file's text.")
        .def_property(
            "thr0", [](const Tuning &t) { return thresholdArray(t, 0); },
            [](Tuning &t, const py::object &v) { t = withField(t, "thr0", v); },
            "Channel-0 detail thresholds, uint8 (4,): [0] layer 4 (coarsest) .. [3] layer 1.")
        .def_property(
            "thr1", [](const Tuning &t) { return thresholdArray(t, 1); },
            [](Tuning &t, const py::object &v) { t = withField(t, "thr1", v); },
            "Channel-1 detail thresholds, as thr0.")
        .def_property(
            "spatial0", [](const Tuning &t) { return tableArray(t.spatial[0], cnrdesk::kSpatialEntries); },
            [](Tuning &t, const py::object &v) { t = withField(t, "spatial0", v); },
            "Channel-0 5x5 spatial weights, uint8 (3, 25), raster order: rows layer 2, 3, 4.")
        .def_property(
            "spatial1", [](const Tuning &t) { return tableArray(t.spatial[1], cnrdesk::kSpatialEntries); },
            [](Tuning &t, const py::object &v) { t = withField(t, "spatial1", v); }, "Channel-1 spatial weights.")
        .def_property(
            "range0", [](const Tuning &t) { return tableArray(t.range[0], cnrdesk::kRangeEntries); },
            [](Tuning &t, const py::object &v) { t = withField(t, "range0", v); },
            "Channel-0 range weights by |difference| / 4, uint8 (3, 64): rows layer 2, 3, 4.")
        .def_property(
            "range1", [](const Tuning &t) { return tableArray(t.range[1], cnrdesk::kRangeEntries); },
            [](Tuning &t, const py::object &v) { t = withField(t, "range1", v); }, "Channel-1 range weights.")
        .def(
            "__eq__", [](const Tuning &a, const Tuning &b) { return tuningJson(a) == tuningJson(b); },
            py::is_operator())
        .def("__str__", &cnrdesk::describeTuning)
        .def("__repr__", [](const Tuning &t) {
            return "<cnr.Tuning thr0=" + tuningDocument(t)["thr0"].dump() + " thr1=" +
                   tuningDocument(t)["thr1"].dump() + ">";
        });

    m.def("denoise", &denoise, py::arg("frame"), py::arg("width"), py::arg("height"), py::arg("tuning"),
          py::arg("format"), py::arg("out"), py::arg("range") = "full",
          "Denoises the chroma of one frame with a cnr.Tuning, a tuning file's path or a cnr.Ladder (the tuning "
          "it gives the frame's noise): into a new array of the frame's shape, or into out (the frame itself, "
          "or a writable C-contiguous uint8 array of a frame of the same size). See cnr.denoise.");
    m.def("rgb_to_frame", &rgbToFrame, py::arg("rgb"), py::arg("format"), py::arg("matrix") = "bt601",
          py::arg("range") = "full",
          "An (height, width, 3) uint8 RGB image as a (height * 3 / 2, width) frame. See cnr.rgb_to_nv21.");
    m.def("frame_to_rgb", &frameToRgb, py::arg("frame"), py::arg("width"), py::arg("height"), py::arg("format"),
          py::arg("matrix") = "bt601", py::arg("range") = "full",
          "A frame as an (height, width, 3) uint8 RGB image. See cnr.nv21_to_rgb.");
    m.def("library_seconds", &librarySeconds,
          "Seconds this process's library session has spent in cnr() so far (0 before the first frame).");
    py::class_<Ladder>(m, "Ladder",
                       "A tuning ladder (libcnrtune): overall noise levels, each with a tuning or off.")
        .def_static("load", [](const py::object &path) { return loadLadder(pathArgument(path)); }, py::arg("path"),
                    "Reads and checks a ladder file (JSON), as `cnrtool denoise --ladder` does.")
        .def("tuning_for", &ladderTuning, py::arg("noise"), py::arg("coarseness") = 0.0,
             py::arg("coarse_noise") = py::none(),
             "The tuning for a noise level: the fine points' (interpolated between the two nearest points, the end "
             "point's beyond the ends) blended by coarseness (0..1) with the coarse points' for coarse_noise "
             "(default: noise); None where the ladder leaves the frame as it is.")
        .def(
            "tuning_for_estimate",
            [](const Ladder &l, const py::dict &e) {
                return ladderTuning(l, e["level"].cast<double>(), e["coarseness"].cast<double>(), e["coarse_level"]);
            },
            py::arg("estimate"),
            "The tuning `cnrtool denoise --tuning auto` gives a single frame of this estimate (cnr.estimate(...)): "
            "tuning_for(e['level'], e['coarseness'], e['coarse_level']).")
        .def("__len__", [](const Ladder &l) { return l.ladder().count; })
        .def_property_readonly(
            "noise",
            [](const Ladder &l) {
                std::vector<float> v;
                for (int i = 0; i < l.ladder().count; ++i) {
                    v.push_back(l.ladder().points[i].noise);
                }
                return py::array_t<float>(static_cast<py::ssize_t>(v.size()), v.data());
            },
            "The points' noise levels, ascending (float32).")
        .def_property_readonly(
            "labels",
            [](const Ladder &l) {
                std::vector<std::string> v;
                for (int i = 0; i < l.ladder().count; ++i) {
                    v.emplace_back(l.ladder().points[i].label);
                }
                return v;
            },
            "The points' labels ('' where a point has none).")
        .def_property_readonly(
            "off",
            [](const Ladder &l) {
                std::vector<bool> v;
                for (int i = 0; i < l.ladder().count; ++i) {
                    v.push_back(l.ladder().points[i].off != 0);
                }
                return v;
            },
            "Per point: True where it leaves frames as they are.")
        .def("__repr__", [](const Ladder &l) {
            return "<cnr.Ladder " + l.path + ": " + std::to_string(l.ladder().count) + " points>";
        });

    py::class_<NoiseStream>(m, "NoiseStream",
                            "The noise level of each frame of a stream (libcnrtune's cnr_tune_stream_update): the "
                            "estimates averaged over frames, the level held while the average stays within its "
                            "dead band, a scene change followed on its second frame.")
        .def(py::init(&newNoiseStream))
        .def(
            "update",
            [](NoiseStream &s, double estimate) {
                return cnr_tune_stream_update(&s.stream, static_cast<float>(estimate));
            },
            py::arg("estimate"),
            "Takes the next frame's overall estimate (cnr.estimate(...)['overall']) and returns the noise level to "
            "choose its tuning for (Ladder.tuning_for). An estimate that is not a number >= 0 is left out: the "
            "level before it (0.0 before the first frame).")
        .def(
            "tuning_for",
            [](NoiseStream &s, const Ladder &ladder, const py::object &frameObject, std::optional<int> width,
               std::optional<int> height, const std::string &format) {
                const FrameBuffer frame = frameBuffer(frameObject, width, height, formatArgument(format), "frame");
                CnrTuneStreamChoice choice;
                CallReport report;
                withoutGil(report, [&] {
                    CnrNoiseProfile profile;
                    const CnrNoiseEstimate e = estimateOf(frame, &profile);
                    cnr_tune_stream_choose(&s.stream, &e, &profile, &choice);
                });
                return ladderTuning(ladder, choice.fine_noise, choice.coarseness, py::cast(choice.coarse_noise));
            },
            py::arg("ladder"), py::arg("frame"), py::arg("width") = py::none(), py::arg("height") = py::none(),
            py::arg("format") = "nv21",
            "The tuning `cnrtool denoise --tuning auto` gives this frame as the next of a stream (None: left as it "
            "is): the frame's estimate through cnr_tune_stream_choose, which holds the level, the busy factors and "
            "the coarseness together while the scene's noise does not change. Frames as for denoise.")
        .def(
            "reset", [](NoiseStream &s) { cnr_tune_stream_reset(&s.stream, nullptr); },
            "Starts afresh, as for a new input.")
        .def_property_readonly(
            "level", [](const NoiseStream &s) { return s.stream.level; }, "The level the last update returned.")
        .def_property_readonly(
            "smoothed", [](const NoiseStream &s) { return s.stream.smoothed; }, "The averaged estimate.")
        .def_property_readonly(
            "event", [](const NoiseStream &s) { return streamEvent(s.stream.event); },
            "What the last update did: 'none', 'first', 'held', 'moved', 'settling', 'restarted' (a scene "
            "change) or 'skipped'.");

    m.def("busy_factor", &busyFactor, py::arg("noise"), py::arg("estimate"), py::arg("coarse") = false,
          "How much weaker a busy scene (the estimate's luma_detail) is tuned at a noise level, as `cnrtool "
          "denoise --tuning auto` takes a stream's level down: a factor 0.5..1 (coarse: for the coarse points).");
    m.def("estimate", &estimate, py::arg("frame"), py::arg("width") = py::none(), py::arg("height") = py::none(),
          py::arg("format") = "nv21", py::arg("range") = "full",
          "The chroma noise of a frame from the frame alone, as `cnrtool estimate`: a dict of overall, channel0, "
          "channel1 (and u, v by the format), standard deviations in chroma code values, with the estimate's "
          "diagnostics (blocks, level_energy0/1, components0/1, texture0/1). Frames as for denoise; at least 64x64. range='limited': a limited-range "
          "frame's noise on the full-range scale (255/224 of what its codes hold).");
    m.def("compare", &compare, py::arg("reference"), py::arg("test"), py::arg("width") = py::none(),
          py::arg("height") = py::none(), py::arg("format") = "nv21",
          "Chroma quality of test against reference, as `cnrtool compare`: a dict of psnr and ssim (U and V "
          "pooled; PSNR in dB, inf for identical chroma) and psnr_u, psnr_v, ssim_u, ssim_v.");

    // The classes are the package's: cnr.Tuning, not cnr._cnr.Tuning.
    for (const char *name : {"Tuning", "Ladder", "NoiseStream"}) {
        m.attr(name).attr("__module__") = "cnr";
    }

    addFrameFiles(m);
}

// ---- Frame files, outputs and batches ---------------------------------------
//
// Frame files read and written as cnrtool reads and writes them (raw NV21 and
// NV12 streams, PNG; the desk's readers and writers), outputs that appear
// whole or not at all (the desk's Output, as cnrtool's), the desk's progress
// line, and what cnr.batch checks and sends before a batch starts: tunings
// and ladders as their text, and the library's log against the inputs.

namespace {

// The format of a frame file: `format` ("nv21", "nv12", "png" or "jpeg", in
// any case) when given, else as cnrtool tells it: an input that is a PNG or
// JPEG by its first bytes, else by its extension (.png, .jpg/.jpeg, .nv12,
// anything else nv21).
Format fileFormat(const std::string &path, const py::object &format, bool input)
{
    if (format.is_none()) {
        return input ? cnrdesk::inputFormatOf(path, std::nullopt) : cnrdesk::outputFormatOf(path, std::nullopt);
    }
    const std::string given = py::str(format);
    std::string name = given;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "png") {
        return Format::Png;
    }
    if (name == "jpeg" || name == "jpg") {
        return Format::Jpeg;
    }
    if (name != "nv21" && name != "nv12") {
        cnrdesk::inputError("format '" + given + "': give 'nv21', 'nv12', 'png' or 'jpeg'");
    }
    return formatArgument(name);
}

// The layout of the frames a file holds: NV12 for nv12, NV21 for nv21 and
// PNG (converted on reading).
Format frameLayout(Format format)
{
    return format == Format::Nv12 ? Format::Nv12 : Format::Nv21;
}

// A frame file's path. "-" is a file name here, not standard input or output
// (those are /dev/stdin and /dev/stdout).
std::string frameFilePath(const py::object &path)
{
    const std::string p = pathArgument(path);
    if (p.find('\0') != std::string::npos) {
        cnrdesk::inputError("frame file: the path contains a NUL byte");
    }
    if (p.empty()) {
        cnrdesk::inputError("frame file: the path is empty");
    }
    return p == "-" ? "./-" : p;
}

// An OSError (errno's subclass) when the file cannot be opened for reading or
// is a directory; the desk's readers then say what is wrong with its bytes.
// Opened without waiting, so that a FIFO is not opened twice over.
void checkReadable(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fileError(errno, path + ": " + strerror(errno));
    }
    struct stat st;
    const bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (directory) {
        fileError(EISDIR, path + ": is a directory");
    }
}

// The frames of one file, one at a time: a raw file's in order, or a PNG's
// one frame.
struct FrameReader {
    std::string name;
    Format format = Format::Nv21;
    int width = 0, height = 0;
    std::optional<size_t> count;              // nullopt: a stream (a FIFO, a device)
    std::unique_ptr<cnrdesk::RawReader> raw;  // a raw file
    Frame frame;                              // the PNG's frame, or the raw frame last read
    bool pngTaken = false;
    std::mutex mutex;                         // one thread in the file at a time
};

std::unique_ptr<FrameReader> openFrames(const py::object &pathObject, std::optional<int> width,
                                        std::optional<int> height, const py::object &format)
{
    auto r = std::make_unique<FrameReader>();
    r->name = frameFilePath(pathObject);
    r->format = fileFormat(r->name, format, true);
    checkReadable(r->name);
    CallReport report;
    if (cnrdesk::isImage(r->format)) {
        withoutGil(report, [&] { r->frame = cnrdesk::readPng(r->name); });
        if ((width && *width != r->frame.width) || (height && *height != r->frame.height)) {
            cnrdesk::inputError(r->name + ": the image is " + std::to_string(r->frame.width) + "x" +
                                std::to_string(r->frame.height) + ", not the " +
                                std::to_string(width.value_or(r->frame.width)) + "x" +
                                std::to_string(height.value_or(r->frame.height)) + " given");
        }
        r->width = r->frame.width;
        r->height = r->frame.height;
        r->count = 1;
        return r;
    }
    if (!width || !height) {
        cnrdesk::inputError(r->name + ": raw " + cnrdesk::formatName(r->format) + " input needs width and height");
    }
    // A FIFO's open waits for its writer: without the GIL.
    withoutGil(report, [&] { r->raw = std::make_unique<cnrdesk::RawReader>(r->name, *width, *height, r->format); });
    r->width = *width;
    r->height = *height;
    r->count = r->raw->frameCount();
    return r;
}

py::array_t<uint8_t> nextFrame(FrameReader &r)
{
    py::array_t<uint8_t> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(r.height) * 3 / 2, r.width});
    uint8_t *to = out.mutable_data();
    bool got = false;
    CallReport report;
    withoutGil(report, [&] {
        const std::lock_guard<std::mutex> lock(r.mutex);
        if (r.raw) {
            got = r.raw->next(r.frame);
        } else {
            got = !r.pngTaken;
            r.pngTaken = true;
        }
        if (got) {
            memcpy(to, r.frame.luma.data(), r.frame.luma.size());
            memcpy(to + r.frame.luma.size(), r.frame.chroma.data(), r.frame.chroma.size());
        }
        if (!r.raw) {
            r.frame = Frame();
        }
    });
    if (!got) {
        throw py::stop_iteration();
    }
    return out;
}

// Writes frames (any iterable of frames, as denoise takes them, in `layout`)
// to a frame file in its format, through the desk's Output: whole or not at
// all. The first frame gives the size the others must have; a PNG holds one
// frame. The number of frames written.
size_t writeFrames(const py::object &pathObject, const py::iterable &frames, std::optional<int> width,
                   std::optional<int> height, const py::object &format, const std::string &layoutName)
{
    const std::string path = frameFilePath(pathObject);
    const Format outFormat = fileFormat(path, format, false);
    const Format layout = formatArgument(layoutName);
    std::optional<cnrdesk::Output> out;
    CallReport report;
    // A FIFO's open waits for its reader: without the GIL.
    withoutGil(report, [&] { out.emplace(path); });
    size_t written = 0;
    for (const py::handle item : frames) {
        const std::string what = "frame " + std::to_string(written + 1);
        if (cnrdesk::isImage(outFormat) && written == 1) {
            cnrdesk::inputError(path + ": an image holds one frame; " + what + " is one too many");
        }
        const FrameBuffer f = frameBuffer(py::reinterpret_borrow<py::object>(item), width, height, layout, what);
        width = f.width;
        height = f.height;
        withoutGil(report, [&] {
            Frame frame = f.frame();
            if (cnrdesk::isImage(outFormat)) {
                cnrdesk::writeImage(out->file(), out->name(), frame, outFormat, cnrdesk::kDefaultJpegQuality);
            } else {
                cnrdesk::convertLayout(frame, outFormat);
                cnrdesk::writeRaw(out->file(), out->name(), frame);
            }
        });
        ++written;
    }
    if (written == 0) {
        cnrdesk::inputError(path + ": no frames to write");
    }
    withoutGil(report, [&] { out->commit(); });
    return written;
}

Tuning tuningFromJson(const std::string &text, const std::string &name)
{
    return cnrdesk::parseTuning(text, name);
}

Ladder ladderFromJson(const std::string &text, const std::string &name)
{
    Ladder out;
    out.path = name;
    char message[512];
    if (cnr_ladder_set_parse(text.data(), text.size(), &out.set, message, sizeof message) != 0) {
        cnrdesk::inputError("tuning ladder " + name + ": " + message);
    }
    return out;
}

void addFrameFiles(py::module_ &m)
{
    // An interpreter keeps its own signal handlers: SIGINT raises
    // KeyboardInterrupt, SIGPIPE is ignored (a closed socket is an error, not
    // the end of the process).
    cnrdesk::Output::leaveSignals();

    py::class_<FrameReader>(m, "FrameReader",
                            "The frames of a frame file, one at a time, as cnrtool reads its input. See "
                            "cnr.FrameReader.")
        .def(py::init(&openFrames), py::arg("path"), py::arg("width") = py::none(), py::arg("height") = py::none(),
             py::arg("format") = py::none())
        .def("__iter__", [](FrameReader &r) -> FrameReader & { return r; })
        .def("__next__", &nextFrame)
        .def_property_readonly("width", [](const FrameReader &r) { return r.width; })
        .def_property_readonly("height", [](const FrameReader &r) { return r.height; })
        .def_property_readonly("format", [](const FrameReader &r) { return cnrdesk::formatName(r.format); },
                               "The file's format: 'nv21', 'nv12' or 'png'.")
        .def_property_readonly(
            "layout", [](const FrameReader &r) { return cnrdesk::formatName(frameLayout(r.format)); },
            "The frames' layout: 'nv12' for an nv12 file, else 'nv21' (a PNG is converted to NV21).")
        .def_property_readonly(
            "count", [](const FrameReader &r) -> py::object { return r.count ? py::cast(*r.count) : py::none(); },
            "The frames in the file; None for a stream (a FIFO, a device), whose length is not known.")
        .def("__repr__", [](const FrameReader &r) {
            return "<cnr.FrameReader " + r.name + ": " + std::to_string(r.width) + "x" + std::to_string(r.height) +
                   " " + cnrdesk::formatName(r.format) + ">";
        });
    m.attr("FrameReader").attr("__module__") = "cnr";

    m.def("write_frames", &writeFrames, py::arg("path"), py::arg("frames"), py::arg("width"), py::arg("height"),
          py::arg("format"), py::arg("layout"), "Writes frames to a frame file, whole or not at all. See "
          "cnr.write_frames.");
    m.def("file_format", [](const py::object &path, const py::object &format) {
              return cnrdesk::formatName(fileFormat(pathArgument(path), format, true));
          }, py::arg("path"), py::arg("format") = py::none(),
          "An input frame file's format, 'nv21', 'nv12', 'png' or 'jpeg': format when given, else by its "
          "first bytes and its extension.");
    m.def("check_frame_size", &cnrdesk::checkRawSize, py::arg("width"), py::arg("height"), py::arg("what"),
          "A ValueError naming what unless cnrtool takes raw frames of width x height (any even size the denoiser "
          "takes once padded; cnrtool's message).");
    m.def("check_output", [](const py::object &path) { cnrdesk::Output::check(pathArgument(path)); },
          py::arg("path"),
          "A ValueError now if an output at path could not be made (a directory, a folder that takes no new file, "
          "a name too long); nothing is left behind.");
    m.def("refuse_log_on_inputs", [](const std::vector<std::string> &inputs) { cnrdesk::refuseLogOnInputs(inputs); },
          py::arg("inputs"),
          "A ValueError if the library's log (CNR_LOG, CNR_LOG_FILE) is one of the inputs, which it would append "
          "to.");
    m.def("tuning_from_json", &tuningFromJson, py::arg("text"), py::arg("name") = "tuning",
          "A tuning from a tuning file's text (Tuning.to_json()), checked as Tuning.load checks a file; name leads "
          "the messages.");
    m.def("ladder_from_json", &ladderFromJson, py::arg("text"), py::arg("name") = "ladder",
          "A ladder from a ladder file's text, checked as Ladder.load checks a file; name leads the messages.");
    m.def(
        "shipped_tunings",
        [](const std::string &folder) {
            std::vector<std::pair<std::string, std::string>> list;
            for (const cnrdesk::ShippedTuning &t : cnrdesk::shippedTunings(folder)) {
                list.emplace_back(t.name, t.path);
            }
            return list;
        },
        py::arg("folder"), "The shipped tunings of a folder as (name, path), by name: its .json files but ladder.json.");
    m.def(
        "look_up_tuning",
        [](const std::string &argument, const std::string &folder) {
            const cnrdesk::TuningLookup found = cnrdesk::lookUpTuning(argument, folder);
            static const char *const kSources[] = {"file", "shipped", "auto", "unknown"};
            return std::make_pair(std::string(kSources[static_cast<int>(found.source)]), found.path);
        },
        py::arg("argument"), py::arg("folder"),
        "What a tuning argument names, as cnrtool's --tuning looks it up: ('file', argument) for a file that "
        "exists or a path (a '/', or .json at the end), ('shipped', its file) for a shipped tuning of folder, "
        "('auto', '') or ('unknown', '').");
    m.def(
        "unknown_tuning_message",
        [](const std::string &argument, const std::string &folder) {
            return cnrdesk::unknownTuningMessage(argument, cnrdesk::shippedTunings(folder));
        },
        py::arg("argument"), py::arg("folder"), "cnrtool's message for a tuning argument that names nothing.");

    py::class_<cnrdesk::Progress>(m, "Progress",
                                  "A progress line on standard error, redrawn in place: 'LABEL 3/10 UNIT (30%), 0:12 "
                                  "left' (cnrtool's). Drawn only when enabled; update(done) at most every 0.25 s, "
                                  "finish() clears it.")
        .def(py::init([](const std::string &label, size_t total, const std::string &unit, const py::object &enabled) {
                 const bool on = enabled.is_none() ? cnrdesk::Progress::terminal() : enabled.cast<bool>();
                 return std::make_unique<cnrdesk::Progress>(label, total, unit, on);
             }),
             py::arg("label"), py::arg("total"), py::arg("unit"), py::arg("enabled") = py::none())
        .def("update", &cnrdesk::Progress::update, py::arg("done"))
        .def("finish", &cnrdesk::Progress::finish)
        .def_static("describe", &cnrdesk::Progress::describe, py::arg("done"), py::arg("total"), py::arg("unit"),
                    py::arg("seconds"))
        .def_static("terminal", &cnrdesk::Progress::terminal, "Whether standard error is a terminal.");
}

}  // namespace
