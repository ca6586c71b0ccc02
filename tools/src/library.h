// The denoiser as cnrtool uses it: cnr_init once, cnr per frame, cnr_destroy.
//
// The library logs every message, its routine successes included, to standard
// error ("E/HDR: ..." lines, one per stripe and one per frame). Unless
// `verbose`, each library call runs with standard error captured, and the
// captured lines are passed on afterwards, except, after a successful cnr(),
// the routine ones. Which lines are routine is learnt, not written down: at
// start the library denoises a small test frame, and the lines that call
// logs are the ones a successful call logs. If that call fails, or leaves the
// frame as it was (the library is switched off), nothing is held back, and
// switchedOff() says so. With `verbose` the library writes to standard error
// directly, as it happens (the test frame's lines are dropped all the same).
#pragma once

#include <set>
#include <string>
#include <vector>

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
    // Whether the library's switch leaves every frame as it is (cnr() of the
    // test frame succeeded and changed nothing): `cnr` set to "no" or to
    // anything but "yes".
    bool switchedOff() const { return switchedOff_; }

  private:
    bool running_ = false;
    bool switchedOff_ = false;
    double seconds_ = 0;
    int savedStderr_ = -1;
    FILE *capture_ = nullptr;
    std::set<std::string> routine_;

    void learnRoutineLines();
    void beginCall();
    // The lines captured since beginCall(), standard error restored.
    std::vector<std::string> endCall();
    // Passes on the captured lines, but for those in `hidden`.
    void passOn(const std::vector<std::string> &lines, const std::set<std::string> &hidden);
};

}  // namespace cnrtool
