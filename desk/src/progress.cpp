// SPDX-License-Identifier: BSD-2-Clause
#include "cnr_desk.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

namespace cnrdesk {

namespace {

// Keeps a one-line progress display that is redrawn in place. The constructor notes the start
// time, update() stores the count and, at a limited rate, prints what describe() words, and
// finish(), which the destructor also calls, erases the line if one is drawn. Times come from a
// monotonic clock, so setting the system time does not disturb them.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "0:07", "12:30", "1:02:03".
std::string clock(double seconds)
{
    const long s = std::lround(std::max(0.0, seconds));
    char text[32];
    if (s >= 3600) {
        // 3723 s gives 3723 / 3600 = 1, 3723 / 60 % 60 = 2 and 3723 % 60 = 3: "1:02:03".
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    }
    return text;
}

}  // namespace

Progress::Progress(std::string label, size_t total, std::string unit, bool enabled, FILE *out)
    : label_(std::move(label)), unit_(std::move(unit)), total_(total), enabled_(enabled), out_(out), start_(now())
{
}

Progress::~Progress()
{
    finish();
}

bool Progress::terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

std::string Progress::describe(size_t done, size_t total, const std::string &unit, double seconds)
{
    std::string text = std::to_string(done);
    // A total of 0 stands for an unknown one: no percentage, and no division by it.
    if (total == 0) {
        return text + " " + unit;
    }
    text += "/" + std::to_string(total) + " " + unit + " (" + std::to_string(done * 100 / total) + "%)";
    if (done > 0 && done < total) {
        // Mean time per item so far, times the items left: 10 of 40 done in 5 s gives 0.5 * 30 =
        // 15 s, "0:15".
        text += ", " + clock(seconds / static_cast<double>(done) * static_cast<double>(total - done)) + " left";
    }
    return text;
}

void Progress::update(size_t done)
{
    done_ = total_ > 0 ? std::min(done, total_) : done;
    if (!enabled_) {
        return;
    }
    const double t = now();
    // At most four redraws a second, but the call that reaches the total is let through, so the
    // last state is shown.
    if (last_ >= 0 && t - last_ < 0.25 && done_ != total_) {
        return;
    }
    last_ = t;
    // The escape clears to the end of the line, where a longer earlier text would otherwise leave
    // its tail.
    fprintf(out_, "\r%s %s\033[K", label_.c_str(), describe(done_, total_, unit_, t - start_).c_str());
    fflush(out_);
    drawn_ = true;
}

void Progress::finish()
{
    if (drawn_) {
        fprintf(out_, "\r\033[K");
        fflush(out_);
        drawn_ = false;
    }
}

}  // namespace cnrdesk
