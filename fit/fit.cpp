// SPDX-License-Identifier: BSD-2-Clause
// `cnrtool tuning fit`: its options, and the flow that ties the fit
// together: the pairs and their checks, the workers, the searches, the
// written tuning (or ladder) and the table.
#include "fit.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>

#include "ladder_fit.h"
#include "options.h"
#include "pairs.h"
#include "report.h"
#include "scoring.h"
#include "search.h"
#include "workers.h"

namespace cnrtool {

namespace {

// Registers the command's options and runs one fit from start to end. addFitCommand binds the
// options to the fields of a FitOptions, which fitTuning later reads without changing. fitTuning
// loads the start tunings and the pairs, scores the start, hands both to the search and writes
// what comes back. Option checks, loading and the tests of the output paths come before the
// workers are created, so a bad argument stops the run before any candidate is scored. A single
// fit and a ladder fit share this path: a single fit is the case of one point and a null ladder
// pointer.
constexpr double kLadderGuardDb = 0.1;

// The margin of --guard: "off", a number in the metric's range, or by
// default kLadderGuardDb for a ladder fit with the PSNR metric, else none.
double guardOf(const FitOptions &o, bool ladderMode, bool ssim)
{
    // The default margin is in dB, so it is not used for SSIM, whose scores are on another scale.
    double guard = ladderMode && !ssim ? kLadderGuardDb : 0;
    if (!o.guard.empty() && o.guard != "off") {
        char *end = nullptr;
        // strtod reports overflow through errno but does not clear it on success, so an older
        // error would otherwise reject a good number.
        errno = 0;
        guard = strtod(o.guard.c_str(), &end);
        // An unmoved end means no number was found, and a character left at end means trailing
        // text, as in "0.1dB". strtod also accepts "inf" and "nan"; nan needs the isfinite test
        // because it compares false with both limits. A margin of 1.5 passes for PSNR and is
        // refused for SSIM.
        if (end == o.guard.c_str() || *end != '\0' || errno != 0 || !std::isfinite(guard) || guard < 0 ||
            guard > (ssim ? 1.0 : 100.0)) {
            inputError("tuning fit: --guard " + o.guard + ": not a margin: give off, or a number from 0 to " +
                       (ssim ? "1 (SSIM)" : "100 (dB)"));
        }
    } else if (o.guard == "off") {
        // Matters for a PSNR ladder fit, where it replaces the default of 0.1; an explicit "0" is
        // parsed above and gives the same result.
        guard = 0;
    }
    return guard;
}

}  // namespace

// CLI11 keeps references to the fields of o and fills them when the command line is parsed, so o
// must outlive the parsing. The returned subcommand is owned by its parent, not by the caller.
CLI::App *addFitCommand(CLI::App *tuning, FitOptions &o)
{
    CLI::App *fit = tuning->add_subcommand(
        "fit", "Fit a tuning to clean/noisy pairs: maximise the mean chroma PSNR (or SSIM) of the denoised frames");
    fit->add_option("--pairs", o.pairs,
                    "Pairs file (repeat for more): [{name, width, height, clean, noisy: {level: file}}], or a "
                    "camera pairs file whose entries also give isp and true_std; paths relative to it unless "
                    "absolute");
    fit->add_option("--level", o.level,
                    "Noise levels to fit (keys of the noisy objects): one, a comma list (g4,g5,high), or all; each "
                    "pairs file gives its frames at the listed levels it has");
    fit->add_option("-r,--reference", o.references, "A clean frame (repeat, one per --noisy)");
    fit->add_option("-n,--noisy", o.noisy, "Its noisy frame (repeat)");
    addFrameSizeOptions(fit, o.width, o.height, "raw --reference/--noisy frames");
    fit->add_option("-f,--format", o.format, "Format of the --reference/--noisy frames, overriding the extensions")
        ->check(CLI::IsMember({"nv21", "nv12", "png"}));
    fit->add_option("-o,--output", o.output, "Tuning file to write")->required();
    addTuningOption(fit, "-t,--start", o.start,
                    "Tuning to start from, a file or a shipped tuning's name (default: built-in moderate parameters)",
                    false);
    fit->add_option("--metric", o.metric, "What to maximise: mean chroma psnr or ssim over the pairs")
        ->check(CLI::IsMember({"psnr", "ssim"}));
    fit->add_option("--report", o.report, "PNG: score against step, and the fitted filter curves");
    fit->add_option("--ladder", o.ladder,
                    "Fit the tunings of this ladder's points together, as --tuning auto applies them: the pairs "
                    "at each point's level (with --level: at the listed levels), each denoised with the tuning the "
                    "ladder gives for its noise estimate; --output is the ladder with the fitted tunings");
    fit->add_option("--guard", o.guard,
                    "Guard every frame: penalise each denoised frame that ends below its noisy score + GUARD "
                    "(metric units) by what it falls short; \"off\" or 0 fits the plain mean (default: 0.1 dB "
                    "for --ladder with psnr, else off)");
    fit->add_flag("--per-channel", o.perChannel, "Fit each chroma channel's parameters on its own");
    // The range refuses an explicit 0, so a jobs value of 0 in fitTuning means that the option was
    // not given.
    fit->add_option("-j,--jobs", o.jobs, "Worker processes (default: one per core)")->check(CLI::Range(1, 256));
    fit->add_option("--max-steps", o.maxSteps, "Most search steps after the starting scan")->check(CLI::Range(0, 100000));
    fit->add_option("--search", o.search,
                    "parametric: the families of tuning make; free: then a coordinate search on the tables "
                    "themselves (per-channel thresholds, any radial spatial profile, any non-increasing range "
                    "table), from the parametric result or the start, whichever scores better")
        ->check(CLI::IsMember({"parametric", "free"}));
    fit->add_option("--free-steps", o.freeSteps, "Most steps of the free search")->check(CLI::Range(0, 100000));
    return fit;
}

int fitTuning(const FitOptions &o)
{
    // Taken before anything is loaded, so time counted from here includes reading the pairs.
    const auto began = std::chrono::steady_clock::now();
    const bool ssim = o.metric == "ssim";
    const bool ladderMode = !o.ladder.empty();
    // The names returned are kept for refusePairClobber, which can run only once the pairs are
    // loaded.
    const std::vector<std::string> inputs = refuseNamedClobber(o);
    // loadLadderPairs reads only pairs files, so frames given one by one cannot feed a ladder fit,
    // and a start tuning would have no place beside those of the ladder's points.
    if (ladderMode && (o.pairs.empty() || !o.start.empty())) {
        inputError("tuning fit: --ladder takes --pairs (and, optionally, --level), without --start: it starts "
                   "from the ladder's own tunings");
    }
    // Worked out before the loading, so that a mistyped margin fails before any frames are read.
    const double guard = guardOf(o, ladderMode, ssim);

    // The tunings being fitted: one, or one per tuned ladder point.
    std::optional<LadderFit> ladder;
    // Still empty when it reaches searchSpace if neither --ladder nor --start is given; in ladder
    // mode it has one entry per tuned point, in the order of ladder->tuned.
    std::vector<Tuning> startTunings;
    std::vector<Pair> pairs;
    if (ladderMode) {
        ladder = loadLadder(o.ladder);
        startTunings = ladderTunings(*ladder);
        pairs = loadLadderPairs(o, *ladder);
    } else {
        if (!o.start.empty()) {
            startTunings.push_back(readTuning(o.start));
        }
        pairs = loadPairs(o);
    }
    // Points into the optional above, which must therefore stay set while the scoring and the
    // reports use it. Null stands for a single fit.
    const LadderFit *ladderFit = ladder ? &*ladder : nullptr;
    // Points that are "off" do not count: a ladder of five points with two of them off gives 3.
    const int points = ladderMode ? static_cast<int>(ladder->tuned.size()) : 1;
    const SearchSpace space = searchSpace(o.perChannel, points, startTunings);

    refusePairClobber(inputs, pairs, o);
    refuseSwitchedOff();

    // An output that cannot be written fails now; it is opened only when
    // the result is ready, so that no temporary file stands for the whole
    // search (or stays behind if the fit is killed).
    Output::check(o.output);
    if (!o.report.empty()) {
        Output::check(o.report);
    }

    // hardware_concurrency may return 0 when the number of cores is unknown; the max then still
    // starts one worker.
    const int jobs = o.jobs > 0 ? o.jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    // Declared after pairs and before scoring, so destruction runs the other way round: scoring
    // goes first, then the workers, then the pairs that both were given.
    Workers workers(jobs, pairs, ssim);
    Scoring scoring(pairs, ladderFit, workers, ssim, guard, began);
    const char *unit = scoring.unit();

    // The inner braces make a batch of one candidate, and [0] takes its scores, one per pair. They
    // serve as the baseline of the search and again in the summary.
    const std::vector<double> startScores = scoring.scoreAll({startTunings})[0];
    fprintf(stderr, "tuning fit: %zu pair%s, %zu parameters, %d worker processes; noisy %s %s, start %s %s%s\n",
            pairs.size(), pairs.size() == 1 ? "" : "s", space.axes.size(), jobs,
            formatScore(mean(scoring.noisyScores()), ssim).c_str(), unit, formatScore(mean(startScores), ssim).c_str(),
            unit, scoring.guardNote(startScores).c_str());
    if (guard > 0) {
        fprintf(stderr,
                "tuning fit: guard %s %s: each frame short of its noisy score + %s costs the mean what it falls "
                "short (--guard off: the plain mean)\n",
                formatScore(guard, ssim).c_str(), unit, formatScore(guard, ssim).c_str());
    }

    const SearchResult result = searchTunings(o, space, startTunings, startScores, scoring);
    Output output(o.output);
    // Both outputs are opened before either is written, so a report that cannot be opened stops
    // the run before the tuning is committed.
    std::optional<Output> report;
    if (!o.report.empty()) {
        report.emplace(o.report);
    }
    if (ladderMode) {
        writeLadder(output.file(), *ladder, result.fitted);
    } else {
        // A single fit has one point, so its result is entry 0; writeLadder instead reads one
        // entry per tuned point.
        writeTuning(output.file(), result.fitted[0]);
    }
    if (report) {
        writeReport(*report, result, startTunings, ssim, ladderFit);
    }
    // The outputs are complete before the table is printed: an output whose
    // write fails (on a full device, often only when it is closed) leaves no
    // report of a result that was never written.
    output.commit();
    if (report) {
        report->commit();
    }
    printSummary(pairs, startScores, result, space, scoring, ladderFit);
    fprintf(stderr, "tuning fit: wrote %s%s%s after %zu tunings in %.0f s\n", output.name().c_str(),
            report ? " and " : "", report ? report->name().c_str() : "", scoring.tried(), scoring.elapsed());
    return 0;
}

}  // namespace cnrtool
