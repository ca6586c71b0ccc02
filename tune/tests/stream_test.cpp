// SPDX-License-Identifier: BSD-2-Clause
// The noise level of a stream: held on steady noise with jitter, following
// scene changes and drifts, and safe on estimates that are not numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cnr_tune.h"

namespace {

// An estimate that wanders as a frame-by-frame estimate of steady noise does:
// the true level times a uniform factor in [1 - jitter, 1 + jitter].
struct Jitter {
    explicit Jitter(unsigned seed, double amount = 0.10) : rng(seed), factor(1 - amount, 1 + amount) {}
    float operator()(double level) { return static_cast<float>(level * factor(rng)); }
    std::mt19937 rng;
    std::uniform_real_distribution<double> factor;
};

CnrTuneStream freshStream()
{
    CnrTuneStream s;
    EXPECT_EQ(cnr_tune_stream_reset(&s, nullptr), 0);
    return s;
}

// The levels the stream returns for `estimates`, one per frame.
std::vector<float> levels(CnrTuneStream &s, const std::vector<float> &estimates)
{
    std::vector<float> out;
    for (float e : estimates) {
        out.push_back(cnr_tune_stream_update(&s, e));
        EXPECT_EQ(out.back(), s.level);
        EXPECT_TRUE(std::isfinite(out.back()) && out.back() >= 0) << out.back();
    }
    return out;
}

double ratio(double a, double b)
{
    return a > b ? a / b : b / a;
}

TEST(StreamTest, SteadyNoiseWithJitterKeepsExactlyOneLevel)
{
    CnrTuneStreamSettings defaults;
    cnr_tune_stream_defaults(&defaults);
    const size_t settled = 1 + static_cast<size_t>(defaults.settle_frames);
    const double noise[] = {0.6, 1.5, 3, 6, 12, 25};
    for (double n : noise) {
        for (unsigned seed : {1u, 2u, 3u}) {
            Jitter jitter(seed * 977 + static_cast<unsigned>(n * 10));
            std::vector<float> e;
            for (int i = 0; i < 100; ++i) {
                e.push_back(jitter(n));
            }
            CnrTuneStream s = freshStream();
            e.insert(e.begin(), e.begin(), e.begin() + settled);
            const std::vector<float> l = levels(s, e);
            // After the first frames, on which it settles, exactly one level
            // for 100 frames.
            for (size_t i = settled + 1; i < l.size(); ++i) {
                ASSERT_EQ(l[i], l[settled]) << "noise " << n << " seed " << seed << " frame " << i + 1;
            }
            EXPECT_LT(ratio(l[settled], n), 1.06) << "noise " << n;
            EXPECT_LT(ratio(s.smoothed, n), 1.05) << "noise " << n;
        }
    }
    // The jitter at its extremes: the first frame high and every later one
    // low, and alternating.
    const std::vector<std::vector<float>> extremes = {
        [] {
            std::vector<float> e(100, 0.9f * 5);
            e[0] = 1.1f * 5;
            return e;
        }(),
        [] {
            std::vector<float> e;
            for (int i = 0; i < 100; ++i) {
                e.push_back(i % 2 ? 0.9f * 5 : 1.1f * 5);
            }
            return e;
        }(),
    };
    for (const std::vector<float> &e : extremes) {
        CnrTuneStream s = freshStream();
        const std::vector<float> l = levels(s, e);
        EXPECT_EQ(l.front(), e.front());
        EXPECT_EQ(s.event, CNR_TUNE_STREAM_HELD);
        for (size_t i = settled; i < l.size(); ++i) {
            ASSERT_EQ(l[i], l[settled - 1]) << "frame " << i + 1;
        }
    }
}

// Steps of the noise with jitter: the level is within 20% of the new noise
// from the second frame of the change on, and once it has settled it holds.
// A single odd frame moves nothing.
TEST(StreamTest, StepChangesAreFollowedWithinThreeFrames)
{
    const struct {
        double before, after;
        int changeFrames;  // frames of `after`; the rest are `before` again
    } cases[] = {
        {3, 12, 40}, {12, 3, 40}, {3, 6, 40}, {20, 6, 40}, {6, 2, 40}, {2, 1, 40}, {4, 16, 1}, {8, 2, 1},
    };
    for (const auto &k : cases) {
        for (unsigned seed : {5u, 6u, 7u}) {
            Jitter jitter(seed);
            std::vector<float> e;
            for (int i = 0; i < 30; ++i) {
                e.push_back(jitter(k.before));
            }
            for (int i = 0; i < k.changeFrames; ++i) {
                e.push_back(jitter(k.after));
            }
            for (int i = 0; i < 20; ++i) {
                e.push_back(jitter(k.before));
            }
            CnrTuneStream s = freshStream();
            const std::vector<float> l = levels(s, e);
            const std::string what = std::to_string(k.before) + " -> " + std::to_string(k.after) + " seed " +
                                     std::to_string(seed);
            if (k.changeFrames == 1) {
                for (size_t i = 10; i < l.size(); ++i) {
                    EXPECT_EQ(l[i], l[10]) << what;
                }
                continue;
            }
            // The second frame of the change restarts the average; the level then
            // follows it for settle_frames frames.
            const size_t change = 30, settled = change + 2 + static_cast<size_t>(s.settings.settle_frames);
            for (size_t i = change + 1; i < change + k.changeFrames; ++i) {
                EXPECT_LT(ratio(l[i], k.after), 1.2) << what << ", frame " << i - change + 1 << " of the change";
            }
            for (size_t i = settled; i < change + k.changeFrames; ++i) {
                EXPECT_EQ(l[i], l[settled]) << what << ", frame " << i - change + 1 << " of the change";
            }
            // And back.
            EXPECT_LT(ratio(l.back(), k.before), 1.2) << what;
        }
    }
}

// After a scene change the level settles on the mean of the first frames of
// the new scene, not on the two that restarted the average: over many
// streams, its mean error is well below that of a two-frame mean (3.3% for
// uniform jitter of +-10%).
TEST(StreamTest, SettlesOnTheMeanOfTheNewScene)
{
    for (const auto &step : {std::pair<double, double>{3, 12}, std::pair<double, double>{12, 3}}) {
        double error = 0;
        const int streams = 200;
        for (int seed = 0; seed < streams; ++seed) {
            Jitter jitter(static_cast<unsigned>(seed) + 100);
            CnrTuneStream s = freshStream();
            for (int i = 0; i < 30; ++i) {
                cnr_tune_stream_update(&s, jitter(step.first));
            }
            float l = 0;
            for (int i = 0; i < 20; ++i) {
                l = cnr_tune_stream_update(&s, jitter(step.second));
            }
            error += std::fabs(std::log(l / step.second));
        }
        EXPECT_LT(error / streams, 0.025) << step.first << " -> " << step.second;
    }
}

TEST(StreamTest, SlowDriftIsFollowed)
{
    for (const auto &drift : {std::pair<double, double>{2, 16}, std::pair<double, double>{20, 2.5}}) {
        Jitter jitter(11);
        CnrTuneStream s = freshStream();
        const int frames = 200;
        double worst = 1;
        int changes = 0;
        float previous = 0;
        for (int i = 0; i < frames + 40; ++i) {
            const double t = std::min(i, frames) / static_cast<double>(frames);
            const double noise = drift.first * std::pow(drift.second / drift.first, t);
            const float l = cnr_tune_stream_update(&s, jitter(noise));
            if (i > 0) {
                worst = std::max(worst, ratio(l, noise));
                changes += l != previous;
            }
            previous = l;
        }
        // The dead band (25%), the average's lag (about 3% at 1% a frame) and
        // the jitter.
        EXPECT_LT(worst, 1.4) << drift.first << " -> " << drift.second;
        EXPECT_GT(changes, 5) << drift.first << " -> " << drift.second;
        EXPECT_LT(ratio(previous, drift.second), 1.25) << drift.first << " -> " << drift.second;
    }
}

// A ladder with an off point: estimates jittering around the off point each
// alone would switch the denoiser on and off; through the stream the decision
// and the tuning stay the same once the level has settled.
TEST(StreamTest, OffOrOnDoesNotToggleOnJitterAroundAnOffPoint)
{
    std::ostringstream text;
    text << "{\"points\": [{\"noise\": 2, \"tuning\": \"off\"}, {\"noise\": 4, \"tuning\": {\"thr0\": [8,8,8,8], "
            "\"thr1\": [8,8,8,8]";
    for (const char *field : {"spatial0", "spatial1", "range0", "range1"}) {
        const bool spatial = field[0] == 's';
        text << ", \"" << field << "\": [";
        for (int k = 0; k < 3; ++k) {
            text << (k ? ",[" : "[");
            for (int i = 0; i < (spatial ? 25 : 64); ++i) {
                text << (i ? "," : "") << (spatial ? (i == 12 ? 255 : 100) : std::max(0, 255 - 8 * i));
            }
            text << "]";
        }
        text << "]";
    }
    text << "}}]}";
    CnrLadder ladder;
    char error[256];
    const std::string doc = text.str();
    ASSERT_EQ(cnr_ladder_parse(doc.c_str(), doc.size(), &ladder, error, sizeof error), 0) << error;

    for (unsigned seed : {21u, 22u, 23u}) {
        Jitter jitter(seed);
        CnrTuneStream s = freshStream();
        int rawOff = 0, rawOn = 0, firstRc = -2;
        CnrTuneTables firstTables{}, tables;
        uint8_t firstThr[4] = {};
        // From the frame the level has settled on, for 100 frames.
        const int settled = 1 + s.settings.settle_frames;
        for (int i = -settled; i < 100; ++i) {
            const float e = jitter(2.0);
            CnrTuning tuning{};
            CnrTuneTables scratch;
            const int raw = cnr_ladder_tuning(&ladder, e, &tuning, &scratch, nullptr);
            (raw == CNR_LADDER_OFF ? rawOff : rawOn) += 1;
            const int rc = cnr_ladder_tuning(&ladder, cnr_tune_stream_update(&s, e), &tuning, &tables, nullptr);
            ASSERT_GE(rc, 0);
            if (i < 0) {
                continue;
            }
            if (i == 0) {
                firstRc = rc;
                firstTables = tables;
                if (rc == CNR_LADDER_TUNED) {
                    std::copy(tuning.thr0, tuning.thr0 + 4, firstThr);
                }
                continue;
            }
            ASSERT_EQ(rc, firstRc) << "seed " << seed << " frame " << i + 1;
            if (rc == CNR_LADDER_TUNED) {
                EXPECT_TRUE(std::equal(tuning.thr0, tuning.thr0 + 4, firstThr)) << "frame " << i + 1;
                EXPECT_EQ(std::memcmp(&tables, &firstTables, sizeof tables), 0) << "frame " << i + 1;
            }
        }
        EXPECT_GT(rawOff, 10) << "seed " << seed;
        EXPECT_GT(rawOn, 10) << "seed " << seed;
    }
}

// The whole choice of a ladder set holds with the level: the busy factors and
// the coarseness, each jittering frame by frame, give one choice once the
// level has settled; a scene that gets busier (the same noise) and a scene
// change still move it.
TEST(StreamTest, ChoiceHoldsWithTheLevel)
{
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> jitter(-1, 1);
    const auto frame = [&](double noise, double detail, double coarseness, CnrNoiseEstimate &e, CnrNoiseProfile &p) {
        e = CnrNoiseEstimate{};
        p = CnrNoiseProfile{};
        e.overall = static_cast<float>(noise * (1 + 0.1 * jitter(rng)));
        p.luma_detail = static_cast<float>(detail * (1 + 0.1 * jitter(rng)));
        const double c = std::clamp(coarseness + 0.15 * jitter(rng), 0.0, 1.0);
        for (int k = 0; k < 2; ++k) {
            p.model[k] = e.overall;
            p.binned[k] = static_cast<float>(e.overall * std::sqrt(1 - c / 3));
        }
    };
    CnrTuneStream s = freshStream();
    const int settled = 1 + s.settings.settle_frames;
    CnrNoiseEstimate e;
    CnrNoiseProfile p;
    CnrTuneStreamChoice held{}, c;
    double fineLow = 1, fineHigh = 0;
    // Noise 5, luma detail 1.8x its variance (a busy scene), coarseness 0.5.
    for (int i = 0; i < settled + 100; ++i) {
        frame(5, 45, 0.5, e, p);
        ASSERT_EQ(cnr_tune_stream_choose(&s, &e, &p, &c), 0);
        EXPECT_EQ(c.changed, i < settled ? 1 : 0) << "frame " << i + 1;
        if (i + 1 == settled) {
            held = c;
        } else if (i >= settled) {
            ASSERT_EQ(c.fine_noise, held.fine_noise) << "frame " << i + 1;
            ASSERT_EQ(c.coarse_noise, held.coarse_noise) << "frame " << i + 1;
            ASSERT_EQ(c.coarseness, held.coarseness) << "frame " << i + 1;
            ASSERT_EQ(c.coarse_noise, s.level);
        }
        const double fine = cnr_tune_busy_factor(s.level, CNR_TUNE_BUSY_FINE, &p);
        fineLow = std::min(fineLow, fine);
        fineHigh = std::max(fineHigh, fine);
    }
    EXPECT_GT(fineHigh / fineLow, 1.15) << "the frames' own busy factors jitter";
    // Within the dead band of what the frames give.
    EXPECT_NEAR(held.fine_noise / s.level, 1.5 / 1.8, 0.15 * 1.5 / 1.8);
    EXPECT_NEAR(held.coarseness, 0.5, 0.1);
    // Busier, the same noise: the fine factor drops, and the choice follows.
    CnrNoiseProfile busier{};
    busier.luma_detail = 90;
    int moved = -1;
    for (int i = 0; i < 10; ++i) {
        frame(5, 90, 0.5, e, p);
        cnr_tune_stream_choose(&s, &e, &p, &c);
        if (moved < 0 && c.changed) {
            moved = i;
        }
    }
    EXPECT_GE(moved, 0);
    EXPECT_LE(moved, 3);
    EXPECT_LT(c.fine_noise, 0.9 * held.fine_noise);
    for (int i = 0; i < 30; ++i) {
        frame(5, 90, 0.5, e, p);
        cnr_tune_stream_choose(&s, &e, &p, &c);
    }
    EXPECT_EQ(c.changed, 0);
    const double busierFactor = cnr_tune_busy_factor(s.level, CNR_TUNE_BUSY_FINE, &busier);
    EXPECT_NEAR(c.fine_noise / s.level, busierFactor, 0.2 * busierFactor);
    // A scene change: noise 15, not busy, fine-grained.
    frame(15, 45, 0, e, p);
    cnr_tune_stream_choose(&s, &e, &p, &c);
    frame(15, 45, 0, e, p);
    cnr_tune_stream_choose(&s, &e, &p, &c);
    EXPECT_EQ(s.event, CNR_TUNE_STREAM_RESTARTED);
    EXPECT_EQ(c.changed, 1);
    EXPECT_EQ(c.fine_noise, s.level);
    EXPECT_LT(c.coarseness, 0.15);
    // Left out: the choice before.
    e.overall = std::numeric_limits<float>::quiet_NaN();
    CnrTuneStreamChoice skipped;
    cnr_tune_stream_choose(&s, &e, &p, &skipped);
    EXPECT_EQ(skipped.changed, 0);
    EXPECT_EQ(skipped.fine_noise, c.fine_noise);
    EXPECT_EQ(cnr_tune_stream_choose(&s, nullptr, &p, &c), -1);
    EXPECT_EQ(cnr_tune_stream_choose(&s, &e, &p, nullptr), -1);
    EXPECT_EQ(cnr_tune_stream_choose(nullptr, &e, &p, &c), -1);
}

// Estimates that are not numbers >= 0 are left out: the level before them
// (0 before the first frame), a jump's run not broken; zero counts as the
// floor.
TEST(StreamTest, EstimatesThatAreNotNumbersAreLeftOut)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float bad[] = {nan, -nan, inf, -inf, -1.0f, -0.0001f};
    CnrTuneStream s = freshStream();
    for (float b : bad) {
        EXPECT_EQ(cnr_tune_stream_update(&s, b), 0.0f);
        EXPECT_EQ(s.event, CNR_TUNE_STREAM_SKIPPED);
        EXPECT_EQ(s.frames, 0);
    }
    EXPECT_EQ(cnr_tune_stream_update(&s, 0.0f), s.settings.floor);
    EXPECT_EQ(s.event, CNR_TUNE_STREAM_FIRST);

    s = freshStream();
    Jitter jitter(31);
    for (int i = 0; i < 20; ++i) {
        cnr_tune_stream_update(&s, jitter(3));
    }
    const float held = s.level;
    for (float b : bad) {
        const CnrTuneStream before = s;
        EXPECT_EQ(cnr_tune_stream_update(&s, b), held);
        EXPECT_EQ(s.event, CNR_TUNE_STREAM_SKIPPED);
        EXPECT_EQ(s.frames, before.frames);
        EXPECT_EQ(s.log_average, before.log_average);
        EXPECT_EQ(s.run, before.run);
    }
    EXPECT_EQ(cnr_tune_stream_update(&s, 12), held);
    EXPECT_EQ(cnr_tune_stream_update(&s, nan), held);
    EXPECT_NEAR(cnr_tune_stream_update(&s, 12), 12, 1e-4);
    EXPECT_EQ(s.event, CNR_TUNE_STREAM_RESTARTED);
    EXPECT_EQ(cnr_tune_stream_update(nullptr, 3), -1.0f);
}

TEST(StreamTest, SettingsOutOfRangeAreRefused)
{
    CnrTuneStreamSettings good;
    cnr_tune_stream_defaults(&good);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char *what;
        void (*spoil)(CnrTuneStreamSettings &, float);
    } cases[] = {
        {"weight 0", [](CnrTuneStreamSettings &p, float) { p.weight = 0; }},
        {"weight 1.5", [](CnrTuneStreamSettings &p, float) { p.weight = 1.5f; }},
        {"weight NaN", [](CnrTuneStreamSettings &p, float n) { p.weight = n; }},
        {"hold -0.1", [](CnrTuneStreamSettings &p, float) { p.hold = -0.1f; }},
        {"hold NaN", [](CnrTuneStreamSettings &p, float n) { p.hold = n; }},
        {"jump 1", [](CnrTuneStreamSettings &p, float) { p.jump = 1; }},
        {"jump NaN", [](CnrTuneStreamSettings &p, float n) { p.jump = n; }},
        {"jump_frames 0", [](CnrTuneStreamSettings &p, float) { p.jump_frames = 0; }},
        {"settle_frames -1", [](CnrTuneStreamSettings &p, float) { p.settle_frames = -1; }},
        {"floor 0", [](CnrTuneStreamSettings &p, float) { p.floor = 0; }},
        {"floor inf", [](CnrTuneStreamSettings &p, float) { p.floor = std::numeric_limits<float>::infinity(); }},
    };
    CnrTuneStream s = freshStream();
    cnr_tune_stream_update(&s, 5);
    for (const auto &k : cases) {
        CnrTuneStreamSettings p = good;
        k.spoil(p, nan);
        EXPECT_EQ(cnr_tune_stream_reset(&s, &p), -1) << k.what;
        EXPECT_EQ(s.level, 5.0f) << k.what << ": the stream was changed";
    }
    EXPECT_EQ(cnr_tune_stream_reset(nullptr, &good), -1);
    // An infinite jump factor never restarts: a step is followed by the
    // average alone, slower than the two frames of a restart.
    CnrTuneStreamSettings never = good;
    never.jump = std::numeric_limits<float>::infinity();
    ASSERT_EQ(cnr_tune_stream_reset(&s, &never), 0);
    for (int i = 0; i < 20; ++i) {
        cnr_tune_stream_update(&s, 3);
    }
    cnr_tune_stream_update(&s, 12);
    cnr_tune_stream_update(&s, 12);
    EXPECT_NE(s.event, CNR_TUNE_STREAM_RESTARTED);
    EXPECT_LT(s.level, 10.0f);
}

}  // namespace
