// The denoiser as cnrtool uses it: cnr_init once, cnr per frame, cnr_destroy.
//
// The library logs every message, its routine successes included, to standard
// error ("E/HDR: ..." lines, one "decomposeLayer success." per stripe and a
// "cnr yes" per frame). Unless `verbose`, each library call runs with standard
// error captured; afterwards the lines of the two routine success messages
// are dropped and every other line is passed on. With `verbose` the library
// writes to standard error directly, as it happens.
#pragma once

#include "cnr.h"
#include "frame.h"

namespace cnrtool {

class Library {
  public:
    // cnr_init(); a processing error if it fails.
    explicit Library(bool verbose);
    // cnr_destroy() if finish() was not called.
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // Denoises the frame's chroma plane in place; a processing error naming
    // `what` if cnr() returns -1.
    void denoise(Frame &frame, const CnrTuning &tuning, const std::string &what);
    // cnr_destroy(); a processing error if it fails.
    void finish();

    // Seconds spent in cnr() so far.
    double seconds() const { return seconds_; }

  private:
    bool verbose_;
    bool running_ = false;
    double seconds_ = 0;
    int savedStderr_ = -1;
    FILE *capture_ = nullptr;

    void beginCall();
    void endCall(bool failed);
};

}  // namespace cnrtool
