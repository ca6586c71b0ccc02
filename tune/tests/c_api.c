// SPDX-License-Identifier: BSD-2-Clause
/* The tuning header as a C program uses it: estimate a noisy frame's chroma
 * noise, take it through a stream, choose its tuning from a ladder and
 * denoise it with libcnr, linked against both shared libraries; and read a
 * tuning document, the same tuning as a ladder point's. Exits 0 when every
 * step succeeds and the chroma noise is lower afterwards. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cnr.h>
#include <cnr_tune.h>

enum { kWidth = 128, kHeight = 96 };

/* One ladder point with the given thresholds and Gaussian-ish tables. */
static size_t appendPoint(char *out, size_t at, size_t cap, double noise, int thr)
{
    int c, k, i;
    at += (size_t)snprintf(out + at, cap - at, "%s{\"noise\": %g, \"tuning\": {\"thr0\": [%d,%d,%d,%d], \"thr1\": [%d,%d,%d,%d]",
                           at > 12 ? ", " : "", noise, thr, thr, thr, thr, thr, thr, thr, thr);
    for (c = 0; c < 4; ++c) {
        const int spatial = c < 2;
        at += (size_t)snprintf(out + at, cap - at, ", \"%s%d\": [", spatial ? "spatial" : "range", c % 2);
        for (k = 0; k < 3; ++k) {
            const int n = spatial ? 25 : 64;
            at += (size_t)snprintf(out + at, cap - at, "%s[", k ? "," : "");
            for (i = 0; i < n; ++i) {
                const int v = spatial ? (i == 12 ? 255 : 128) : (255 >> (i < 8 ? i : 8));
                at += (size_t)snprintf(out + at, cap - at, "%s%d", i ? "," : "", v);
            }
            at += (size_t)snprintf(out + at, cap - at, "]");
        }
        at += (size_t)snprintf(out + at, cap - at, "]");
    }
    return at + (size_t)snprintf(out + at, cap - at, "}}");
}

static double chromaError(const uint8_t *chroma, size_t bytes)
{
    double e = 0;
    size_t i;
    for (i = 0; i < bytes; ++i) {
        e += ((double)chroma[i] - 128) * ((double)chroma[i] - 128);
    }
    return e;
}

int main(void)
{
    static char ladderText[16384];
    const size_t lumaBytes = (size_t)kWidth * kHeight, chromaBytes = lumaBytes / 2;
    uint8_t *frame = (uint8_t *)malloc(lumaBytes + chromaBytes);
    CnrLadder *ladder = (CnrLadder *)malloc(sizeof *ladder);
    CnrTuneTables tables;
    CnrTuning tuning;
    CnrLadderChoice choice;
    CnrNoiseEstimate estimate;
    char error[256];
    size_t i, at;
    unsigned seed = 7;
    double before, after;
    int rc;

    if (frame == NULL || ladder == NULL) {
        return 1;
    }
    memset(frame, 100, lumaBytes);
    for (i = 0; i < chromaBytes; ++i) {  /* flat grey with uniform noise of std about 4.6 */
        seed = seed * 1103515245u + 12345u;
        frame[lumaBytes + i] = (uint8_t)(120 + (seed >> 16) % 17);
    }
    if (cnr_tune_estimate(frame + lumaBytes, kWidth, kHeight, &estimate) != 0 || !(estimate.overall > 1.0f)) {
        fprintf(stderr, "c_api: estimate failed (%g)\n", (double)estimate.overall);
        return 1;
    }
    at = (size_t)snprintf(ladderText, sizeof ladderText, "{\"points\": [");
    at = appendPoint(ladderText, at, sizeof ladderText, 1.0, 2);
    at = appendPoint(ladderText, at, sizeof ladderText, 20.0, 12);
    snprintf(ladderText + at, sizeof ladderText - at, "]}");
    if (cnr_ladder_parse(ladderText, strlen(ladderText), ladder, error, sizeof error) != 0) {
        fprintf(stderr, "c_api: %s\n", error);
        return 1;
    }
    /* The last point's tuning as a document of its own: the tuning the
     * ladder gives at that point; a document that is no tuning is refused. */
    {
        static char point[8192];
        CnrTuneTables own;
        CnrTuning fromDocument;
        const char *doc;
        size_t length = appendPoint(point, 0, sizeof point, 20.0, 12);
        doc = strstr(point, "\"tuning\": ") + 10;
        length -= (size_t)(doc - point) + 1; /* without the point's closing brace */
        if (cnr_tune_parse_tuning(doc, length, &fromDocument, &own, error, sizeof error) != 0 ||
            cnr_ladder_tuning(ladder, 20.0f, &tuning, &tables, NULL) != CNR_LADDER_TUNED ||
            memcmp(fromDocument.thr0, tuning.thr0, 4) != 0 || memcmp(&own, &tables, sizeof own) != 0 ||
            fromDocument.range1[2] != own.range[1][2]) {
            fprintf(stderr, "c_api: the tuning document: %s\n", error);
            return 1;
        }
        if (cnr_tune_parse_tuning("{\"thr0\": 1}", 11, &fromDocument, &own, error, sizeof error) != -1 ||
            strcmp(error, "field \"thr1\" is missing") != 0) {
            fprintf(stderr, "c_api: a bad tuning document: %s\n", error);
            return 1;
        }
    }
    /* Through a stream, as a camera process would: the same frame again
     * keeps the choice of the first. */
    {
        CnrTuneStream stream;
        CnrTuneStreamChoice first, again;
        if (cnr_tune_stream_reset(&stream, NULL) != 0 || cnr_tune_stream_choose(&stream, &estimate, NULL, &first) != 0 ||
            cnr_tune_stream_choose(&stream, &estimate, NULL, &again) != 0 || first.fine_noise != estimate.overall ||
            again.fine_noise != first.fine_noise || again.coarseness != first.coarseness || !first.changed ||
            again.changed) {
            fprintf(stderr, "c_api: stream failed\n");
            return 1;
        }
        rc = cnr_ladder_tuning(ladder, again.fine_noise, &tuning, &tables, &choice);
    }
    if (rc != CNR_LADDER_TUNED || choice.lower != 0 || choice.upper != 1 || tuning.thr0[0] <= 2 ||
        tuning.thr0[0] >= 12 || tuning.spatial1[2] != tables.spatial[1][2]) {
        fprintf(stderr, "c_api: unexpected choice %d (%d, %d, %g)\n", rc, choice.lower, choice.upper,
                (double)choice.weight);
        return 1;
    }
    before = chromaError(frame + lumaBytes, chromaBytes);
    if (cnr_init() != 0 || cnr(frame + lumaBytes, kWidth, kHeight, &tuning) != 0 || cnr_destroy() != 0) {
        fprintf(stderr, "c_api: cnr failed\n");
        return 1;
    }
    after = chromaError(frame + lumaBytes, chromaBytes);
    printf("c_api: noise %.2f, thresholds %d..%d, chroma error %.0f -> %.0f\n", (double)estimate.overall,
           tuning.thr0[0], tuning.thr0[3], before, after);
    free(ladder);
    free(frame);
    return after < before ? 0 : 1;
}
