#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes tune/src/noise_model.h: how each component of the chroma noise model shows in the
robust level energies that cnr_tune_estimate() measures.

    /usr/bin/python3 tune/calibrate_model.py [TRAINING_DIR] > tune/src/noise_model.h

The noise model is that of the calibration pairs (TRAINING_DIR/make_pairs.py, default
../shared/training beside the repository): a sum of white noise and of two blotchy components
drawn on grids 4x and 8x coarser than the chroma plane. For each component alone, at unit std,
this measures what the estimator measures (the block quantile of every level's detail energy,
as in src/estimate.cpp) and averages it over many fields. The estimator then fits the three
component variances to a frame's level energies. Only the component shapes are used here, not
their mix at any level, and no photograph.

Besides the noise, a frame's own fine chroma texture adds energy that the flattest blocks do not
escape in a busy photograph. Natural images have a power spectrum falling as 1 / f^2 (amplitude
1 / f), so the estimator fits a fourth term of that shape, whose energy it leaves out of the noise:
its response is measured the same way on synthetic Gaussian fields of that spectrum (normalised
to a finest-level energy of 1; only its shape across the levels matters).
"""
import os
import sys

import numpy as np

BLOCK = 32        # block side in chroma pixels (kBlockPixels)
QUANTILE = 0.1    # block quantile of the level energies (kBlockQuantile)
LEVELS = 4
FIELDS = 24       # fields per component
TEXTURE_EXPONENT = 2.0  # power spectrum of the texture term: 1 / f^TEXTURE_EXPONENT
WIDTH, HEIGHT = 640, 360


def level_energies(x):
    """Per level, the QUANTILE of the blocks' mean detail energy: level 1 the Haar details
    (hl^2 + lh^2 + hh^2), each coarser level the second differences across and down of the
    finer level's low band inside each block ((dh^2 + dv^2) / 16)."""
    h, w = x.shape
    h -= h % BLOCK
    w -= w % BLOCK
    ll = x[:h, :w]
    out = []
    for j in range(LEVELS):
        s = BLOCK >> j
        g = ll.reshape(h // BLOCK, s, w // BLOCK, s).transpose(0, 2, 1, 3)
        if j == 0:
            a, b, c, d = g[..., 0::2, 0::2], g[..., 0::2, 1::2], g[..., 1::2, 0::2], g[..., 1::2, 1::2]
            e = ((a - b + c - d) ** 2 + (a + b - c - d) ** 2 + (a - b - c + d) ** 2) / 16
        else:
            dh = g[..., 1:-1, :-2] - 2 * g[..., 1:-1, 1:-1] + g[..., 1:-1, 2:]
            dv = g[..., :-2, 1:-1] - 2 * g[..., 1:-1, 1:-1] + g[..., 2:, 1:-1]
            e = (dh ** 2 + dv ** 2) / 16
        out.append(np.quantile(e.mean(axis=(2, 3)).ravel(), QUANTILE))
        ll = (ll[0::2, 0::2] + ll[0::2, 1::2] + ll[1::2, 0::2] + ll[1::2, 1::2]) / 4
    return np.array(out)


def texture_field(rng, w, h):
    """Gaussian field of power spectrum 1 / f^TEXTURE_EXPONENT (periodic, mean 0, unit std)."""
    fy = np.fft.fftfreq(h)[:, None]
    fx = np.fft.fftfreq(w)[None, :]
    f = np.sqrt(fx * fx + fy * fy)
    f[0, 0] = 1.0
    spectrum = np.fft.fft2(rng.standard_normal((h, w))) / f ** (TEXTURE_EXPONENT / 2)
    spectrum[0, 0] = 0.0
    x = np.real(np.fft.ifft2(spectrum))
    return x / x.std()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    training = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "shared", "training")
    sys.path.insert(0, training)
    import make_pairs

    rng = np.random.default_rng(20261231)
    columns = []
    for factor in (None, 4, 8):
        acc = []
        for _ in range(FIELDS):
            if factor is None:
                f = rng.standard_normal((HEIGHT, WIDTH))
            else:
                f = make_pairs.smooth_field(rng, WIDTH, HEIGHT, factor).astype(np.float64)
            acc.append(level_energies(f))
        columns.append(np.mean(acc, axis=0))
    a = np.array(columns).T
    texture = np.mean([level_energies(texture_field(rng, WIDTH, HEIGHT)) for _ in range(FIELDS)], axis=0)
    texture /= texture[0]
    print("// Made by tune/calibrate_model.py; do not edit.")
    print("// kNoiseResponse[level - 1][component]: the robust energy of a pyramid level for one")
    print("// noise component of unit std (white, 4x coarser, 8x coarser), block %d, quantile %.2f." % (BLOCK, QUANTILE))
    print("#pragma once")
    print("")
    print("namespace cnrtune {")
    print("")
    print("constexpr double kNoiseResponse[%d][3] = {" % LEVELS)
    for row in a:
        print("    {%s}," % ", ".join("%.6f" % v for v in row))
    print("};")
    print("")
    print("// kTextureResponse[level - 1]: the same for image texture of power spectrum 1 / f^%g," % TEXTURE_EXPONENT)
    print("// scaled to a finest-level energy of 1.")
    print("constexpr double kTextureResponse[%d] = {%s};" % (LEVELS, ", ".join("%.6f" % v for v in texture)))
    print("")
    print("}  // namespace cnrtune")


if __name__ == "__main__":
    main()
