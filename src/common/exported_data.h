// SPDX-License-Identifier: BSD-2-Clause
// The library's own places of its two exported variables, `pool` and
// `cnr_thread_num`. Code inside the library reads and writes them only
// through these, never through the exported names, so that a program's own
// definitions under those names (of any type) never reach it; see
// exported_data.cpp for where the places are.
#pragma once

#include "cnr_kernels.h"

extern CnrPool **cnrPoolPlace;
extern int *cnrThreadNumPlace;

// The worker pool, or null while none exists (exported as `pool`).
inline CnrPool *&libraryPool()
{
    return *cnrPoolPlace;
}

// Stripes of the frame in progress (exported as `cnr_thread_num`).
inline int &libraryThreadNum()
{
    return *cnrThreadNumPlace;
}
