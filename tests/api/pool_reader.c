// SPDX-License-Identifier: BSD-2-Clause
/* A program that reads the library's exported variables, as a caller may:
 * `pool` is null before cnr_init, set from cnr_init to cnr_destroy and null
 * again after it; `cnr_thread_num` is the stripe count of the last frame; and
 * what the program writes to cnr_thread_num is what cnr_function goes by. It
 * is built in the ways a program reaches a library's variable (through its
 * global offset table, or in a copy of its own at a fixed place), and checks
 * that it got the way it was built for:
 *
 *   pool_reader library|program|any   where the program's `pool` lives
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cnr_kernels.h>

#include "frames.h"

static int failures;
static int programMarker; /* a variable of the program's own */

static void expect(int condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* The object (its load address) that holds `address`. */
static void *objectOf(const void *address)
{
    Dl_info info;
    return dladdr(address, &info) != 0 ? info.dli_fbase : NULL;
}

/* One stripe of 192 rows through cnr_function as part 0 of `stripes`: with
 * one stripe every row is written back, with two the last 64 are not. Returns
 * whether the last row changed. */
static int lastRowWritten(int stripes)
{
    enum { kWidth = 64, kRows = 192 };
    static uint8_t before[kWidth * kRows];
    uint8_t *plane = (uint8_t *)malloc(sizeof before);
    const CnrTuning t = apiTuning();
    int written;
    if (plane == NULL) {
        exit(2);
    }
    apiFillPlane(plane, sizeof before, 9u);
    memcpy(before, plane, sizeof before);
    cnr_thread_num = stripes;
    expect(cnr_function(plane, kWidth, kRows, &t, 0) == 0, "cnr_function returns 0");
    written = memcmp(plane + kWidth * (kRows - 1), before + kWidth * (kRows - 1), kWidth) != 0;
    free(plane);
    return written;
}

int main(int argc, char **argv)
{
    uint8_t *chroma = (uint8_t *)malloc(200 * 540);
    const CnrTuning t = apiTuning();
    const char *where = argc == 2 ? argv[1] : "";
    void *holder = objectOf(&pool);
    CnrPool *running;

    if (chroma == NULL) {
        return 2;
    }
    if (strcmp(where, "library") == 0) {
        expect(holder != objectOf(&programMarker), "pool is the library's (read through the GOT)");
    } else if (strcmp(where, "program") == 0) {
        expect(holder == objectOf(&programMarker), "pool is the program's copy");
    } else if (strcmp(where, "any") != 0) {
        fprintf(stderr, "usage: pool_reader library|program|any\n");
        return 2;
    }

    expect(pool == NULL, "pool is null before cnr_init");
    expect(cnr_thread_num == 2, "cnr_thread_num starts at 2");
    expect(cnr_init() == 0, "cnr_init returns 0");
    running = pool;
    expect(running != NULL, "pool is set after cnr_init");
    apiFillPlane(chroma, 64 * 24, 3u);
    expect(cnr(chroma, 64, 48, &t) == 0 && cnr_thread_num == 1, "a frame of one stripe: cnr_thread_num 1");
    apiFillPlane(chroma, 200 * 540, 4u);
    expect(cnr(chroma, 200, 1080, &t) == 0 && cnr_thread_num == 2, "a frame of two stripes: cnr_thread_num 2");
    expect(pool == running, "pool stays the same between frames");

    expect(lastRowWritten(1), "cnr_function with cnr_thread_num 1 writes back every row");
    expect(!lastRowWritten(2), "cnr_function with cnr_thread_num 2 keeps to its own rows");

    expect(cnr_destroy() == 0, "cnr_destroy returns 0");
    expect(pool == NULL, "pool is null after cnr_destroy");
    expect(cnr_init() == 0 && pool != NULL, "pool is set again by a second cnr_init");
    expect(cnr_destroy() == 0 && pool == NULL, "and null after the second cnr_destroy");

    free(chroma);
    printf("%s (%s): %s\n", argv[0], where, failures == 0 ? "as expected" : "WRONG");
    return failures == 0 ? 0 : 1;
}
