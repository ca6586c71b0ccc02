// SPDX-License-Identifier: BSD-2-Clause
// The filter at x86-64 level v3 (built with -march=x86-64-v3).
#define CNR_X86_LEVEL X86V3
#include "kernels/filter.cpp"
