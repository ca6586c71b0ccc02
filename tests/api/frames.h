// SPDX-License-Identifier: BSD-2-Clause
/* Frames and a tuning for the C programs of the api tests, the same in every
 * program that builds them: noisy chroma planes of one and of two stripes,
 * and a tuning whose tables differ by layer and channel, so that every stage
 * changes the result. */
#ifndef CNR_TEST_API_FRAMES_H
#define CNR_TEST_API_FRAMES_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <cnr.h>

/* Frame sizes (w x h pixels; the chroma plane is w x h / 2 bytes). */
static const int kApiFrames[][2] = {{64, 48}, {136, 514}, {200, 1080}};
enum { kApiFrameCount = sizeof kApiFrames / sizeof kApiFrames[0] };

static uint8_t apiSpatial[2][3][25];
static uint8_t apiRange[2][3][64];

/* A level per channel with +-24 of noise, from a fixed seed. */
static inline void apiFillPlane(uint8_t *chroma, size_t bytes, unsigned seed)
{
    size_t i;
    for (i = 0; i < bytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        chroma[i] = (uint8_t)((i % 2 == 0 ? 150 : 100) + (int)((seed >> 16) % 49) - 24);
    }
}

static inline CnrTuning apiTuning(void)
{
    CnrTuning t;
    int c, k, i;
    for (c = 0; c < 2; ++c) {
        for (k = 0; k < 3; ++k) {
            for (i = 0; i < 25; ++i) {
                apiSpatial[c][k][i] = (uint8_t)(40 + 8 * c + 5 * k + (i == 12 ? 100 : i));
            }
            for (i = 0; i < 64; ++i) {
                const int w = 255 - (12 + 4 * c + 3 * k) * i;
                apiRange[c][k][i] = (uint8_t)(w > 0 ? w : 0);
            }
        }
    }
    for (k = 0; k < 4; ++k) {
        t.thr0[k] = (uint8_t)(3 + k);
        t.thr1[k] = (uint8_t)(6 - k);
    }
    for (k = 0; k < 3; ++k) {
        t.spatial0[k] = apiSpatial[0][k];
        t.spatial1[k] = apiSpatial[1][k];
        t.range0[k] = apiRange[0][k];
        t.range1[k] = apiRange[1][k];
    }
    return t;
}

/* Chroma bytes of all frames together. */
static inline size_t apiTotalBytes(void)
{
    size_t total = 0;
    int f;
    for (f = 0; f < kApiFrameCount; ++f) {
        total += (size_t)kApiFrames[f][0] * (size_t)(kApiFrames[f][1] / 2);
    }
    return total;
}

/* Denoises every frame through cnr() (cnr_init and cnr_destroy around them)
 * into out, apiTotalBytes() bytes. 0, or -1 when a call failed. */
static inline int apiDenoiseFrames(uint8_t *out)
{
    const CnrTuning t = apiTuning();
    size_t at = 0;
    int f, failed = 0;
    if (cnr_init() != 0) {
        return -1;
    }
    for (f = 0; f < kApiFrameCount; ++f) {
        const int w = kApiFrames[f][0], h = kApiFrames[f][1];
        const size_t bytes = (size_t)w * (size_t)(h / 2);
        apiFillPlane(out + at, bytes, 1u + (unsigned)f);
        failed |= cnr(out + at, w, h, &t) != 0;
        at += bytes;
    }
    failed |= cnr_destroy() != 0;
    return failed ? -1 : 0;
}

#endif
