// SPDX-License-Identifier: BSD-2-Clause
// Scalar reference of the stripe write-back.
#pragma once

#include <stdint.h>

void writeBackRef(const int16_t *src, uint8_t *dst, int width, int rows);
