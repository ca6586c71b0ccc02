// The Python module cnr: denoise NV21/NV12 frames with libcnr, load, make and
// save tuning files, measure chroma quality, estimate a frame's noise and pick
// its tuning from a ladder (libcnrtune). It is built on cnrtool's own code
// (tuning files, quality, noise estimates, the library calls), so its results
// and its error messages are the tool's:
//   ValueError    sizes, dtype, layout, bad tunings (cnrtool's input errors)
//   OSError       files that cannot be read or written (errno-specific subclass)
//   RuntimeError  the library failed (cnrtool's processing errors)
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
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

// The library session: the library keeps one worker pool per process, made on
// the first frame and kept; one frame at a time. `sessionMutex` is held for a
// whole frame, and across fork() (os.register_at_fork), so that the child
// starts with it free; the library drops its pool in the child, and the
// child's first frame makes a new session.
std::mutex sessionMutex;
cnrdesk::Session *session = nullptr;   // ours: made with cnr_init

// Frames in flight with the GIL released, and whether the interpreter is
// exiting. At exit (atexit) these calls are waited for before the
// interpreter finalizes, so that no thread comes back for the GIL after it;
// calls made from then on keep the GIL.
std::mutex callsMutex;
std::condition_variable callsDone;
int callsInFlight = 0;
bool exiting = false;   // read and written with the GIL held

// Denoises one frame on our session, made on the first frame; while another
// user of libcnr in this process has made the pool, on theirs (cnr_init
// would only refuse to make a second one): frames pass through it one at a
// time. With sessionMutex held.
void denoiseOnSession(Frame &frame, const CnrTuning &record)
{
    if (session == nullptr && pool == nullptr) {
        session = new cnrdesk::Session(false);
    }
    if (session != nullptr) {
        session->denoise(frame, record, "frame");
        return;
    }
    if (cnr(frame.chroma.data(), frame.width, frame.height, &record) != 0) {
        cnrdesk::processingError("frame: the denoiser failed (cnr returned -1)");
    }
}

// The GIL released for a long call, and the call counted in flight; once
// the interpreter is exiting, the GIL is kept instead. Counted down with the
// GIL taken again, so the exit hook's wait ends only once this thread is
// back in Python.
struct ReleasedGil {
    std::optional<py::gil_scoped_release> release;
    ReleasedGil()
    {
        if (exiting) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(callsMutex);
            ++callsInFlight;
        }
        release.emplace();
    }
    ~ReleasedGil()
    {
        if (!release) {
            return;
        }
        release.reset();
        const std::lock_guard<std::mutex> lock(callsMutex);
        --callsInFlight;
        callsDone.notify_all();
    }
    ReleasedGil(const ReleasedGil &) = delete;
    ReleasedGil &operator=(const ReleasedGil &) = delete;
};

void denoiseFrame(Frame &frame, const CnrTuning &record)
{
    const ReleasedGil released;
    const std::lock_guard<std::mutex> lock(sessionMutex);
    denoiseOnSession(frame, record);
}

// atexit: waits for the frames in flight, then ends our session.
void finishAtExit()
{
    exiting = true;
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
            // The process is exiting: nothing is left to report it to.
        }
        delete session;
        session = nullptr;
    }
}

// os.register_at_fork: before, the frame in flight ends; after, the lock is
// free again in both processes. The child has neither our frames' threads nor
// the library's pool: its session is left behind (its capture file is the
// parent's) and a new one is made on its first frame.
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

Format formatArgument(const std::string &format)
{
    if (format == "nv21") {
        return Format::Nv21;
    }
    if (format == "nv12") {
        return Format::Nv12;
    }
    cnrdesk::inputError("format '" + format + "': give 'nv21' or 'nv12'");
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

// A frame from a 1-D array of width * height * 3 / 2 bytes, a 2-D array of
// (height * 3 / 2, width), or any other uint8 buffer (bytes, bytearray); any
// strides. *shape receives the shape to give the result.
Frame frameArgument(const py::object &object, int width, int height, Format layout, const std::string &what,
                    std::vector<py::ssize_t> *shape)
{
    cnrdesk::checkFrameSize(width, height, what);
    if (!PyObject_CheckBuffer(object.ptr())) {
        throw py::type_error(what + ": a " + std::string(py::str(py::type::handle_of(object).attr("__name__"))) +
                             "; give a numpy uint8 array or bytes");
    }
    const py::buffer_info info = py::reinterpret_borrow<py::buffer>(object).request();
    const size_t bytes = cnrdesk::rawFrameBytes(width, height);
    const std::string frameText = std::to_string(width) + "x" + std::to_string(height) + " " +
                                  cnrdesk::formatName(layout) + " frame";
    if (info.itemsize != 1 || info.format != "B") {
        const std::string dtype = py::hasattr(object, "dtype") ? std::string(py::str(object.attr("dtype")))
                                                               : "format '" + info.format + "'";
        cnrdesk::inputError(what + ": dtype " + dtype + "; a frame is uint8");
    }
    const std::vector<py::ssize_t> rows{static_cast<py::ssize_t>(height) * 3 / 2, width};
    if (info.ndim == 1) {
        if (static_cast<size_t>(info.shape[0]) != bytes) {
            cnrdesk::inputError(what + ": " + std::to_string(info.shape[0]) + " bytes, not the " +
                                std::to_string(bytes) + " of a " + frameText);
        }
        *shape = {static_cast<py::ssize_t>(bytes)};
    } else if (info.ndim == 2) {
        if (info.shape != rows) {
            cnrdesk::inputError(what + ": shape " + shapeText(info.shape) + ", not the " + shapeText(rows) +
                                " (height * 3 / 2, width) of a " + frameText);
        }
        *shape = rows;
    } else {
        cnrdesk::inputError(what + ": shape " + shapeText(info.shape) + "; give a 1-D array of width * height * 3 / 2 "
                            "bytes or a 2-D array of (height * 3 / 2, width)");
    }
    // As rows of bytes: a 1-D frame is one row.
    const py::ssize_t height2 = info.ndim == 1 ? 1 : rows[0], width2 = info.ndim == 1 ? info.shape[0] : rows[1];
    const py::ssize_t rowStride = info.ndim == 1 ? 0 : info.strides[0], step = info.strides[info.ndim - 1];
    std::vector<uint8_t> data(bytes);
    const auto *base = static_cast<const uint8_t *>(info.ptr);
    for (py::ssize_t y = 0; y < height2; ++y) {
        const uint8_t *row = base + y * rowStride;
        uint8_t *to = data.data() + y * width2;
        if (step == 1) {
            memcpy(to, row, static_cast<size_t>(width2));
            continue;
        }
        for (py::ssize_t x = 0; x < width2; ++x) {
            to[x] = row[x * step];
        }
    }
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.layout = layout;
    const size_t lumaBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    frame.luma.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(lumaBytes));
    frame.chroma.assign(data.begin() + static_cast<std::ptrdiff_t>(lumaBytes), data.end());
    return frame;
}

py::array_t<uint8_t> frameArray(const Frame &frame, const std::vector<py::ssize_t> &shape)
{
    py::array_t<uint8_t> out(shape);
    uint8_t *data = out.mutable_data();
    memcpy(data, frame.luma.data(), frame.luma.size());
    memcpy(data + frame.luma.size(), frame.chroma.data(), frame.chroma.size());
    return out;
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
    char *buffer = nullptr;
    size_t size = 0;
    FILE *memory = open_memstream(&buffer, &size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    cnrdesk::writeTuning(memory, tuning);
    fclose(memory);
    std::string text(buffer, size);
    free(buffer);
    return text;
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
    throw py::type_error("tuning: a " + std::string(py::str(py::type::handle_of(tuning).attr("__name__"))) +
                         "; give a cnr.Tuning or the path of a tuning file");
}

// ---- Frames ---------------------------------------------------------------

py::array_t<uint8_t> denoise(const py::object &frameObject, int width, int height, const py::object &tuningObject,
                             const std::string &format)
{
    const Format layout = formatArgument(format);
    std::vector<py::ssize_t> shape;
    Frame frame = frameArgument(frameObject, width, height, layout, "frame", &shape);
    const Tuning tuning = tuningArgument(tuningObject);
    const CnrTuning record = tuning.record();
    denoiseFrame(frame, record);
    return frameArray(frame, shape);
}

py::dict compare(const py::object &referenceObject, const py::object &testObject, int width, int height,
                 const std::string &format)
{
    const Format layout = formatArgument(format);
    std::vector<py::ssize_t> shape;
    const Frame reference = frameArgument(referenceObject, width, height, layout, "reference", &shape);
    const Frame test = frameArgument(testObject, width, height, layout, "test", &shape);
    cnrdesk::ChromaQuality q;
    {
        const ReleasedGil released;
        q.add(reference, test);
    }
    py::dict out;
    out["psnr"] = q.psnr();
    out["ssim"] = q.ssim();
    out["psnr_u"] = q.psnr(0);
    out["psnr_v"] = q.psnr(1);
    out["ssim_u"] = q.ssim(0);
    out["ssim_v"] = q.ssim(1);
    return out;
}

// ---- Noise estimates and tuning ladders (libcnrtune) ----------------------

std::vector<float> floats(const float *values, size_t count)
{
    return std::vector<float>(values, values + count);
}

py::dict estimate(const py::object &frameObject, int width, int height, const std::string &format)
{
    const Format layout = formatArgument(format);
    std::vector<py::ssize_t> shape;
    const Frame frame = frameArgument(frameObject, width, height, layout, "frame", &shape);
    CnrNoiseEstimate e;
    CnrNoiseProfile profile;
    {
        const ReleasedGil released;
        e = cnrdesk::estimateFrame(frame, "frame", &profile);
    }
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

Ladder loadLadder(const std::string &path)
{
    // Read here, so that a file that cannot be read is an OSError; the
    // messages are those of cnrtool's "tuning ladder" errors.
    const std::string text = readText(path, "tuning ladder " + path + ": ");
    Ladder out;
    out.path = path;
    char message[512];
    if (cnr_ladder_set_parse(text.data(), text.size(), &out.set, message, sizeof message) != 0) {
        cnrdesk::inputError("tuning ladder " + path + ": " + message);
    }
    return out;
}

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
        char text[64];
        snprintf(text, sizeof text, "%.2f", noise);
        cnrdesk::inputError(std::string("no tuning for noise ") + text);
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

}  // namespace

PYBIND11_MODULE(cnr, m)
{
    m.doc() = "Chroma noise reduction of NV21/NV12 frames with libcnr: denoise, tunings, chroma quality.";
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
          py::arg("format") = "nv21",
          "Denoises the chroma of one frame and returns it as a new uint8 array of the input's shape (bytes: "
          "1-D). frame: a 1-D array of width * height * 3 / 2 bytes, a 2-D array of (height * 3 / 2, width), or "
          "bytes; tuning: a cnr.Tuning or a tuning file's path; format 'nv21' or 'nv12'. Releases the GIL while "
          "it works; frames from several threads are denoised one at a time.");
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
            [](NoiseStream &s, const Ladder &ladder, const py::object &frameObject, int width, int height,
               const std::string &format) {
                std::vector<py::ssize_t> shape;
                const Frame frame = frameArgument(frameObject, width, height, formatArgument(format), "frame", &shape);
                CnrNoiseEstimate e;
                CnrNoiseProfile profile;
                CnrTuneStreamChoice choice;
                {
                    const ReleasedGil released;
                    e = cnrdesk::estimateFrame(frame, "frame", &profile);
                    cnr_tune_stream_choose(&s.stream, &e, &profile, &choice);
                }
                return ladderTuning(ladder, choice.fine_noise, choice.coarseness, py::cast(choice.coarse_noise));
            },
            py::arg("ladder"), py::arg("frame"), py::arg("width"), py::arg("height"), py::arg("format") = "nv21",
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
    m.def("estimate", &estimate, py::arg("frame"), py::arg("width"), py::arg("height"), py::arg("format") = "nv21",
          "The chroma noise of a frame from the frame alone, as `cnrtool estimate`: a dict of overall, channel0, "
          "channel1 (and u, v by the format), standard deviations in chroma code values, with the estimate's "
          "diagnostics (blocks, level_energy0/1, components0/1, texture0/1). Frames as for denoise; at least 64x64.");
    m.def("compare", &compare, py::arg("reference"), py::arg("test"), py::arg("width"), py::arg("height"),
          py::arg("format") = "nv21",
          "Chroma quality of test against reference, as `cnrtool compare`: a dict of psnr and ssim (U and V "
          "pooled; PSNR in dB, inf for identical chroma) and psnr_u, psnr_v, ssim_u, ssim_v.");
}
