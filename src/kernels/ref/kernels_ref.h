// SPDX-License-Identifier: BSD-2-Clause
// Scalar references of the band denoising kernels: the definition each vector
// kernel is tested against, element by element, in plain loops.
#pragma once

#include <stdint.h>

#include "cnr_kernels.h"

void edgeMirrorRef(int layer, WltLayers *layers);
int filterRef(const CnrTuning *tuning, int layer, WltLayers *layers);
void genWeightRef(const int16_t *window, uint8_t **weights, const uint8_t *table, int center);
void shrinkageRef(int layer, int thr0, int thr1, WltLayers *layers);
