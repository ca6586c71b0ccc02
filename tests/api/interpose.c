// SPDX-License-Identifier: BSD-2-Clause
/* A program with names of its own that libcnr also exports: functions called
 * filter and shrinkage, and a pool that is a function (CNR_TEST_POOL_FUNCTION)
 * or a variable of another type. Linked against the shared library, its
 * frames through cnr() must come out byte for byte as the library makes them
 * without such a program around it, and its own pool must stay its own.
 *
 *   interpose --write FILE   (built without names of its own) writes the frames
 *   interpose FILE           compares its frames with FILE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frames.h"

#if defined(CNR_TEST_OWN_NAMES)
/* The program's own functions, which happen to share the library's names. */
static int filterCalls, shrinkageCalls;
int filter(const int *values, int count)
{
    int i, sum = 0;
    ++filterCalls;
    for (i = 0; values != NULL && i < count; ++i) {
        sum += values[i];
    }
    return sum;
}
void shrinkage(void)
{
    ++shrinkageCalls;
}
#if defined(CNR_TEST_POOL_FUNCTION)
int pool(void)
{
    return 7;
}
#define POOL_UNCHANGED (pool() == 7)
#else
double pool = 1.5;
#define POOL_UNCHANGED (pool == 1.5)
#endif
#endif

int main(int argc, char **argv)
{
    const size_t bytes = apiTotalBytes();
    uint8_t *frames = (uint8_t *)malloc(bytes);
    uint8_t *expected = (uint8_t *)malloc(bytes);
    const int writing = argc == 3 && strcmp(argv[1], "--write") == 0;
    const char *path = argv[argc - 1];
    FILE *file;
    int ok = 1;

    if (frames == NULL || expected == NULL || (argc != 2 && !writing)) {
        fprintf(stderr, "usage: interpose [--write] FILE\n");
        return 2;
    }
    if (apiDenoiseFrames(frames) != 0) {
        fprintf(stderr, "a call of the library failed\n");
        ok = 0;
    }
    file = fopen(path, writing ? "wb" : "rb");
    if (file == NULL) {
        fprintf(stderr, "cannot open %s\n", path);
        return 2;
    }
    if (writing) {
        ok = ok && fwrite(frames, 1, bytes, file) == bytes;
    } else if (fread(expected, 1, bytes, file) != bytes) {
        fprintf(stderr, "%s is short\n", path);
        ok = 0;
    } else if (memcmp(frames, expected, bytes) != 0) {
        fprintf(stderr, "the frames differ from the library's own\n");
        ok = 0;
    }
    fclose(file);
#if defined(CNR_TEST_OWN_NAMES)
    {
        const int values[3] = {1, 2, 3};
        if (filterCalls != 0 || shrinkageCalls != 0) {
            fprintf(stderr, "the library called the program's filter %d and shrinkage %d times\n", filterCalls,
                    shrinkageCalls);
            ok = 0;
        }
        if (!POOL_UNCHANGED || filter(values, 3) != 6) {
            fprintf(stderr, "the program's own names changed under it\n");
            ok = 0;
        }
    }
#endif
    free(frames);
    free(expected);
    printf("%s: %zu chroma bytes in %d frames, %s\n", argv[0], bytes, kApiFrameCount, ok ? "as expected" : "WRONG");
    return ok ? 0 : 1;
}
