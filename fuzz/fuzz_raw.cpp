// SPDX-License-Identifier: BSD-2-Clause
// cnrtool compare on fuzzed raw NV21 bytes with fuzzed options (see
// cnrtool_compare.h): -W/-H, the splitting of a file or of standard input
// into frames, --crop and the other sizes, the montage of the result.
#include "cnrtool_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return cnrfuzz::runCompare(data, size, "in.nv21");
}
