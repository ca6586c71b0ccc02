// SPDX-License-Identifier: BSD-2-Clause
// cnrtool compare on a fuzzed PNG with fuzzed options (see cnrtool_compare.h):
// the PNG reader with its size checks, --crop and the other sizes, the
// montage of the result.
#include "cnrtool_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return cnrfuzz::runCompare(data, size, "in.png");
}
