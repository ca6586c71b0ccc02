// SPDX-License-Identifier: BSD-2-Clause
// Soak: FRAMES 1920x1080 frames through cnr() from two caller threads at
// once. Every result must equal the first frame's, and the resident memory
// after the first frames must stay flat. Prints the figures; exits 1 when a
// result differs, cnr() fails or memory grows by more than the slack.
//
// Usage: cnr_soak [FRAMES] [RSS_SLACK_KIB]   (defaults 2000 and 1024)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cnr.h"
#include "frame_fixture.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kCallers = 2;

// Takes the second number of statm, the resident pages, and scales it by the page size: with
// 4096-byte pages, 2560 pages give 10240 KiB. Returns -1 when the file cannot be opened or parsed.
long residentKib()
{
    FILE *f = fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f == nullptr || fscanf(f, "%ld %ld", &size, &resident) != 2) {
        if (f != nullptr) {
            fclose(f);
        }
        return -1;
    }
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double mib(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

}  // namespace

int main(int argc, char **argv)
{
    const long frames = argc > 1 ? atol(argv[1]) : 2000;
    const long slackKib = argc > 2 ? atol(argv[2]) : 1024;
    if (frames < kCallers || slackKib < 0) {
        fprintf(stderr, "cnr_soak: FRAMES must be at least %d and RSS_SLACK_KIB not negative\n", kCallers);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The final 0 keeps a value that the environment already sets.
    setenv("CNR_LOG_FILE", "/dev/null", 0);  // one "cnr yes" line per frame otherwise
    if (cnr_init() != 0) {
        fprintf(stderr, "cnr_soak: cnr_init failed\n");
        return 1;
    }

    // Interleaved chroma has full-width rows at half the height: 1920 * 540 = 1036800 bytes.
    const size_t bytes = static_cast<size_t>(kWidth) * (kHeight / 2);
    std::vector<uint8_t> input(bytes);
    cnrbench::fillPlane(input.data(), kWidth, kHeight, 1);
    cnrbench::Tuning weights;
    cnrbench::makeTuning(&weights);
    // cnr() works in place, so it gets a copy; input stays as the common starting point of every
    // later frame.
    std::vector<uint8_t> first = input;
    if (cnr(first.data(), kWidth, kHeight, &weights.tuning) != 0) {
        fprintf(stderr, "cnr_soak: cnr failed on the first frame\n");
        return 1;
    }
    // An unchanged frame would leave the later comparisons testing nothing but copies of the
    // input.
    if (first == input) {
        fprintf(stderr, "cnr_soak: the first frame came back unchanged\n");
        return 1;
    }

    // Memory is watched from the point where this many frames are done.
    const long warmup = std::max<long>(kCallers * 8, frames / 50);
    // Both counters start at 1 because the first frame is already done. With 2000 frames the
    // callers draw 1 to 1999, and done ends at exactly 2000.
    std::atomic<long> next{1}, done{1}, mismatches{0}, failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            // Each caller denoises in its own buffer; input and first are shared, and the threads
            // only read them.
            std::vector<uint8_t> plane(bytes);
            while (next.fetch_add(1) < frames) {
                memcpy(plane.data(), input.data(), bytes);
                if (cnr(plane.data(), kWidth, kHeight, &weights.tuning) != 0) {
                    ++failures;
                } else if (memcmp(plane.data(), first.data(), bytes) != 0) {
                    ++mismatches;
                }
                // Counts failed and differing frames too, since the loop below waits for done to
                // reach frames.
                ++done;
            }
        });
    }

    long baseline = -1, peak = -1, lastReport = 0;
    while (done.load() < frames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The count is read before the memory, so the sample is taken with at least n frames done.
        const long n = done.load();
        const long rss = residentKib();
        // A failed reading leaves baseline at -1, and the next pass tries again.
        if (baseline < 0 && n >= warmup) {
            baseline = rss;
        }
        if (baseline >= 0) {
            peak = std::max(peak, rss);
        }
        if (n - lastReport >= frames / 10 && n < frames) {
            lastReport = n;
            fprintf(stderr, "cnr_soak: %ld/%ld frames, resident %.1f MiB\n", n, frames, mib(rss));
        }
    }
    // The threads hold references to this function's locals, so they must end before it returns,
    // and before cnr_destroy().
    for (std::thread &t : callers) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long final = residentKib();
    if (baseline < 0) {
        baseline = final;  // the run ended before the first sample
    }
    // Includes the last reading, so growth between the final poll and the end counts, and peak is
    // never below baseline.
    peak = std::max(peak, final);
    // Comes after the final reading, so that memory released here cannot lower the figure.
    cnr_destroy();

    // The first frame ran before the clock started, so the rate below divides frames - 1 by the
    // time.
    const long growth = peak - baseline;
    printf("soak: %ld frames of %dx%d from %d threads in %.1f s (%.1f frames/s)\n", frames, kWidth, kHeight, kCallers,
           seconds, static_cast<double>(frames - 1) / seconds);
    printf("soak: results differing from the first: %ld; failed calls: %ld\n", mismatches.load(), failures.load());
    printf("soak: resident memory after %ld frames %.1f MiB, peak after that %.1f MiB, at the end %.1f MiB "
           "(growth %ld KiB, allowed %ld KiB)\n",
           warmup, mib(baseline), mib(peak), mib(final), growth, slackKib);
    const bool ok = mismatches.load() == 0 && failures.load() == 0 && growth <= slackKib;
    printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
