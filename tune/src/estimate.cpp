// The chroma noise of a frame, from the frame alone.
//
// Camera chroma noise is blotchy: besides white noise it has components that
// are correlated over several pixels, so most of its energy lies in coarser
// wavelet levels than the finest. The estimate therefore measures four Haar
// levels of each channel (the finest by its Haar details, the coarser ones by
// second differences of the low band, blind to smooth gradients), in blocks
// of 32x32 chroma pixels. Image structure
// only adds energy, so each level's energy is taken as a low quantile over
// the blocks (the flattest parts of the frame). The noise model says how much
// energy each of its three components (white, 4x and 8x coarser blotches, at
// unit std) leaves in each level at that quantile (noise_model.h); the
// component variances are fitted to the measured energies by non-negative
// least squares, and the channel's noise variance is their sum.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "cnr_tune.h"
#include "kernels.h"
#include "noise_model.h"

namespace cnrtune {

namespace {

constexpr int kBlockPixels = 32;       // block side in chroma pixels (calibrate_model.py: BLOCK)
constexpr double kBlockQuantile = 0.1;  // (calibrate_model.py: QUANTILE)
constexpr int kComponents = 3;

// The quantile q of n values, interpolated linearly between order statistics;
// reorders the values.
double quantile(double *values, int n, double q)
{
    const double position = q * (n - 1);
    const int lo = static_cast<int>(position);
    std::nth_element(values, values + lo, values + n);
    const double low = values[lo];
    if (lo + 1 >= n) {
        return low;
    }
    const double high = *std::min_element(values + lo + 1, values + n);
    return low + (position - lo) * (high - low);
}

// Solves the k x k system m x = v (k <= 3) by Gaussian elimination with
// partial pivoting; false when it is singular.
bool solve(double m[kComponents][kComponents], double v[kComponents], int k, double x[kComponents])
{
    for (int i = 0; i < k; ++i) {
        int pivot = i;
        for (int r = i + 1; r < k; ++r) {
            if (fabs(m[r][i]) > fabs(m[pivot][i])) {
                pivot = r;
            }
        }
        if (fabs(m[pivot][i]) < 1e-12) {
            return false;
        }
        for (int c = 0; c < k; ++c) {
            std::swap(m[i][c], m[pivot][c]);
        }
        std::swap(v[i], v[pivot]);
        for (int r = i + 1; r < k; ++r) {
            const double f = m[r][i] / m[i][i];
            for (int c = i; c < k; ++c) {
                m[r][c] -= f * m[i][c];
            }
            v[r] -= f * v[i];
        }
    }
    for (int i = k - 1; i >= 0; --i) {
        double s = v[i];
        for (int c = i + 1; c < k; ++c) {
            s -= m[i][c] * x[c];
        }
        x[i] = s / m[i][i];
    }
    return true;
}

// Non-negative least squares of kNoiseResponse x = energy, by trying every
// set of free components (there are seven) and keeping the feasible fit
// with the smallest residual.
void fitComponents(const double energy[CNR_TUNE_LEVELS], double variance[kComponents])
{
    double best = 0;
    for (int l = 0; l < CNR_TUNE_LEVELS; ++l) {
        best += energy[l] * energy[l];
    }
    for (int c = 0; c < kComponents; ++c) {
        variance[c] = 0;
    }
    for (int set = 1; set < (1 << kComponents); ++set) {
        int index[kComponents], k = 0;
        for (int c = 0; c < kComponents; ++c) {
            if (set & (1 << c)) {
                index[k++] = c;
            }
        }
        double m[kComponents][kComponents] = {}, v[kComponents] = {}, x[kComponents] = {};
        for (int i = 0; i < k; ++i) {
            for (int l = 0; l < CNR_TUNE_LEVELS; ++l) {
                v[i] += kNoiseResponse[l][index[i]] * energy[l];
                for (int j = 0; j < k; ++j) {
                    m[i][j] += kNoiseResponse[l][index[i]] * kNoiseResponse[l][index[j]];
                }
            }
        }
        if (!solve(m, v, k, x)) {
            continue;
        }
        bool feasible = true;
        for (int i = 0; i < k; ++i) {
            feasible = feasible && x[i] >= 0;
        }
        if (!feasible) {
            continue;
        }
        double residual = 0;
        for (int l = 0; l < CNR_TUNE_LEVELS; ++l) {
            double fit = 0;
            for (int i = 0; i < k; ++i) {
                fit += kNoiseResponse[l][index[i]] * x[i];
            }
            residual += (fit - energy[l]) * (fit - energy[l]);
        }
        if (residual < best) {
            best = residual;
            for (int c = 0; c < kComponents; ++c) {
                variance[c] = 0;
            }
            for (int i = 0; i < k; ++i) {
                variance[index[i]] = x[i];
            }
        }
    }
}

// Detail energy of levels 2 and up of one strip of blocks, from the block
// sums of the level below (`sums`: rows x elems, two channels interleaved,
// each sum over 4^(level - 1) pixels). Level k measures the second
// differences, across and down, of the level k - 1 low band inside each
// block, which a smooth gradient of the image leaves at 0 (a Haar detail
// would not). Adds each block's mean energy of that level to
// blockEnergy[channel][level - 1][block], then leaves the next level's sums
// in place (rows and elems halve).
void coarserLevels(int32_t *sums, int rows, int elems, double *blockEnergy[2][CNR_TUNE_LEVELS], int firstBlock)
{
    for (int level = 2; level <= CNR_TUNE_LEVELS; ++level) {
        const int side = kBlockPixels >> (level - 1);  // low-band samples per block side
        const int pixels = elems / 2;
        // A second difference d of the sums is 4^(level - 1) times that of
        // the low band; the energy is (dh^2 + dv^2) / 16 in code values.
        const double scale = 1.0 / (16.0 * static_cast<double>(1u << (4 * (level - 1))));
        const double perBlock = scale / ((side - 2) * (side - 2));
        const auto at = [&](int y, int x, int c) { return static_cast<int64_t>(sums[static_cast<size_t>(y) * elems + 2 * x + c]); };
        for (int bx = 0; bx < pixels / side; ++bx) {
            for (int c = 0; c < 2; ++c) {
                int64_t total = 0;
                for (int y = 1; y < side - 1; ++y) {
                    for (int x = bx * side + 1; x < (bx + 1) * side - 1; ++x) {
                        const int64_t centre = 2 * at(y, x, c);
                        const int64_t dh = at(y, x - 1, c) - centre + at(y, x + 1, c);
                        const int64_t dv = at(y - 1, x, c) - centre + at(y + 1, x, c);
                        total += dh * dh + dv * dv;
                    }
                }
                blockEnergy[c][level - 1][firstBlock + bx] += static_cast<double>(total) * perBlock;
            }
        }
        if (level == CNR_TUNE_LEVELS) {
            break;
        }
        for (int r = 0; 2 * r < rows; ++r) {
            const int32_t *up = sums + static_cast<size_t>(2 * r) * elems;
            const int32_t *down = up + elems;
            int32_t *out = sums + static_cast<size_t>(r) * (elems / 2);
            for (int p = 0; 4 * p < elems; ++p) {
                for (int c = 0; c < 2; ++c) {
                    const int e = 4 * p + c;
                    out[2 * p + c] = up[e] + up[e + 2] + down[e] + down[e + 2];
                }
            }
        }
        rows /= 2;
        elems /= 2;
    }
}

}  // namespace

}  // namespace cnrtune

extern "C" int cnr_tune_estimate(const uint8_t *chroma, int w, int h, CnrNoiseEstimate *estimate)
{
    using namespace cnrtune;
    if (chroma == nullptr || estimate == nullptr || w < CNR_TUNE_MIN_WIDTH || h < CNR_TUNE_MIN_HEIGHT ||
        w % 4 != 0 || h % 2 != 0) {
        return -1;
    }
    const int across = (w / 2) / kBlockPixels, down = (h / 2) / kBlockPixels;
    const int blocks = across * down;
    const int elems = across * kBlockPixels * 2;  // bytes of a row that whole blocks cover
    const int sumElems = elems / 2;               // first-level outputs per row pair

    // One allocation: the blocks' energies per channel and level, a strip's
    // first-level sums (int32, reused in place for the coarser levels), and
    // one row pair's first-level outputs.
    const size_t energyBytes = sizeof(double) * 2 * CNR_TUNE_LEVELS * blocks;
    const size_t stripBytes = sizeof(int32_t) * static_cast<size_t>(sumElems) * (kBlockPixels / 2);
    const size_t rowBytes = (sizeof(uint16_t) + sizeof(uint32_t)) * static_cast<size_t>(sumElems);
    unsigned char *memory = static_cast<unsigned char *>(malloc(energyBytes + stripBytes + rowBytes));
    if (memory == nullptr) {
        return -1;
    }
    memset(memory, 0, energyBytes);
    double *blockEnergy[2][CNR_TUNE_LEVELS];
    for (int c = 0; c < 2; ++c) {
        for (int l = 0; l < CNR_TUNE_LEVELS; ++l) {
            blockEnergy[c][l] = reinterpret_cast<double *>(memory) + (c * CNR_TUNE_LEVELS + l) * blocks;
        }
    }
    int32_t *strip = reinterpret_cast<int32_t *>(memory + energyBytes);
    uint32_t *rowEnergy = reinterpret_cast<uint32_t *>(memory + energyBytes + stripBytes);
    uint16_t *rowSum = reinterpret_cast<uint16_t *>(rowEnergy + sumElems);

    const int side1 = kBlockPixels / 2;  // first-level positions per block side
    const double perBlock1 = 1.0 / (16.0 * side1 * side1);
    for (int by = 0; by < down; ++by) {
        for (int r = 0; r < side1; ++r) {
            const uint8_t *row0 = chroma + static_cast<size_t>(by * kBlockPixels + 2 * r) * w;
            haarRows(row0, row0 + w, elems, rowSum, rowEnergy);
            int32_t *sums = strip + static_cast<size_t>(r) * sumElems;
            for (int bx = 0; bx < across; ++bx) {
                uint64_t total[2] = {0, 0};
                for (int e = bx * 2 * side1; e < (bx + 1) * 2 * side1; e += 2) {
                    total[0] += rowEnergy[e];
                    total[1] += rowEnergy[e + 1];
                }
                for (int c = 0; c < 2; ++c) {
                    blockEnergy[c][0][by * across + bx] += static_cast<double>(total[c]) * perBlock1;
                }
            }
            for (int e = 0; e < sumElems; ++e) {
                sums[e] = rowSum[e];
            }
        }
        coarserLevels(strip, side1, sumElems, blockEnergy, by * across);
    }

    memset(estimate, 0, sizeof *estimate);
    estimate->blocks = blocks;
    double variance[2];
    for (int c = 0; c < 2; ++c) {
        double energy[CNR_TUNE_LEVELS];
        for (int l = 0; l < CNR_TUNE_LEVELS; ++l) {
            energy[l] = quantile(blockEnergy[c][l], blocks, kBlockQuantile);
            estimate->level_energy[c][l] = static_cast<float>(energy[l]);
        }
        double component[kComponents];
        fitComponents(energy, component);
        variance[c] = 0;
        for (int k = 0; k < kComponents; ++k) {
            variance[c] += component[k];
            estimate->component[c][k] = static_cast<float>(sqrt(component[k]));
        }
        estimate->channel[c] = static_cast<float>(sqrt(variance[c]));
    }
    estimate->overall = static_cast<float>(sqrt((variance[0] + variance[1]) / 2));
    free(memory);
    return 0;
}
