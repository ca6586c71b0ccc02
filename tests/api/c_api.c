// SPDX-License-Identifier: BSD-2-Clause
/* The public header as a C program uses it: one noisy NV21 frame through
 * cnr_init, cnr and cnr_destroy, linked against the shared library. Exits 0
 * when the call succeeds, luma is untouched and the chroma noise is lower. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cnr.h>

enum { kWidth = 64, kHeight = 48 };

static uint8_t spatial[25];
static uint8_t range[64];

/* Sum of squared differences of each chroma byte from its channel's level. */
static double noiseEnergy(const uint8_t *chroma, size_t bytes, int level0, int level1)
{
    double e = 0;
    size_t i;
    for (i = 0; i < bytes; ++i) {
        const double d = (double)chroma[i] - (i % 2 == 0 ? level0 : level1);
        e += d * d;
    }
    return e;
}

int main(void)
{
    const size_t lumaBytes = (size_t)kWidth * kHeight;
    const size_t chromaBytes = lumaBytes / 2;
    uint8_t *nv21 = (uint8_t *)malloc(lumaBytes + chromaBytes);
    uint8_t *chroma;
    CnrTuning tuning;
    double before, after;
    size_t i;
    int k, result, lumaKept = 1;
    unsigned seed = 1;

    if (nv21 == NULL) {
        return 2;
    }
    memset(nv21, 100, lumaBytes);
    chroma = nv21 + lumaBytes;
    for (i = 0; i < chromaBytes; ++i) { /* V 140, U 110, each with +-8 of noise */
        seed = seed * 1103515245u + 12345u;
        chroma[i] = (uint8_t)((i % 2 == 0 ? 140 : 110) + (int)((seed >> 16) % 17) - 8);
    }

    /* Flat spatial weights, range weights falling with the difference. */
    memset(spatial, 16, sizeof spatial);
    for (k = 0; k < 64; ++k) {
        range[k] = (uint8_t)(k < 8 ? 255 - 32 * k : 0);
    }
    memset(&tuning, 0, sizeof tuning);
    for (k = 0; k < 4; ++k) {
        tuning.thr0[k] = 4;
        tuning.thr1[k] = 4;
    }
    for (k = 0; k < 3; ++k) {
        tuning.spatial0[k] = spatial;
        tuning.spatial1[k] = spatial;
        tuning.range0[k] = range;
        tuning.range1[k] = range;
    }

    before = noiseEnergy(chroma, chromaBytes, 140, 110);
    if (cnr_init() != 0) {
        fprintf(stderr, "cnr_init failed\n");
        free(nv21);
        return 1;
    }
    result = cnr(chroma, kWidth, kHeight, &tuning);
    if (cnr_destroy() != 0) {
        fprintf(stderr, "cnr_destroy failed\n");
        result = -1;
    }
    after = noiseEnergy(chroma, chromaBytes, 140, 110);
    for (i = 0; i < lumaBytes; ++i) {
        lumaKept = lumaKept && nv21[i] == 100;
    }
    free(nv21);

    printf("cnr: %d, chroma noise energy %.0f -> %.0f, luma %s\n", result, before, after,
           lumaKept ? "untouched" : "changed");
    return (result == 0 && lumaKept && after < before / 2) ? 0 : 1;
}
