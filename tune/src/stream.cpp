// SPDX-License-Identifier: BSD-2-Clause
// The noise level of a stream of frames: a log-domain average of the frames'
// estimates, a dead band that holds the level, and restarts at scene changes;
// and the whole choice of a ladder set held with it (include/cnr_tune.h,
// Streams).
#include <float.h>
#include <math.h>

#include "cnr_tune.h"

namespace {

// Frames counted since a (re)start stop growing here; the average weight is
// long since `weight` by then.
constexpr int kMaxFrames = 1 << 20;

// A NaN in a float setting fails its comparison, so the settings are refused. Only jump may be
// infinite, which turns restarts off; being above 1 keeps its log positive. A floor above 0 keeps
// the log of a counted estimate finite.
bool validSettings(const CnrTuneStreamSettings &s)
{
    return s.weight > 0 && s.weight <= 1 && s.hold >= 0 && isfinite(s.hold) && s.jump > 1 && s.jump_frames >= 1 &&
           s.jump_frames <= kMaxFrames && s.settle_frames >= 0 && s.settle_frames <= kMaxFrames && s.floor > 0 &&
           isfinite(s.floor);
}

// exp() of an average of logs of finite estimates: finite, but for rounding
// at the very top of the float range.
float finiteExp(float v)
{
    const float e = expf(v);
    return e < FLT_MAX ? e : FLT_MAX;
}

// The same average keeps the very same level.
void setLevel(CnrTuneStream &s, float logLevel)
{
    // The first frame stores its estimate itself as the level, and exp(log(x)) can differ from x
    // in the last bits. Without this test a constant stream could seem to change its level.
    if (logLevel != s.log_level) {
        s.log_level = logLevel;
        s.level = finiteExp(logLevel);
    }
}

}  // namespace

extern "C" void cnr_tune_stream_defaults(CnrTuneStreamSettings *settings)
{
    if (settings == nullptr) {
        return;
    }
    settings->weight = 0.25f;
    settings->hold = 0.25f;
    settings->jump = 1.4f;
    settings->jump_frames = 2;
    settings->settle_frames = 4;
    settings->floor = 0.25f;
}

extern "C" int cnr_tune_stream_reset(CnrTuneStream *stream, const CnrTuneStreamSettings *settings)
{
    // The settings are copied before the stream is written, so they may be the stream's own;
    // refused settings leave the stream as it was.
    CnrTuneStreamSettings chosen;
    if (settings == nullptr) {
        cnr_tune_stream_defaults(&chosen);
    } else {
        chosen = *settings;
    }
    if (stream == nullptr || !validSettings(chosen)) {
        return -1;
    }
    stream->settings = chosen;
    stream->smoothed = 0;
    stream->level = 0;
    stream->event = CNR_TUNE_STREAM_NONE;
    // Zero frames marks a stream without a level: the next usable estimate becomes its level
    // directly.
    stream->frames = 0;
    stream->run = 0;
    stream->settling = 0;
    stream->log_average = 0;
    stream->log_level = 0;
    stream->run_log_sum = 0;
    stream->fine_factor_average = 0;
    stream->coarse_factor_average = 0;
    stream->coarseness_average = 0;
    stream->choice_frames = 0;
    stream->choice_settling = 0;
    stream->fine_factor = 0;
    stream->coarse_factor = 0;
    stream->coarseness = 0;
    return 0;
}

// Returns the level to use, or -1 for no stream. An estimate first updates the running log
// average; the level then either follows that average (settling, moved, restarted) or stays put
// (held).
extern "C" float cnr_tune_stream_update(CnrTuneStream *stream, float estimate)
{
    if (stream == nullptr) {
        return -1;
    }
    CnrTuneStream &s = *stream;
    const CnrTuneStreamSettings &p = s.settings;
    // The negated comparison also catches NaN. A skipped frame touches neither the average nor a
    // run of jumps nor the settling count, and before the first usable frame the level returned is
    // 0.
    if (!(estimate >= 0) || !isfinite(estimate)) {
        s.event = CNR_TUNE_STREAM_SKIPPED;
        return s.level;
    }
    const float counted = estimate > p.floor ? estimate : p.floor;
    const float x = logf(counted);
    if (s.frames == 0) {
        s.frames = 1;
        s.log_average = x;
        s.log_level = x;
        s.smoothed = counted;
        s.level = counted;
        s.run = 0;
        s.settling = p.settle_frames;
        s.event = CNR_TUNE_STREAM_FIRST;
        return s.level;
    }
    const float logJump = logf(p.jump);  // +inf for an infinite jump: never beyond
    float distance = x - s.log_average;
    // In logs the limit is a ratio, the same up and down: with jump 1.4 and an average of 2.0,
    // estimates above 2.8 or below about 1.43 are beyond it.
    if (fabsf(distance) > logJump) {
        const int direction = distance > 0 ? 1 : -1;
        // The sign of run is the side of the jump and its size the frames in a row. The product is
        // positive only on the same side, so a change of side starts a new run at one frame.
        if (s.run * direction > 0) {
            s.run += direction;
            s.run_log_sum += x;
        } else {
            s.run = direction;
            s.run_log_sum = x;
        }
        const int length = s.run > 0 ? s.run : -s.run;
        if (length >= p.jump_frames) {
            // The average restarts as the mean of the run alone, and frames takes the run's length
            // so that later frames are weighted to match: after a run of 2 the next frame gets
            // 1/3.
            s.frames = length;
            s.log_average = s.run_log_sum / static_cast<float>(length);
            s.smoothed = finiteExp(s.log_average);
            setLevel(s, s.log_average);
            s.run = 0;
            s.settling = p.settle_frames;
            s.event = CNR_TUNE_STREAM_RESTARTED;
            return s.level;
        }
        // A jump too short to restart counts only as far as the limit. With jump 1.4 and weight
        // 0.25, a single frame of 8.0 moves an average of 2.0 to about 2.18.
        distance = static_cast<float>(direction) * logJump;
    } else {
        s.run = 0;
    }
    if (s.frames < kMaxFrames) {
        ++s.frames;
    }
    const float firstFrames = 1.0f / static_cast<float>(s.frames);
    // While 1/frames is the larger weight this is the plain mean of the frames so far. With weight
    // 0.25 the second to fourth frames get 1/2, 1/3 and 1/4, and later ones stay at 0.25.
    s.log_average += (p.weight > firstFrames ? p.weight : firstFrames) * distance;
    s.smoothed = finiteExp(s.log_average);
    // Settling comes before the dead band, so the level follows the average for settle_frames
    // frames after a first frame, restart or move. Afterwards, with hold 0.25, a level of 2.0
    // holds while the average stays between 1.6 and 2.5.
    if (s.settling > 0) {
        --s.settling;
        setLevel(s, s.log_average);
        s.event = CNR_TUNE_STREAM_SETTLING;
    } else if (fabsf(s.log_average - s.log_level) > log1pf(p.hold)) {
        setLevel(s, s.log_average);
        s.settling = p.settle_frames;
        s.event = CNR_TUNE_STREAM_MOVED;
    } else {
        s.event = CNR_TUNE_STREAM_HELD;
    }
    return s.level;
}

namespace {

bool strays(float value, float held)
{
    return fabsf(value - held) > CNR_TUNE_STREAM_FACTOR_HOLD * held;
}

}  // namespace

extern "C" int cnr_tune_stream_choose(CnrTuneStream *stream, const CnrNoiseEstimate *estimate,
                                      const CnrNoiseProfile *profile, CnrTuneStreamChoice *choice)
{
    if (stream == nullptr || estimate == nullptr || choice == nullptr) {
        return -1;
    }
    CnrTuneStream &s = *stream;
    // Taken before the update, which overwrites the level; the changed flag below needs both.
    const float previousLevel = s.level;
    const float level = cnr_tune_stream_update(stream, estimate->overall);
    const int event = s.event;
    float fine = s.fine_factor, coarse = s.coarse_factor, coarseness = s.coarseness;
    bool held = false;
    if (event != CNR_TUNE_STREAM_SKIPPED) {
        if (event == CNR_TUNE_STREAM_FIRST || event == CNR_TUNE_STREAM_RESTARTED) {
            // The count becomes 1 just below, so this frame gets weight 1 and its values replace
            // the old averages entirely.
            s.choice_frames = 0;
        }
        if (s.choice_frames < kMaxFrames) {
            ++s.choice_frames;
        }
        const float firstFrames = 1.0f / static_cast<float>(s.choice_frames);
        const float weight = s.settings.weight > firstFrames ? s.settings.weight : firstFrames;
        s.fine_factor_average += weight * (cnr_tune_busy_factor(level, CNR_TUNE_BUSY_FINE, profile) - s.fine_factor_average);
        s.coarse_factor_average +=
            weight * (cnr_tune_busy_factor(level, CNR_TUNE_BUSY_COARSE, profile) - s.coarse_factor_average);
        s.coarseness_average += weight * (cnr_tune_coarseness(profile) - s.coarseness_average);
        // While the level itself moves, the factors and the coarseness follow their averages too.
        // Only under a held level does their own band decide; leaving it follows the averages for
        // this frame and settle_frames more.
        if (event != CNR_TUNE_STREAM_HELD) {
            s.choice_settling = 0;
        } else if (s.choice_settling > 0) {
            --s.choice_settling;
        } else if (fabsf(s.coarseness_average - coarseness) > CNR_TUNE_STREAM_COARSENESS_HOLD ||
                   strays(s.fine_factor_average, fine) || strays(s.coarse_factor_average, coarse)) {
            s.choice_settling = s.settings.settle_frames;
        } else {
            held = true;
        }
        if (!held) {
            fine = s.fine_factor_average;
            coarse = s.coarse_factor_average;
            coarseness = s.coarseness_average;
        }
    }
    // Must come before the three assignments below, as it compares with the previous choice. A
    // skipped frame changes nothing here, so it reports no change.
    choice->changed = event == CNR_TUNE_STREAM_FIRST || level != previousLevel || fine != s.fine_factor ||
                      coarse != s.coarse_factor || coarseness != s.coarseness;
    s.fine_factor = fine;
    s.coarse_factor = coarse;
    s.coarseness = coarseness;
    choice->fine_noise = level * fine;
    choice->coarse_noise = level * coarse;
    choice->coarseness = coarseness;
    return 0;
}
