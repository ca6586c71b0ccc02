/*
 * Runs each call into the denoiser between beginCall and endCall, which point standard error at a
 * temporary file and afterwards replay what was logged, leaving out routine lines if the call
 * succeeded. The redirection covers the whole process, so output from other threads is captured
 * too. Errors are raised only after endCall has restored standard error.
 */
#include "library.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "failure.h"

namespace cnrtool {

namespace {

bool endsWith(const std::string &s, const char *suffix)
{
    const std::string t(suffix);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Lines of the library's log that report a routine success.
bool isRoutine(const std::string &line)
{
    // Prefix and ending must both match; any other line is passed on.
    return line.rfind("E/HDR: ", 0) == 0 && (endsWith(line, ": cnr yes") || endsWith(line, ": decomposeLayer success."));
}

}  // namespace

Library::Library(bool verbose) : verbose_(verbose)
{
    if (!verbose_) {
        capture_ = tmpfile();   // without one, the library's lines pass straight through
    }
    beginCall();
    const int result = cnr_init();
    endCall(result != 0);
    if (result != 0) {
        processingError("the denoiser could not start its worker threads (cnr_init returned " +
                        std::to_string(result) + ")");
    }
    running_ = true;
}

Library::~Library()
{
    if (running_) {
        beginCall();
        cnr_destroy();
        endCall(false);
    }
    if (capture_ != nullptr) {
        fclose(capture_);
    }
}

void Library::finish()
{
    // Cleared before the call, so the destructor does not destroy the library again even if this
    // fails.
    running_ = false;
    beginCall();
    const int result = cnr_destroy();
    endCall(result != 0);
    if (result != 0) {
        processingError("the denoiser could not stop its worker threads (cnr_destroy returned " +
                        std::to_string(result) + ")");
    }
}

void Library::denoise(Frame &frame, const CnrTuning &tuning, const std::string &what)
{
    beginCall();
    const auto start = std::chrono::steady_clock::now();
    const int result = cnr(frame.chroma.data(), frame.width, frame.height, &tuning);
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    endCall(result != 0);
    if (result != 0) {
        processingError(what + ": the denoiser failed (cnr returned " + std::to_string(result) + ")");
    }
}

void Library::beginCall()
{
    if (capture_ == nullptr) {
        return;
    }
    // Text still buffered must reach the real standard error before the switch.
    fflush(stderr);
    rewind(capture_);
    // Empties the file, or the tail of a longer earlier log would be replayed again. If this or
    // dup fails, savedStderr_ stays -1, the call logs directly and endCall does nothing.
    if (ftruncate(fileno(capture_), 0) != 0 || (savedStderr_ = dup(STDERR_FILENO)) < 0) {
        savedStderr_ = -1;
        return;
    }
    dup2(fileno(capture_), STDERR_FILENO);
}

void Library::endCall(bool failed)
{
    if (capture_ == nullptr || savedStderr_ < 0) {
        return;
    }
    fflush(stderr);
    dup2(savedStderr_, STDERR_FILENO);
    close(savedStderr_);
    savedStderr_ = -1;
    // The library wrote through the shared descriptor; read from its start.
    rewind(capture_);
    std::string line;
    int c;
    while ((c = fgetc(capture_)) != EOF) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (failed || !isRoutine(line)) {
            fprintf(stderr, "%s\n", line.c_str());
        }
        line.clear();
    }
    // A last line without a newline is passed on unfiltered.
    if (!line.empty()) {
        fprintf(stderr, "%s\n", line.c_str());
    }
    rewind(capture_);
}

}  // namespace cnrtool
