// SPDX-License-Identifier: BSD-2-Clause
/* A program that links libcnr through its installed package (CMake or
 * pkg-config) and denoises NV21 frames with a tuning built in code.
 *
 *   consumer                      a synthetic noisy 64x48 frame; exits 0 when
 *                                 its chroma noise falls and luma is untouched
 *   consumer IN W H OUT           every W x H frame of the raw NV21 file IN into OUT
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cnr.h>

static uint8_t spatial[25];
static uint8_t range[64];

/* Flat 5x5 spatial weights; range weights falling to 0 at differences of 32. */
static void makeTuning(CnrTuning *tuning)
{
    int k;
    memset(spatial, 16, sizeof spatial);
    for (k = 0; k < 64; ++k) {
        range[k] = (uint8_t)(k < 8 ? 255 - 32 * k : 0);
    }
    memset(tuning, 0, sizeof *tuning);
    for (k = 0; k < 4; ++k) {
        tuning->thr0[k] = tuning->thr1[k] = 4;
    }
    for (k = 0; k < 3; ++k) {
        tuning->spatial0[k] = tuning->spatial1[k] = spatial;
        tuning->range0[k] = tuning->range1[k] = range;
    }
}

static int synthetic(const CnrTuning *tuning)
{
    enum { kWidth = 64, kHeight = 48 };
    static uint8_t frame[kWidth * kHeight * 3 / 2];
    uint8_t *chroma = frame + kWidth * kHeight;
    double before = 0, after = 0;
    unsigned seed = 1;
    int i, result, lumaKept = 1;

    memset(frame, 100, kWidth * kHeight);
    for (i = 0; i < kWidth * kHeight / 2; ++i) { /* V 140, U 110, each with +-8 of noise */
        seed = seed * 1103515245u + 12345u;
        chroma[i] = (uint8_t)((i % 2 == 0 ? 140 : 110) + (int)((seed >> 16) % 17) - 8);
        before += (chroma[i] - (i % 2 == 0 ? 140.0 : 110.0)) * (chroma[i] - (i % 2 == 0 ? 140.0 : 110.0));
    }
    result = cnr(chroma, kWidth, kHeight, tuning);
    for (i = 0; i < kWidth * kHeight / 2; ++i) {
        after += (chroma[i] - (i % 2 == 0 ? 140.0 : 110.0)) * (chroma[i] - (i % 2 == 0 ? 140.0 : 110.0));
    }
    for (i = 0; i < kWidth * kHeight; ++i) {
        lumaKept = lumaKept && frame[i] == 100;
    }
    printf("consumer: cnr returned %d; chroma noise energy %.0f -> %.0f; luma %s\n", result, before, after,
           lumaKept ? "untouched" : "changed");
    return result == 0 && lumaKept && after < before / 2 ? 0 : 1;
}

static int denoiseFile(const char *in, int w, int h, const char *out, const CnrTuning *tuning)
{
    const size_t bytes = (size_t)w * h * 3 / 2;
    uint8_t *frame = malloc(bytes);
    FILE *input = fopen(in, "rb"), *output = fopen(out, "wb");
    int frames = 0, failed = frame == NULL || input == NULL || output == NULL;

    while (!failed && fread(frame, 1, bytes, input) == bytes) {
        failed = cnr(frame + (size_t)w * h, w, h, tuning) != 0 || fwrite(frame, 1, bytes, output) != bytes;
        frames += !failed;
    }
    if (output != NULL && fclose(output) != 0) {
        failed = 1;
    }
    if (input != NULL) {
        failed = failed || ferror(input);
        fclose(input);
    }
    free(frame);
    printf("consumer: %d frame%s of %dx%d denoised into %s%s\n", frames, frames == 1 ? "" : "s", w, h, out,
           failed ? "; failed" : "");
    return failed || frames == 0;
}

int main(int argc, char **argv)
{
    CnrTuning tuning;
    int status;

    if (argc != 1 && argc != 5) {
        fprintf(stderr, "usage: consumer [IN.nv21 WIDTH HEIGHT OUT.nv21]\n");
        return 2;
    }
    makeTuning(&tuning);
    if (cnr_init() != 0) {
        fprintf(stderr, "consumer: cnr_init failed\n");
        return 1;
    }
    status = argc == 1 ? synthetic(&tuning) : denoiseFile(argv[1], atoi(argv[2]), atoi(argv[3]), argv[4], &tuning);
    if (cnr_destroy() != 0) {
        status = 1;
    }
    return status;
}
