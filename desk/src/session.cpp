#include "cnr_desk.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>


namespace cnrdesk {

namespace {

// dup2 can be interrupted by a signal before it takes effect.
int redirect(int from, int to)
{
    int result;
    do {
        result = dup2(from, to);
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

Session::Session(bool verbose)
{
    if (!verbose) {
        capture_ = tmpfile();   // without one, the library's lines pass straight through
    }
    beginCall();
    const int result = cnr_init();
    passOn(endCall(), {});
    if (result != 0) {
        processingError("the denoiser could not start its worker threads (cnr_init returned " +
                        std::to_string(result) + ")");
    }
    running_ = true;
    learnRoutineLines();
}

Session::~Session()
{
    if (running_) {
        beginCall();
        cnr_destroy();
        passOn(endCall(), {});
    }
    if (capture_ != nullptr) {
        fclose(capture_);
    }
}

void Session::learnRoutineLines()
{
    // With `verbose` nothing is captured but the test frame's lines.
    const bool learn = capture_ != nullptr;
    if (!learn) {
        capture_ = tmpfile();
    }
    // A 64x64 frame whose chroma alternates between two levels, and a tuning
    // that clears every detail and filters with full weights: a denoiser
    // that runs changes every chroma sample.
    constexpr int kSize = 64;
    std::vector<uint8_t> chroma(kSize * kSize / 2);
    for (size_t i = 0; i < chroma.size(); ++i) {
        chroma[i] = ((i / 2 + i / kSize) % 2 == 0) ? 100 : 156;
    }
    const std::vector<uint8_t> before = chroma;
    const std::vector<uint8_t> spatial(25, 255), range(64, 255);
    CnrTuning tuning;
    for (int i = 0; i < 4; ++i) {
        tuning.thr0[i] = tuning.thr1[i] = 255;
    }
    for (int k = 0; k < 3; ++k) {
        tuning.spatial0[k] = tuning.spatial1[k] = spatial.data();
        tuning.range0[k] = tuning.range1[k] = range.data();
    }
    beginCall();
    const int result = cnr(chroma.data(), kSize, kSize, &tuning);
    const std::vector<std::string> lines = endCall();
    // The test frame is no frame of the user's: its lines are not passed on
    // (the user's frames log the same, should anything be amiss).
    switchedOff_ = result == 0 && chroma == before;
    if (learn && result == 0 && chroma != before) {
        routine_.insert(lines.begin(), lines.end());
    }
    if (!learn && capture_ != nullptr) {
        fclose(capture_);
        capture_ = nullptr;
    }
}

void Session::finish()
{
    running_ = false;
    beginCall();
    const int result = cnr_destroy();
    passOn(endCall(), {});
    if (result != 0) {
        processingError("the denoiser could not stop its worker threads (cnr_destroy returned " +
                        std::to_string(result) + ")");
    }
}

void Session::denoise(Frame &frame, const CnrTuning &tuning, const std::string &what)
{
    beginCall();
    const auto start = std::chrono::steady_clock::now();
    const int result = cnr(frame.chroma.data(), frame.width, frame.height, &tuning);
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    passOn(endCall(), result == 0 ? routine_ : std::set<std::string>{});
    if (result != 0) {
        processingError(what + ": the denoiser failed (cnr returned " + std::to_string(result) + ")");
    }
}

void Session::beginCall()
{
    if (capture_ == nullptr) {
        return;
    }
    fflush(stderr);
    rewind(capture_);
    if (ftruncate(fileno(capture_), 0) != 0 || (savedStderr_ = dup(STDERR_FILENO)) < 0) {
        savedStderr_ = -1;
        return;
    }
    if (redirect(fileno(capture_), STDERR_FILENO) < 0) {
        // Not captured: the library writes to standard error as it is.
        close(savedStderr_);
        savedStderr_ = -1;
    }
}

std::vector<std::string> Session::endCall()
{
    std::vector<std::string> lines;
    if (capture_ == nullptr || savedStderr_ < 0) {
        return lines;
    }
    fflush(stderr);
    const bool restored = redirect(savedStderr_, STDERR_FILENO) >= 0;
    const int error = errno;
    // The library wrote through the shared descriptor; read from its start.
    rewind(capture_);
    std::string line;
    int c;
    while ((c = fgetc(capture_)) != EOF) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    rewind(capture_);
    if (!restored) {
        // Standard error still leads into the capture file: what it held, and
        // why, go to the saved descriptor, which stays open; capturing stops.
        for (const std::string &l : lines) {
            dprintf(savedStderr_, "%s\n", l.c_str());
        }
        dprintf(savedStderr_, "cnrtool: cannot restore standard error: %s\n", strerror(error));
        capture_ = nullptr;
        savedStderr_ = -1;
        processingError(std::string("cannot restore standard error: ") + strerror(error));
    }
    close(savedStderr_);
    savedStderr_ = -1;
    return lines;
}

void Session::passOn(const std::vector<std::string> &lines, const std::set<std::string> &hidden)
{
    for (const std::string &line : lines) {
        if (hidden.count(line) == 0) {
            fprintf(stderr, "%s\n", line.c_str());
        }
    }
}

}  // namespace cnrdesk
