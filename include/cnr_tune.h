// SPDX-License-Identifier: BSD-2-Clause
/*
 * libcnrtune: choose a libcnr tuning per frame from the frame's own noise.
 *
 * Three steps, all without a clean reference:
 *   1. cnr_tune_estimate() measures the chroma noise of a frame's chroma plane;
 *   2. cnr_ladder_load() (or cnr_ladder_parse()) reads a tuning ladder, a list
 *      of noise levels each with a tuning or "off";
 *   3. cnr_ladder_tuning() fills a CnrTuning for the estimated noise level,
 *      interpolating between the two nearest points of the ladder.
 * On a stream of frames, cnr_tune_stream_update() smooths the estimates over
 * frames and holds the level between them, so that the tuning does not flicker.
 * Plain structures and free functions; nothing is allocated behind the
 * caller's back except inside a call (freed before it returns), and nothing
 * is kept between calls but what the caller's CnrTuneStream holds.
 * Thread-safe: every call works only on what it is given.
 */
#ifndef CNR_TUNE_H
#define CNR_TUNE_H

#include <stddef.h>
#include <stdint.h>

#include "cnr.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CNR_TUNE_BUILDING_LIBRARY)
#define CNR_TUNE_API __attribute__((visibility("default")))
#else
#define CNR_TUNE_API
#endif

/* ---- Noise estimate --------------------------------------------------- */

/* Levels of the Haar pyramid the estimate measures, finest first. */
#define CNR_TUNE_LEVELS 4

/*
 * The chroma noise of a frame, as standard deviations in chroma code values.
 * channel[0] is the sample at even bytes of the plane (V in NV21, U in NV12),
 * channel[1] the sample at odd bytes; overall is sqrt((c0^2 + c1^2) / 2).
 */
typedef struct CnrNoiseEstimate {
    float channel[2];
    float overall;
    /* How the estimate was made, for diagnostics: the robust energy of each
     * pyramid level per channel (mean square detail coefficient, in code
     * values squared), the noise model's component stds fitted to them
     * (white, 4x and 8x coarser blotches), the image's own chroma texture
     * fitted beside them and left out of the noise (as the rms detail it
     * leaves in the finest level), and the number of blocks used. */
    float level_energy[2][CNR_TUNE_LEVELS];
    float component[2][3];
    float texture[2];
    int blocks;
} CnrNoiseEstimate;

/* Smallest frame the estimate accepts: one 32x32 block of chroma pixels. */
#define CNR_TUNE_MIN_WIDTH 64
#define CNR_TUNE_MIN_HEIGHT 64

/*
 * Estimates the chroma noise of the chroma plane of a frame of w x h pixels
 * (w bytes per row, h / 2 rows, the two channels alternating byte by byte),
 * from the plane alone. Only reads the plane. 0, or -1 when an argument is
 * null, w is not a multiple of 4, h is odd, the frame is smaller than
 * CNR_TUNE_MIN_WIDTH x CNR_TUNE_MIN_HEIGHT (or absurdly large), or memory
 * runs out. Only whole blocks are measured (32x32 chroma pixels by the noise
 * model, 8x8 by the binned measure of cnr_tune_estimate_frame, which this
 * runs without luma, in one bin): the last columns and rows of a frame that
 * is not a multiple of 64 are not all read. A large frame is read in a
 * sample of evenly spaced rows of blocks (about 64 of the model's blocks and
 * 1024 of the binned measure's), so that the estimate costs a tenth of
 * denoising the frame or less; `blocks` counts the model's blocks read.
 */
CNR_TUNE_API int cnr_tune_estimate(const uint8_t *chroma, int w, int h, CnrNoiseEstimate *estimate);

/* Brightness bins of the noise profile: luma 0..31, 32..63, ..., 224..255. */
#define CNR_TUNE_PROFILE_BINS 8

/*
 * A frame's chroma noise against brightness, as a camera's noise profile is
 * stated: for each luma bin, the number of 8x8-pixel chroma blocks whose
 * mean luma falls in it, their mean luma, and the noise std of each channel
 * measured on the flattest of them (-1 where the bin has too few blocks to
 * measure; the frame's estimate then takes the nearest measured bin's).
 * Without luma (or in a frame too small for any bin to hold six blocks)
 * there is one bin: bins is 1.
 * binned[c] is the frame's noise by this measure (the bins' variances
 * weighted by their share of the frame), model[c] that of the noise-shape
 * model of cnr_tune_estimate; the estimate is the larger of the two.
 * luma_detail is the median over the blocks of the luma's variance about
 * each block's plane (at chroma resolution, code values squared): how busy
 * the scene is; -1 without luma.
 */
typedef struct CnrNoiseProfile {
    int bins;
    int blocks[CNR_TUNE_PROFILE_BINS];
    float luma[CNR_TUNE_PROFILE_BINS];
    float channel[2][CNR_TUNE_PROFILE_BINS];
    float binned[2];
    float model[2];
    float luma_detail;
} CnrNoiseProfile;

/*
 * How much weaker a tuning a busy scene calls for at a noise level, as a
 * factor of that level. Fine texture hides faint noise, suffers from
 * denoising, and part of it reads as noise: where the luma's detail
 * (luma_detail) exceeds `ratio` times the noise variance, the factor is
 * `ratio` over that detail-to-noise ratio, down to CNR_TUNE_BUSY_FLOOR; 1
 * without a profile or luma. A camera's fine-grained noise leaves the luma
 * about a third of its variance, so CNR_TUNE_BUSY_FINE (1.5) marks a scene
 * busy for it; coarse noise is kept apart from texture by its blotches, and
 * only a scene far busier than that (CNR_TUNE_BUSY_COARSE) weakens its
 * tuning. cnr_tune_level is the frame's overall estimate times the fine
 * factor: the level a ladder for fine-grained noise chooses by.
 */
#define CNR_TUNE_BUSY_FINE 1.5f
#define CNR_TUNE_BUSY_COARSE 12.0f
#define CNR_TUNE_BUSY_FLOOR 0.25f
CNR_TUNE_API float cnr_tune_busy_factor(float noise, float ratio, const CnrNoiseProfile *profile);
CNR_TUNE_API float cnr_tune_level(const CnrNoiseEstimate *estimate, const CnrNoiseProfile *profile);

/*
 * The estimate of a whole frame: its luma plane (w x h bytes, may be null)
 * and chroma plane as for cnr_tune_estimate. Camera noise depends on
 * brightness, so with luma the frame's noise is measured per brightness bin
 * and weighted by each bin's share of the frame; the flattest parts of a
 * frame are often its brightest or darkest, and would read low alone. Fills
 * *profile when it is not null. Only reads the planes. Fails as
 * cnr_tune_estimate does.
 */
CNR_TUNE_API int cnr_tune_estimate_frame(const uint8_t *luma, const uint8_t *chroma, int w, int h,
                                         CnrNoiseEstimate *estimate, CnrNoiseProfile *profile);

/* ---- Tuning ladder ---------------------------------------------------- */

#define CNR_LADDER_MAX_POINTS 32
#define CNR_LADDER_LABEL_BYTES 32
#define CNR_TUNE_SPATIAL_ENTRIES 25
#define CNR_TUNE_RANGE_ENTRIES 64

/* The tables of one tuning, stored by value: [channel][layer - 2]. */
typedef struct CnrTuneTables {
    uint8_t spatial[2][3][CNR_TUNE_SPATIAL_ENTRIES];
    uint8_t range[2][3][CNR_TUNE_RANGE_ENTRIES];
} CnrTuneTables;

/* One point of a ladder: the overall noise estimate it is for, and its
 * tuning, or off (leave the frame as it is). thr[c] is thr0 / thr1 of
 * CnrTuning, in the same order; a label such as "medium" may be empty. */
typedef struct CnrLadderPoint {
    float noise;
    int off;
    uint8_t thr[2][4];
    CnrTuneTables tables;
    char label[CNR_LADDER_LABEL_BYTES];
} CnrLadderPoint;

/* A ladder: count points, strictly ascending by noise. */
typedef struct CnrLadder {
    int count;
    CnrLadderPoint points[CNR_LADDER_MAX_POINTS];
} CnrLadder;

/*
 * Parses a ladder document (JSON, length bytes of text):
 *   {"points": [{"noise": N, "tuning": "off" | {"thr0", "thr1", "spatial0",
 *     "spatial1", "range0", "range1"}, "level": "label"}, ...], "pairs": [...]}
 * with the tuning object as in a tuning file (thresholds [layer 4..1],
 * tables [layer 2..4], exactly 25 spatial and 64 range entries, integers
 * 0..255, non-zero centre weights). "pairs" and unknown keys are ignored.
 * 0, or -1 with a one-line message in error (error_size bytes, may be 0).
 */
CNR_TUNE_API int cnr_ladder_parse(const char *text, size_t length, CnrLadder *ladder, char *error,
                                  size_t error_size);
/* Reads and parses the ladder file at path; as cnr_ladder_parse. */
CNR_TUNE_API int cnr_ladder_load(const char *path, CnrLadder *ladder, char *error, size_t error_size);

/*
 * Parses a tuning document (JSON, length bytes of text), the object of a
 * tuning file, which mirrors CnrTuning field for field:
 *   {"thr0": [l4, l3, l2, l1], "thr1": [...],
 *    "spatial0": [[25 for layer 2], [.. layer 3], [.. layer 4]], "spatial1": [...],
 *    "range0": [[64 for layer 2], [.. layer 3], [.. layer 4]], "range1": [...]}
 * every value an integer 0..255 (3 or 3.0), every table exactly its length,
 * centre weights (spatial entry 12, range entry 0) not zero, every field
 * there once and no other, nested at most 8 deep. A ladder's tunings follow
 * the same rules. Fills *tables, and *tuning with pointers into *tables
 * (which the caller keeps while the tuning is in use). 0, or -1 with a
 * one-line message naming the field and index of the first fault in error
 * (error_size bytes, may be 0); *tuning and *tables are then left as they
 * were.
 */
CNR_TUNE_API int cnr_tune_parse_tuning(const char *text, size_t length, CnrTuning *tuning, CnrTuneTables *tables,
                                       char *error, size_t error_size);

/* Which points a chosen tuning came from: weight 0 is all of point lower,
 * weight 1 all of point upper (lower == upper outside the ladder). */
typedef struct CnrLadderChoice {
    int lower;
    int upper;
    float weight;
} CnrLadderChoice;

#define CNR_LADDER_TUNED 0
#define CNR_LADDER_OFF 1

/*
 * The ladder's tuning for an overall noise level: between two points each
 * threshold and table entry is interpolated linearly and rounded to the
 * nearest integer; below the first point or above the last, that point
 * applies. An off point takes part as zero thresholds and centre-only
 * spatial tables (with its neighbour's range tables), which change nothing,
 * so the tuning fades out towards it. Fills *tuning with pointers into
 * *tables (which the caller keeps while the tuning is in use) and *choice
 * when not null.
 * CNR_LADDER_TUNED, CNR_LADDER_OFF when the frame is to be left as it is
 * (noise at or beyond an off point; *tuning untouched), or -1 for a null
 * argument, an empty ladder, a noise level that is not a number, or a ladder
 * (filled in by its caller) whose points' noise levels are not finite and
 * strictly ascending.
 */
CNR_TUNE_API int cnr_ladder_tuning(const CnrLadder *ladder, float noise, CnrTuning *tuning, CnrTuneTables *tables,
                                   CnrLadderChoice *choice);

/* ---- Ladders for two shapes of noise -------------------------------- */

/*
 * Noise of one std can call for different tunings: a camera's noise is fine
 * grained, and blotches over several pixels (heavy ISP noise reduction,
 * strong compression, or the synthetic noise of a calibration kit) need the
 * coarse layers smoothed harder. A ladder document may therefore carry a
 * second list beside "points": "coarse_points", in the same form, for noise
 * whose energy lies in blotches. A CnrLadderSet holds both (coarse.count is
 * 0 when the document has no coarse points).
 */
typedef struct CnrLadderSet {
    CnrLadder fine;
    CnrLadder coarse;
} CnrLadderSet;

/* Parses or loads a ladder document into a set: "points" as
 * cnr_ladder_parse does, and "coarse_points" when present, by the same rules. */
CNR_TUNE_API int cnr_ladder_set_parse(const char *text, size_t length, CnrLadderSet *set, char *error,
                                      size_t error_size);
CNR_TUNE_API int cnr_ladder_set_load(const char *path, CnrLadderSet *set, char *error, size_t error_size);

/*
 * How coarse a frame's noise is, 0 (fine grained: the binned measure sees
 * all of it) to 1 (blotchy: the noise model sees far more than the binned
 * measure, whose blocks hold only its finer part), from the profile of
 * cnr_tune_estimate_frame: per channel 3 * (1 - binned^2 / model^2),
 * clamped to 0..1, averaged over the channels. 0 for a null profile.
 */
CNR_TUNE_API float cnr_tune_coarseness(const CnrNoiseProfile *profile);

/* The choice of a set: each ladder's, and the weight of the coarse one. */
typedef struct CnrLadderSetChoice {
    CnrLadderChoice fine;
    CnrLadderChoice coarse;
    float coarseness;
} CnrLadderSetChoice;

/*
 * The set's tuning for a frame's noise and coarseness: the fine ladder's
 * tuning for fine_noise (the level by cnr_tune_level, or a stream's level
 * times cnr_tune_busy_factor) and the coarse ladder's for coarse_noise (the
 * overall estimate, or a stream's level), each as cnr_ladder_tuning gives
 * it, blended entry by entry by the
 * coarseness (rounded to the nearest integer; a ladder that says off takes
 * part as the identity tuning, as an off point does). Without coarse points
 * the fine ladder alone decides. CNR_LADDER_OFF when the ladder(s) that take
 * part say off (at coarseness 0 or 1, the one that decides), else
 * CNR_LADDER_TUNED; -1 for a null argument, an empty fine ladder or a noise
 * level or coarseness that is not a number.
 */
CNR_TUNE_API int cnr_ladder_set_tuning(const CnrLadderSet *set, float fine_noise, float coarse_noise, float coarseness,
                                       CnrTuning *tuning, CnrTuneTables *tables, CnrLadderSetChoice *choice);

/* ---- Streams -------------------------------------------------------- */

/*
 * The noise level to choose each frame's tuning for on a stream of frames,
 * from the frames' overall estimates, so that the tuning does not flicker:
 * the estimates are averaged over frames in the log domain, and the level
 * holds while the average stays within a relative dead band of it.
 *
 *   - The first frame after a reset sets the level (its estimate, or floor).
 *   - Every frame moves the average by weight of its log distance from it
 *     (1 / n for the n-th frame while that is larger, so the first frames
 *     make a plain mean), a distance clamped to log(jump): a single odd frame
 *     moves it little.
 *   - For settle_frames frames after the first, the level follows the
 *     average (it settles on the mean of the first frames); then it holds
 *     while the average stays within a factor (1 + hold) of it. When the
 *     average leaves that band, the level moves to it and follows it for
 *     settle_frames more frames, then holds again. Once it has settled,
 *     estimates that all lie within a factor 1 + hold of one another (1.25
 *     with the defaults: +-11% around their middle, as +-10% jitter on a
 *     steady noise level does) never move it.
 *   - jump_frames consecutive frames that all read more than a factor jump
 *     above the average (or all below it) are a scene change: the average
 *     restarts at their mean, the level goes there and follows the new
 *     average for settle_frames frames. With the defaults, a change of the
 *     noise that takes the estimates more than 1.4x away is followed on its
 *     second frame; a smaller one through the average, within a few frames.
 *   - An estimate that is not a number >= 0 (NaN, an infinity, negative: a
 *     frame that could not be estimated) is left out: nothing changes, the
 *     level of the frame before is returned (0 before the first frame).
 *     Estimates below floor count as floor.
 *
 * A CnrTuneStream is a plain structure the caller keeps (one per stream, on
 * the stack or in its own state); nothing is allocated, the same estimates
 * give the same levels, and calls on different streams may run at once.
 */

typedef struct CnrTuneStreamSettings {
    float weight;     /* of a new frame in the average, (0, 1]; default 0.25 */
    float hold;       /* relative dead band around the level, >= 0; default 0.25 */
    float jump;       /* factor beyond the average that is a jump, > 1 (INFINITY: never); default 1.4 */
    int jump_frames;  /* consecutive frames that make a jump a scene change, >= 1; default 2 */
    int settle_frames; /* frames the level follows the average after the first frame and after
                        * it moves, >= 0; default 4 */
    float floor;      /* smallest estimate counted, > 0; default 0.25 (code values) */
} CnrTuneStreamSettings;

/* What the last cnr_tune_stream_update() did (CnrTuneStream.event). */
#define CNR_TUNE_STREAM_NONE 0      /* nothing yet since the reset */
#define CNR_TUNE_STREAM_FIRST 1     /* the first frame set the level */
#define CNR_TUNE_STREAM_HELD 2      /* the level held */
#define CNR_TUNE_STREAM_MOVED 3     /* the average left the dead band; the level moved to it */
#define CNR_TUNE_STREAM_SETTLING 4  /* the level followed the average after the first frame, a move or a restart */
#define CNR_TUNE_STREAM_RESTARTED 5 /* a scene change: the average restarted at the new frames */
#define CNR_TUNE_STREAM_SKIPPED 6   /* the estimate was not a number >= 0 and was left out */

typedef struct CnrTuneStream {
    CnrTuneStreamSettings settings;
    /* For display: the average (0 before the first frame), the level last
     * returned, what the last update did, and the frames averaged since the
     * last reset or restart. */
    float smoothed;
    float level;
    int event;
    int frames;
    /* The stream's own state; set by cnr_tune_stream_reset(). */
    int run;       /* consecutive frames beyond the jump factor: > 0 above, < 0 below */
    int settling;  /* frames the level still follows the average */
    float log_average;
    float log_level;
    float run_log_sum;
    /* What cnr_tune_stream_choose() holds with the level: the busy factors
     * and the coarseness averaged over the frames since the last reset or
     * restart (and their number), and those of the choice in use. */
    float fine_factor_average;
    float coarse_factor_average;
    float coarseness_average;
    int choice_frames;
    int choice_settling;
    float fine_factor;
    float coarse_factor;
    float coarseness;
} CnrTuneStream;

/* Fills *settings with the defaults above (nothing for null). */
CNR_TUNE_API void cnr_tune_stream_defaults(CnrTuneStreamSettings *settings);

/*
 * Starts a stream afresh with the given settings (null: the defaults), as
 * for a new camera session or input. 0, or -1 for a null stream or a setting
 * out of its range (the stream is then left as it was).
 */
CNR_TUNE_API int cnr_tune_stream_reset(CnrTuneStream *stream, const CnrTuneStreamSettings *settings);

/*
 * Takes the overall estimate of the stream's next frame
 * (CnrNoiseEstimate.overall) and returns the noise level to choose that
 * frame's tuning for (cnr_ladder_tuning()): a finite number >= 0 (0 only
 * before the first estimate that is a number >= 0), also left in
 * stream->level. -1 for a null stream.
 */
CNR_TUNE_API float cnr_tune_stream_update(CnrTuneStream *stream, float estimate);

/* What a ladder set chooses a stream's frame by: cnr_ladder_set_tuning()'s
 * fine_noise, coarse_noise and coarseness. changed is 1 when they differ from
 * the frame before's (always on the first frame), else 0. */
typedef struct CnrTuneStreamChoice {
    float fine_noise;
    float coarse_noise;
    float coarseness;
    int changed;
} CnrTuneStreamChoice;

/* How far the coarseness average and the busy factors may stray from the
 * choice in use before the choice follows them. */
#define CNR_TUNE_STREAM_COARSENESS_HOLD 0.15f
#define CNR_TUNE_STREAM_FACTOR_HOLD 0.15f

/*
 * The whole choice for a stream's next frame, from its estimate and profile
 * (cnr_tune_estimate_frame()), held as the level is, so that a scene whose
 * noise does not change keeps its tuning byte for byte:
 *   - the level is cnr_tune_stream_update(stream, estimate->overall);
 *   - the busy factors (cnr_tune_busy_factor() at the level, for
 *     CNR_TUNE_BUSY_FINE and CNR_TUNE_BUSY_COARSE) and the coarseness
 *     (cnr_tune_coarseness()) are averaged over the frames as the estimate
 *     is (weight settings.weight, a plain mean over the first frames), and
 *     the averages restart with it at a scene change;
 *   - while the level holds, the choice in use holds too, unless the
 *     coarseness average strays more than CNR_TUNE_STREAM_COARSENESS_HOLD
 *     from it or a busy factor's average more than
 *     CNR_TUNE_STREAM_FACTOR_HOLD (relative) from its own: then the choice
 *     follows the three averages for settle_frames + 1 frames, as it does
 *     whenever the level changes.
 * fine_noise is the level times the fine factor, coarse_noise the level times
 * the coarse factor. An estimate left out (not a number >= 0) keeps the
 * choice before it (0 for all before the first frame). 0, or -1 for a null
 * stream, estimate or choice (profile may be null: no luma, factors 1,
 * coarseness 0).
 */
CNR_TUNE_API int cnr_tune_stream_choose(CnrTuneStream *stream, const CnrNoiseEstimate *estimate,
                                        const CnrNoiseProfile *profile, CnrTuneStreamChoice *choice);

#ifdef __cplusplus
}
#endif

#endif /* CNR_TUNE_H */
