// SPDX-License-Identifier: BSD-2-Clause
/* The entry points' header declares only what a caller of cnr() uses: a
 * program may name its own things pool, filter, shrinkage or cnr_thread_num
 * and still include it (this file must compile), and a frame then goes
 * through the library as usual. */
#include <stdio.h>

#include <cnr.h>

#include "frames.h"

static int pool;
int filter;
static double cnr_thread_num = 0.5;
static const char *shrinkage(void)
{
    return "mine";
}

int main(void)
{
    uint8_t *frames = (uint8_t *)malloc(apiTotalBytes());
    const int result = frames != NULL ? apiDenoiseFrames(frames) : -1;
    free(frames);
    pool = 3;
    filter = 4;
    printf("names: cnr %d; the program's pool %d, filter %d, cnr_thread_num %.1f, shrinkage %s\n", result, pool,
           filter, cnr_thread_num, shrinkage());
    return result == 0 && pool == 3 && filter == 4 ? 0 : 1;
}
