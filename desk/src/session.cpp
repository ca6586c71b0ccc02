// SPDX-License-Identifier: BSD-2-Clause
#include "cnr_desk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace cnrdesk {

// Runs the denoising library for the life of a Session, timing its calls and sorting its log
// messages. The constructor sets the log sink, starts the library and tries a small frame to learn
// whether it filters at all; denoise() may then be called repeatedly until finish() or the
// destructor stops the library. Messages enter through sink() and, unless printed at once, wait in
// State until takeMessages() fetches them or endCall() prints or drops them.
struct Session::State {
    std::mutex lock;                     // guards the members below
    std::vector<std::string> held;       // messages not yet passed on
    double seconds = 0;
    bool probing = false;                // the test frame's messages are held, whatever the mode
};

namespace {

// An empty variable counts as unset. When either is set, the constructor installs no sink and the
// library's logging is left as it is.
bool logSentElsewhere()
{
    const char *log = getenv("CNR_LOG");
    const char *file = getenv("CNR_LOG_FILE");
    return (log != nullptr && log[0] != '\0') || (file != nullptr && file[0] != '\0');
}

}  // namespace

void Session::sink(void *context, int priority, const char *tag, const char *message)
{
    (void)priority;
    auto *session = static_cast<Session *>(context);
    // In All mode messages go straight to stderr, except during the probe, whose messages must
    // stay droppable.
    if (session->messages_ == LibraryMessages::All && !session->state_->probing) {
        fprintf(stderr, "E/%s: %s\n", tag, message);
        return;
    }
    std::lock_guard<std::mutex> hold(session->state_->lock);
    session->state_->held.emplace_back(message);
}

Session::Session(LibraryMessages messages) : messages_(messages), state_(new State)
{
    if (!logSentElsewhere()) {
        // Set before cnr_init() so that its messages are caught too. sinkSet_ makes sure that only
        // a sink installed here is removed later.
        sinkSet_ = cnr_set_log_sink(&Session::sink, this) == 0;
    }
    const int result = cnr_init();
    // Must come before the clean-up below: it prints the held messages that explain a failure, and
    // they live in state_.
    endCall(result != 0);
    if (result != 0) {
        // A constructor left by an exception gets no destructor call, so the sink and the state
        // are released here first.
        if (sinkSet_) {
            cnr_set_log_sink(nullptr, nullptr);
        }
        delete state_;
        processingError("the denoiser could not start its worker threads (cnr_init returned " +
                        std::to_string(result) + ")");
    }
    running_ = true;
    probeSwitch();
}

// The order matters: the library stops first, then the sink goes, then the state that the sink
// writes to. A failed stop is passed to endCall() alone and raises no error here, unlike in
// finish().
Session::~Session()
{
    if (running_) {
        const int result = cnr_destroy();
        endCall(result != 0);
    }
    if (sinkSet_) {
        cnr_set_log_sink(nullptr, nullptr);
    }
    delete state_;
}

void Session::probeSwitch()
{
    // A 64x64 frame whose chroma alternates between two levels, and a tuning
    // that clears every detail and filters with full weights: a denoiser
    // that runs changes every chroma sample.
    constexpr int kSize = 64;
    std::vector<uint8_t> chroma(kSize * kSize / 2);
    for (size_t i = 0; i < chroma.size(); ++i) {
        // i / 2 numbers the pairs, 32 to a row, and i / kSize is the row, so the parity gives a
        // checkerboard of pairs: pair 0 of row 0 is 100, pair 0 of row 1 is 156.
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
    size_t held;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        held = state_->held.size();
    }
    state_->probing = true;
    const int result = cnr(chroma.data(), kSize, kSize, &tuning);
    state_->probing = false;
    // Success with every byte untouched means the denoiser is switched off. A failed call does not
    // count as that.
    switchedOff_ = result == 0 && chroma == before;
    // The test frame is no frame of the user's: its messages are dropped
    // (the user's frames log the same, should anything be amiss); cnr_init's
    // stay held for takeMessages().
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->held.resize(held);
}

void Session::finish()
{
    // Cleared before the call, so the destructor does not stop the library a second time even if
    // this attempt fails.
    running_ = false;
    const int result = cnr_destroy();
    endCall(result != 0);
    if (result != 0) {
        processingError("the denoiser could not stop its worker threads (cnr_destroy returned " +
                        std::to_string(result) + ")");
    }
}

void Session::denoise(Frame &frame, const CnrTuning &tuning, const std::string &what)
{
    denoise(frame.chroma.data(), frame.width, frame.height, tuning, what);
}

int denoiseAnyWidth(uint8_t *chroma, int width, int height, const CnrTuning &tuning)
{
    // The library takes widths that are multiples of 8: a frame of another
    // even width is denoised padded, its last chroma pair repeated to the
    // right, and cropped back.
    std::vector<uint8_t> padded;
    // Rounds up to a multiple of 8: 1918 becomes 1925 / 8 * 8 = 1920. Odd, zero and negative
    // widths pass unchanged, for cnr() to judge.
    const int paddedWidth = width > 0 && width % 2 == 0 && width % 8 != 0 ? (width + 7) / 8 * 8 : width;
    uint8_t *plane = chroma;
    if (paddedWidth != width && height > 0) {
        const size_t rows = static_cast<size_t>(height / 2), w = static_cast<size_t>(width);
        const size_t pw = static_cast<size_t>(paddedWidth);
        padded.resize(pw * rows);
        for (size_t y = 0; y < rows; ++y) {
            uint8_t *to = &padded[y * pw];
            memcpy(to, chroma + y * w, w);
            // Steps by whole pairs, so each of the two components repeats its own last value.
            for (size_t x = w; x < pw; x += 2) {
                to[x] = to[w - 2];
                to[x + 1] = to[w - 1];
            }
        }
        plane = padded.data();
    }
    const int result = cnr(plane, paddedWidth, height, &tuning);
    // Copied back only on success, so a failed call on a padded frame leaves the caller's chroma
    // as it was.
    if (plane != chroma && result == 0) {
        for (size_t y = 0; y < static_cast<size_t>(height / 2); ++y) {
            memcpy(chroma + y * static_cast<size_t>(width), &padded[y * static_cast<size_t>(paddedWidth)],
                   static_cast<size_t>(width));
        }
    }
    return result;
}

void Session::denoise(uint8_t *chroma, int width, int height, const CnrTuning &tuning, const std::string &what)
{
    const auto start = std::chrono::steady_clock::now();
    // The measured time includes padding and cropping, and is added to the total even when the
    // call fails.
    const int result = denoiseAnyWidth(chroma, width, height, tuning);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->seconds += seconds;
    }
    // Goes before the error below so that the library's own messages are printed first.
    endCall(result != 0);
    if (result != 0) {
        processingError(what + ": the denoiser failed (cnr returned " + std::to_string(result) + ")");
    }
}

double Session::seconds() const
{
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->seconds;
}

std::vector<std::string> Session::takeMessages()
{
    std::lock_guard<std::mutex> hold(state_->lock);
    std::vector<std::string> messages;
    // The swap empties the queue under the lock, so a message is handed over once.
    messages.swap(state_->held);
    return messages;
}

void Session::endCall(bool failed)
{
    // In the other modes held messages stay for takeMessages().
    if (messages_ != LibraryMessages::OnFailure) {
        return;
    }
    // Taken after good calls as well, so that their messages do not turn up in the report of a
    // later failure.
    const std::vector<std::string> messages = takeMessages();
    if (failed) {
        for (const std::string &m : messages) {
            fprintf(stderr, "E/HDR: %s\n", m.c_str());
        }
    }
}

}  // namespace cnrdesk
