// SPDX-License-Identifier: BSD-2-Clause
// cnrtool tuning fit: searches the tuning that maximises the mean chroma
// PSNR (or SSIM) of denoised noisy frames against their clean references.
// The frames are denoised by the library itself, in worker processes (the
// library denoises one frame at a time per process).
//
// The search walks parametric families: per layer the detail threshold, and
// for layers 2 to 4 the spatial Gaussian sigma and the range sigma and shape
// of the low-band filter (see rangeTable). By default both channels share
// every parameter. With --search free, the free search of free_search.h
// then moves the tables themselves.
//
// Pairs come from pairs files (make_pairs.py's, or make_camera_pairs.py's,
// whose frames are named NAME.ISP and carry their true noise std) at the
// listed levels, or are given one by one.
//
// With a guard of G (in the metric's units), the search maximises the mean
// score minus, for each denoised frame that ends below its noisy score + G,
// the amount it falls short (kGuardWeight of scoring.h per unit): a frame
// pushed into the margin costs as much mean score as it falls short, so the
// fit gives up a few hundredths of mean gain rather than let one frame end
// below its input.
// Ladder fits with the PSNR metric guard by 0.1 dB unless told otherwise.
//
// This folder holds the fit by job: pairs.h reads the pairs, workers.h runs
// the worker processes, scoring.h scores candidate tunings through them,
// search.h (with free_search.h) searches, ladder_fit.h fits a ladder's
// tunings together, and report.h draws the --report picture and prints the
// table. fit.cpp is the command itself: its options and the flow through
// those steps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cnr_desk.h"

namespace CLI {
class App;
}

namespace cnrtool {

using namespace cnrdesk;

struct FitOptions {
    std::vector<std::string> pairs;              // pairs files (make_pairs.py's or make_camera_pairs.py's)
    std::string level;                           // and the levels to fit: "L", "L1,L2,...", or "all"; or
    std::vector<std::string> references, noisy;  // pairs given one by one
    std::optional<int> width, height;            // of raw pairs given one by one
    std::string format;
    std::string output, start, metric = "psnr", report;
    std::string ladder;  // fit the tunings of this ladder's points together
    std::string guard;   // margin over each frame's noisy score, "off"/"0"; empty: the default
    bool perChannel = false;
    int jobs = 0;        // worker processes; 0: one per core
    int maxSteps = 400;  // search steps after the starting scan
    std::string search = "parametric";  // or "free": then the free search of free_search.h
    int freeSteps = 200;                // most steps of the free search
};

// Adds the "fit" subcommand to `tuning`; its options land in `options`.
CLI::App *addFitCommand(CLI::App *tuning, FitOptions &options);
int fitTuning(const FitOptions &options);

}  // namespace cnrtool
