// SPDX-License-Identifier: BSD-2-Clause
// The filter at x86-64 level v2 (built with -march=x86-64-v2).
#define CNR_X86_LEVEL X86V2
#include "kernels/filter.cpp"
