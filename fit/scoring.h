// SPDX-License-Identifier: BSD-2-Clause
// The scores a fit goes by: batches of candidate tunings scored on every
// pair by the worker processes, and the guarded objective the searches
// maximise over them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cnr_desk.h"
#include "ladder_fit.h"
#include "pairs.h"
#include "workers.h"

namespace cnrtool {

constexpr double kGuardWeight = 1.0;

// The guarded objective: mean of `scores` minus kGuardWeight times the sum of
// max(0, noisy[i] + guard - scores[i]) over the frames with counted[i];
// guard <= 0: the plain mean. `shortOf`, when given, receives how many
// counted frames fall short of noisy + guard.
double guardedScore(const std::vector<double> &scores, const std::vector<double> &noisy,
                    const std::vector<bool> &counted, double guard, int *shortOf = nullptr);

// The mean of `v`, which is not empty.
double mean(const std::vector<double> &v);

// A score as the fit's lines and table write it.
std::string formatScore(double v, bool ssim);

// The scoring of one fit, over its pairs and workers. It also counts the
// tunings it has scored and the time since the fit began, which the
// progress lines give.
class Scoring {
  public:
    // `ladder`: the ladder of a ladder fit, else null.
    Scoring(const std::vector<Pair> &pairs, const LadderFit *ladder, Workers &workers, bool ssim, double guard,
            std::chrono::steady_clock::time_point began);

    // Scores of a batch of candidates (one tuning per point), per pair. In a
    // ladder fit each pair is denoised with the tuning the ladder gives for
    // its estimate, as --tuning auto does; a pair it leaves off scores as
    // its noisy frame.
    std::vector<std::vector<double>> scoreAll(const std::vector<std::vector<Tuning>> &candidates);

    // What the search maximises: the mean score, less the guard's penalty.
    double objective(const std::vector<double> &scores) const;
    // How many frames of `scores` fall short of noisy + guard.
    int shortCount(const std::vector<double> &scores) const;
    // The progress note of a guarded fit: the frames within the guard.
    std::string guardNote(const std::vector<double> &scores) const;

    bool ssim() const { return ssim_; }
    const char *unit() const { return unit_; }  // "SSIM" or "dB"
    double guard() const { return guard_; }
    const std::vector<double> &noisyScores() const { return noisyScores_; }  // per pair
    // The frames the guard counts: every frame the fit denoises (a frame a
    // ladder leaves off scores as its input, whatever the tunings).
    const std::vector<bool> &denoised() const { return denoised_; }
    size_t tried() const { return tried_; }  // candidates scored
    double elapsed() const;                  // seconds since the fit began

  private:
    const bool ssim_;
    const char *const unit_;
    const double guard_;
    const std::vector<double> noisyScores_;
    const std::vector<Pair> &pairs_;
    const LadderFit *ladder_;
    Workers &workers_;
    std::chrono::steady_clock::time_point began_;
    std::vector<bool> denoised_;
    size_t tried_ = 0;
};

}  // namespace cnrtool
