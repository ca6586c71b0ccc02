// SPDX-License-Identifier: BSD-2-Clause
// Deterministic cost driver: runs one stage of the denoiser, or whole frames,
// N times on a seeded frame, for instruction counting under emulation (the
// same binary and arguments always execute the same instructions) or, with
// --time, as a plain timer on a device.
//
//   cnr_cost [--size WxH] [--layer K] [--time] MODE N
//   cnr_cost --list                  the kernel table's kernels, one a line
//   cnr_cost --level                 the x86-64 level whose filter runs here
//   cnr_cost [--size WxH] --stripes  the frame's stripes: start, rows, rows
//                                    written back, workspace elements
//
// MODE:
//   copy                 memcpy of the chroma plane (the floor)
//   frame                copy, then cnr() on the frame (pool of two threads)
//   stripe               copy, then cnr_function() on the frame's last stripe
//   pipeline[Ref]        every stage on every stripe, one thread, vector
//                        kernels (or references) throughout
//   <kernel>[Ref]        a kernel of the kernel table (--list) at each layer
//                        where the stripe driver calls it (--layer K: that
//                        layer only), every stripe; genWeight[Ref]: the range
//                        weights of every window the filter visits
//   ldmstm               the plane copied 32 bytes at a time by ldmstm
//
// Set-up (seeded plane, workspaces, one vector pass of the pipeline to give
// every band realistic values) does not depend on N, so the cost of N runs
// is count(N) - count(0). The output ends with a digest of the results:
// a kernel and its reference give the same digest.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cnr_kernels.h"
#include "frame_fixture.h"
#include "kernels/filter_levels.h"
#include "platform/platform.h"

// The library's messages (a few per frame) are dropped: they would mix with
// the report. Formatting them still runs.
void cnrLogWrite(const char *) {}

namespace {

using namespace cnrbench;

int usage()
{
    fprintf(stderr,
            "usage: cnr_cost [--size WxH] [--layer K] [--time] MODE N\n"
            "       cnr_cost --list            the kernels of the kernel table, one a line\n"
            "       cnr_cost --level           the x86-64 level whose filter runs here\n"
            "       cnr_cost [--size WxH] --stripes   the frame's stripes and their workspaces\n"
            "K: a layer, 0 to 4; N: runs, 0 or more\n"
            "MODE: copy frame stripe pipeline[Ref] ldmstm, or a kernel[Ref]:\n      ");
    for (const KernelEntry &k : kKernelTable) {
        fprintf(stderr, " %s[Ref]", k.name);
    }
    fprintf(stderr, "\n");
    return 2;
}

// The whole of `text` as a decimal integer in [lo, hi]; false for anything else.
bool parseInt(const char *text, long lo, long hi, long *value)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) {
        return false;
    }
    *value = v;
    return true;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The kernel that `mode` names, and whether as its reference; null if none.
const KernelEntry *kernelOf(const char *mode, bool *ref)
{
    for (const KernelEntry &k : kKernelTable) {
        const size_t n = strlen(k.name);
        if (strncmp(mode, k.name, n) == 0 && (mode[n] == '\0' || strcmp(mode + n, "Ref") == 0)) {
            *ref = mode[n] != '\0';
            return &k;
        }
    }
    return nullptr;
}

// One line per stripe of a w x h frame: where it starts, its rows, the rows it
// writes back and the elements of its workspace's buffers.
int printStripes(int w, int h)
{
    const StripeSplit split = splitFrame(h);
    for (int i = 0; i < split.count; ++i) {
        int16_t widths[kLayers], heights[kLayers];
        wltGeometry(w, split.rows[i], widths, heights);
        const RowSpan own = ownedRows(split.count, i, split.rows[i]);
        printf("stripe=%d first=%d rows=%d owned=%d-%d elements=%lld\n", i, split.first[i], split.rows[i], own.begin,
               own.end, static_cast<long long>(wltElementCount(widths, heights)));
    }
    return 0;
}

uint64_t workspaceDigest(Frame *f)
{
    uint64_t h = digest(f->out, f->planeBytes());
    for (int i = 0; i < f->stripeCount; ++i) {
        Stripe &s = f->stripes[i];
        h = digest(blockOf(s) + kWltHeaderBytes, s.blockBytes - kWltHeaderBytes, h);
    }
    return h;
}

}  // namespace

int main(int argc, char **argv)
{
    int w = 1920, h = 1080, layer = kAllLayers;
    bool timed = false;
    int a = 1;
    for (; a < argc && argv[a][0] == '-'; ++a) {
        if (strcmp(argv[a], "--size") == 0 && a + 1 < argc) {
            char rest = 0;
            if (sscanf(argv[++a], "%dx%d%c", &w, &h, &rest) != 2 || w <= 0 || h <= 0 || w % 8 != 0 || h % 2 != 0) {
                return usage();
            }
        } else if (strcmp(argv[a], "--layer") == 0 && a + 1 < argc) {
            long k = 0;
            if (!parseInt(argv[++a], 0, 4, &k)) {
                return usage();
            }
            layer = static_cast<int>(k);
        } else if (strcmp(argv[a], "--time") == 0) {
            timed = true;
        } else if (strcmp(argv[a], "--list") == 0 && argc == 2) {
            for (const KernelEntry &k : kKernelTable) {
                printf("%s\n", k.name);
            }
            return 0;
        } else if (strcmp(argv[a], "--level") == 0 && argc == 2) {
#if defined(__x86_64__)
            printf("%s\n", cnrFilterLevel(cnrX86Level())->name);
#else
            printf("none\n");
#endif
            return 0;
        } else if (strcmp(argv[a], "--stripes") == 0 && a + 1 == argc) {
            return printStripes(w, h);
        } else {
            return usage();
        }
    }
    if (argc - a != 2) {
        return usage();
    }
    const char *mode = argv[a];
    long n = 0;
    if (!parseInt(argv[a + 1], 0, LONG_MAX, &n)) {
        return usage();
    }

    bool ref = false;
    const KernelEntry *kernel = kernelOf(mode, &ref);
    const bool frameMode = strcmp(mode, "frame") == 0;
    const bool stripeMode = strcmp(mode, "stripe") == 0;
    const bool copyMode = strcmp(mode, "copy") == 0;
    const bool ldmstmMode = strcmp(mode, "ldmstm") == 0;
    const bool weightMode = kernel != nullptr && !cnrref::runsPerLayer(*kernel);
    const bool pipelineMode = strcmp(mode, "pipeline") == 0 || strcmp(mode, "pipelineRef") == 0;
    if (kernel == nullptr && !frameMode && !stripeMode && !copyMode && !ldmstmMode && !pipelineMode) {
        return usage();
    }
    if (pipelineMode) {
        ref = strstr(mode, "Ref") != nullptr;
    }

    Frame f;
    const bool workspaces = kernel != nullptr || pipelineMode;
    if (openFrame(&f, w, h, 1, workspaces) != 0) {
        fprintf(stderr, "cnr_cost: out of memory\n");
        return 1;
    }
    Windows windows;
    alignas(8) uint8_t weights[32] = {0};
    if (workspaces && runPipeline(&f, false) != 0) {
        fprintf(stderr, "cnr_cost: filter failed\n");
        return 1;
    }
    if (weightMode && collectWindows(&f, &windows) != 0) {
        fprintf(stderr, "cnr_cost: out of memory\n");
        return 1;
    }
    if (frameMode && cnr_init() != 0) {
        fprintf(stderr, "cnr_cost: cnr_init failed\n");
        return 1;
    }

    const size_t bytes = f.planeBytes();
    const Stripe &last = f.stripes[f.stripeCount - 1];
    if (stripeMode) {
        cnr_thread_num = f.stripeCount;  // as cnr() sets it: the stripe writes back its own rows
    }
    int failures = 0;
    const double start = timed ? now() : 0.0;
    for (long i = 0; i < n; ++i) {
        if (copyMode || frameMode || stripeMode) {
            memcpy(f.plane, f.out, bytes);  // the frame as it came
        }
        if (frameMode) {
            failures += cnr(f.plane, w, h, &f.weights.tuning) != 0;
        } else if (stripeMode) {
            failures += cnr_function(last.plane, w, last.rows, &f.weights.tuning, static_cast<int16_t>(last.part)) != 0;
        } else if (pipelineMode) {
            failures += runPipeline(&f, ref) != 0;
        } else if (weightMode) {
            runGenWeight(windows, f.weights.range, weights, ref);
        } else if (ldmstmMode) {
            for (size_t x = 0; x + 32 <= bytes; x += 32) {
                ldmstm(f.plane + x, f.out + x);
            }
        } else if (kernel != nullptr) {
            failures += runKernel(&f, *kernel, ref, layer) != 0;
        }
    }
    const double seconds = timed ? now() - start : 0.0;
    if (frameMode) {
        cnr_destroy();
    }

    uint64_t d = 0;
    if (workspaces) {
        d = digest(weights, sizeof weights, workspaceDigest(&f));
    } else {
        d = digest(f.plane, bytes, digest(f.out, bytes));
    }
    printf("mode=%s n=%ld size=%dx%d chroma_bytes=%zu layer=%d failures=%d digest=%016llx\n", mode, n, w, h, bytes,
           layer, failures, static_cast<unsigned long long>(d));
    if (timed && n > 0) {
        const double per = seconds / static_cast<double>(n);
        printf("time_ms_per_run=%.3f chroma_MB_per_s=%.1f\n", 1e3 * per, static_cast<double>(bytes) / per / 1e6);
    }
    if (weightMode) {
        freeWindows(&windows);
    }
    closeFrame(&f);
    return failures == 0 ? 0 : 1;
}
