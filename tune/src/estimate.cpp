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
constexpr int64_t kMaxBlocks = 1 << 24;  // a frame of 16 G pixels: beyond any sensor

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

// Detail energy of levels 2 and up of one strip of blocks (one block high),
// from the block sums of level 1 (`sums`: kBlockPixels / 2 rows of `elems`,
// two channels interleaved, each a sum of 4 pixels). Level k measures the
// second differences, across and down, of the level k - 1 low band at the
// samples inside each block (not on its border), which a smooth gradient of
// the image leaves at 0 (a Haar detail would not). Adds each block's mean
// energy of that level to blockEnergy[channel][level - 1][block]; `energy`
// holds a row of elems. The sums are replaced by those of the coarser levels.
void coarserLevels(uint16_t *sums, int elems, uint32_t *energy, double *blockEnergy[2][CNR_TUNE_LEVELS],
                   int firstBlock)
{
    for (int level = 2; level <= CNR_TUNE_LEVELS; ++level) {
        const int side = kBlockPixels >> (level - 1);  // low-band samples per block side
        const int blocks = (elems / 2) / side;
        // A second difference of the sums is 4^(level - 1) times that of
        // the low band; the energy is (dh^2 + dv^2) / 16 in code values.
        const double scale = 1.0 / (16.0 * static_cast<double>(1u << (4 * (level - 1))));
        const double perBlock = scale / ((side - 2) * (side - 2));
        for (int y = 1; y < side - 1; ++y) {
            const uint16_t *mid = sums + static_cast<size_t>(y) * elems;
            // Every sample but the first and last of the row; the block
            // borders among them are skipped below.
            secondDiffRows(mid - elems + 2, mid + 2, mid + elems + 2, elems - 4, energy + 2);
            for (int b = 0; b < blocks; ++b) {
                // At most side - 2 energies: 14 of 2^23 at level 2, 6 of
                // 2^27 at level 3, 2 of 2^31 at level 4: exact in 32 bits.
                uint32_t total[2] = {0, 0};
                for (int e = 2 * (b * side + 1); e < 2 * ((b + 1) * side - 1); e += 2) {
                    total[0] += energy[e];
                    total[1] += energy[e + 1];
                }
                for (int c = 0; c < 2; ++c) {
                    blockEnergy[c][level - 1][firstBlock + b] += static_cast<double>(total[c]) * perBlock;
                }
            }
        }
        if (level == CNR_TUNE_LEVELS) {
            break;
        }
        for (int r = 0; r < side / 2; ++r) {  // the next level's sums, in place
            const uint16_t *up = sums + static_cast<size_t>(2 * r) * elems;
            const uint16_t *down = up + elems;
            uint16_t *out = sums + static_cast<size_t>(r) * (elems / 2);
            for (int e = 0; e < elems; e += 4) {
                out[e / 2] = static_cast<uint16_t>(up[e] + up[e + 2] + down[e] + down[e + 2]);
                out[e / 2 + 1] = static_cast<uint16_t>(up[e + 1] + up[e + 3] + down[e + 1] + down[e + 3]);
            }
        }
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
    if (static_cast<int64_t>(across) * down > kMaxBlocks) {
        return -1;
    }
    const int blocks = across * down;
    const int elems = across * kBlockPixels * 2;  // bytes of a row that whole blocks cover
    const int sumElems = elems / 2;               // first-level outputs per row pair

    // One allocation: the blocks' energies per channel and level, a strip's
    // first-level sums (replaced by the coarser levels' in turn) and a row
    // of energies.
    const size_t energyBytes = sizeof(double) * 2 * CNR_TUNE_LEVELS * blocks;
    const size_t stripBytes = sizeof(uint16_t) * static_cast<size_t>(sumElems) * (kBlockPixels / 2);
    const size_t rowBytes = sizeof(uint32_t) * static_cast<size_t>(sumElems);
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
    uint16_t *strip = reinterpret_cast<uint16_t *>(memory + energyBytes);
    uint32_t *rowEnergy = reinterpret_cast<uint32_t *>(memory + energyBytes + stripBytes);

    const int side1 = kBlockPixels / 2;  // first-level positions per block side
    const double perBlock1 = 1.0 / (16.0 * side1 * side1);
    for (int by = 0; by < down; ++by) {
        for (int r = 0; r < side1; ++r) {
            const uint8_t *row0 = chroma + static_cast<size_t>(by * kBlockPixels + 2 * r) * w;
            haarRows(row0, row0 + w, elems, strip + static_cast<size_t>(r) * sumElems, rowEnergy);
            for (int bx = 0; bx < across; ++bx) {
                uint32_t total[2] = {0, 0};  // at most 16 energies of 780300
                for (int e = bx * 2 * side1; e < (bx + 1) * 2 * side1; e += 2) {
                    total[0] += rowEnergy[e];
                    total[1] += rowEnergy[e + 1];
                }
                for (int c = 0; c < 2; ++c) {
                    blockEnergy[c][0][by * across + bx] += static_cast<double>(total[c]) * perBlock1;
                }
            }
        }
        coarserLevels(strip, sumElems, rowEnergy, blockEnergy, by * across);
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
