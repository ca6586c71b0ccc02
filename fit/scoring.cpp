// SPDX-License-Identifier: BSD-2-Clause
// Scoring candidate tunings through the workers, and the guarded objective.
#include "scoring.h"

#include <cstdio>
#include <optional>

namespace cnrtool {

namespace {

// One score per pair, in pair order. The constructor computes it once; later both the guard and
// the frames a ladder leaves off read from it.
std::vector<double> noisyScoresOf(const std::vector<Pair> &pairs, bool ssim)
{
    std::vector<double> noisyScores;
    for (const Pair &p : pairs) {
        noisyScores.push_back(score(*p.clean, p.noisy, ssim));
    }
    return noisyScores;
}

}  // namespace

// With scores 30 and 32, noisy 31 and 30, a guard of 0.5 and both frames counted, only the first
// falls short, by 1.5: the mean 31 less 1.5 gives 29.5, and shortOf receives 1. Empty scores count
// as a mean of 0.
double guardedScore(const std::vector<double> &scores, const std::vector<double> &noisy,
                    const std::vector<bool> &counted, double guard, int *shortOf)
{
    double sum = 0, shortfall = 0;
    int n = 0;
    for (size_t i = 0; i < scores.size(); ++i) {
        sum += scores[i];
        if (guard > 0 && counted[i] && scores[i] < noisy[i] + guard) {
            shortfall += noisy[i] + guard - scores[i];
            ++n;
        }
    }
    if (shortOf) {
        *shortOf = n;
    }
    return (scores.empty() ? 0 : sum / static_cast<double>(scores.size())) - kGuardWeight * shortfall;
}

double mean(const std::vector<double> &v)
{
    double s = 0;
    for (double x : v) {
        s += x;
    }
    return s / static_cast<double>(v.size());
}

std::string formatScore(double v, bool ssim)
{
    char text[32];
    snprintf(text, sizeof text, ssim ? "%.5f" : "%.3f", v);
    return text;
}

Scoring::Scoring(const std::vector<Pair> &pairs, const LadderFit *ladder, Workers &workers, bool ssim, double guard,
                 std::chrono::steady_clock::time_point began)
    : ssim_(ssim), unit_(ssim ? "SSIM" : "dB"), guard_(guard), noisyScores_(noisyScoresOf(pairs, ssim)),
      pairs_(pairs), ladder_(ladder), workers_(workers), began_(began), denoised_(pairs.size(), true)
{
}

// Works in two passes: the first turns candidate and pair combinations into requests, the second
// files the replies back. Call it before objective() in a ladder fit, as it is what clears the
// denoised_ flags the guard reads.
std::vector<std::vector<double>> Scoring::scoreAll(const std::vector<std::vector<Tuning>> &candidates)
{
    std::vector<Request> requests;
    std::vector<size_t> slots;  // candidate * pairs + pair of each request
    std::vector<std::vector<double>> scores(candidates.size(), std::vector<double>(pairs_.size()));
    for (size_t k = 0; k < candidates.size(); ++k) {
        std::optional<CnrLadder> trial;
        if (ladder_) {
            // A fresh copy for each candidate: points that are not tuned keep the ladder's own
            // tuning, and nothing of the previous candidate stays behind.
            trial = ladder_->ladder;
            for (size_t j = 0; j < ladder_->tuned.size(); ++j) {
                setPointTuning(trial->points[ladder_->tuned[j]], candidates[k][j]);
            }
        }
        for (size_t i = 0; i < pairs_.size(); ++i) {
            if (!trial) {
                requests.push_back(requestFor(static_cast<uint32_t>(i), candidates[k][0].record()));
                slots.push_back(k * pairs_.size() + i);
                continue;
            }
            CnrTuning t;
            CnrTuneTables tables;
            const int rc = cnr_ladder_tuning(&*trial, pairs_[i].estimate, &t, &tables, nullptr);
            if (rc == CNR_LADDER_OFF) {
                // No request goes out for this pair, so its score is filled in here. Its flag is
                // never set again, which keeps the frame out of the guard for the rest of the fit.
                scores[k][i] = noisyScores_[i];
                denoised_[i] = false;
            } else if (rc == CNR_LADDER_TUNED) {
                requests.push_back(requestFor(static_cast<uint32_t>(i), t));
                slots.push_back(k * pairs_.size() + i);
            } else {
                processingError("pair " + pairs_[i].name + ": the ladder gives no tuning");
            }
        }
    }
    const std::vector<Reply> replies = workers_.run(requests);
    for (size_t r = 0; r < requests.size(); ++r) {
        // Undoes the packing of the slot: with 3 pairs, slot 7 is candidate 2, pair 1. Requests
        // cannot be matched by position alone, because pairs left off have none.
        const size_t k = slots[r] / pairs_.size(), i = slots[r] % pairs_.size();
        if (replies[r].status != 0) {
            processingError("pair " + pairs_[i].name + ": the denoiser failed");
        }
        scores[k][i] = replies[r].score;
    }
    // Counts candidates, not frames, so a batch of 5 tunings over 10 pairs adds 5.
    tried_ += candidates.size();
    return scores;
}

double Scoring::objective(const std::vector<double> &scores) const
{
    return guardedScore(scores, noisyScores_, denoised_, guard_);
}

int Scoring::shortCount(const std::vector<double> &scores) const
{
    int n = 0;
    guardedScore(scores, noisyScores_, denoised_, guard_, &n);
    return n;
}

std::string Scoring::guardNote(const std::vector<double> &scores) const
{
    if (guard_ <= 0) {
        return std::string();
    }
    char text[96];
    snprintf(text, sizeof text, ", %d frame%s short of noisy + %s %s", shortCount(scores),
             shortCount(scores) == 1 ? "" : "s", formatScore(guard_, ssim_).c_str(), unit_);
    return std::string(text);
}

double Scoring::elapsed() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
}

}  // namespace cnrtool
