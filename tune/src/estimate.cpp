// SPDX-License-Identifier: BSD-2-Clause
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
//
// A busy photograph has no flat blocks: its own fine chroma texture (moss,
// foliage, gravel) is in every block and would read as noise, most at low
// noise. Natural images have a power spectrum falling as 1 / f^2, so the fit
// carries a fourth term of that shape (kTextureResponse) beside the three of
// the noise, and its energy is left out of the noise variance. The texture
// term rises steadily towards the finer levels, which no mix of the noise
// components does, so on noise alone it stays near 0.
//
// The model knows the shapes of its components, and a camera's noise has
// other shapes: demosaicing, the colour matrix, sharpening and compression
// make it finer or coarser than the model's, and it depends on brightness,
// so the flattest blocks (often bright sky or deep shadow) are not the
// noisiest. A second measure holds for noise of any shape up to the scale of
// its blocks: the variance of each 8x8-pixel chroma block about the plane
// that fits it best (a smooth gradient leaves nothing), taken per brightness
// bin, where the chroma texture that comes with luma detail is taken out by
// its trend against the luma's variance (trendedVariance), and the bins
// weighted by their share of the frame. The model sees blotches
// coarser than those blocks; the binned measure sees shapes and brightness
// dependence the model does not. Each reads low on the noise the other is
// built for and neither reads structure as less than it is, so the estimate
// of a channel is the larger of the two.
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
constexpr int kComponents = 3;            // of the noise
constexpr int kTerms = kComponents + 1;   // and the image texture, last
constexpr int64_t kMaxBlocks = 1 << 24;  // a frame of 16 G pixels: beyond any sensor
// Both measures read a sample of the frame's rows of blocks, evenly spaced,
// enough for their statistics and no more: the estimate must cost little
// beside the denoising of the same frame. Frames with fewer blocks are read
// whole.
constexpr int kModelTargetBlocks = 64;
constexpr int kBinnedTargetBlocks = 1024;

// Every step-th of `count` rows of blocks, `across` blocks each, for about
// `target` blocks: the step, the first row (centring the sample) and the
// number of rows read.
void sampleRows(int count, int across, int target, int *step, int *first, int *rows)
{
    *step = std::max(1, static_cast<int>(static_cast<int64_t>(count) * across / target));
    *rows = (count + *step - 1) / *step;
    *first = (count - 1 - (*rows - 1) * *step) / 2;
}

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

// Solves the k x k system m x = v (k <= kTerms) by Gaussian elimination with
// partial pivoting; false when it is singular.
bool solve(double m[kTerms][kTerms], double v[kTerms], int k, double x[kTerms])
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

// The energy that term t (a noise component, or the texture last) leaves in
// pyramid level l + 1 per unit variance.
double response(int l, int t)
{
    return t < kComponents ? kNoiseResponse[l][t] : kTextureResponse[l];
}

// Non-negative least squares of the terms' responses x = energy, by trying
// every set of free terms (there are fifteen) and keeping the feasible fit
// with the smallest residual. variance[kComponents] is the texture's.
void fitComponents(const double energy[CNR_TUNE_LEVELS], double variance[kTerms])
{
    double best = 0;
    for (int l = 0; l < CNR_TUNE_LEVELS; ++l) {
        best += energy[l] * energy[l];
    }
    for (int c = 0; c < kTerms; ++c) {
        variance[c] = 0;
    }
    for (int set = 1; set < (1 << kTerms); ++set) {
        int index[kTerms], k = 0;
        for (int c = 0; c < kTerms; ++c) {
            if (set & (1 << c)) {
                index[k++] = c;
            }
        }
        double m[kTerms][kTerms] = {}, v[kTerms] = {}, x[kTerms] = {};
        for (int i = 0; i < k; ++i) {
            for (int l = 0; l < CNR_TUNE_LEVELS; ++l) {
                v[i] += response(l, index[i]) * energy[l];
                for (int j = 0; j < k; ++j) {
                    m[i][j] += response(l, index[i]) * response(l, index[j]);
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
                fit += response(l, index[i]) * x[i];
            }
            residual += (fit - energy[l]) * (fit - energy[l]);
        }
        if (residual < best) {
            best = residual;
            for (int c = 0; c < kTerms; ++c) {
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

// ---- The brightness-binned measure ---------------------------------------

constexpr int kRun = 8;                  // block side in chroma pixels
constexpr int kRunSamples = kRun * kRun;
constexpr double kMomentNorm = 1344.0;   // sum of (2x - 7)^2 over a block: 8 * 168
constexpr int kMinBinBlocks = 6;         // fewer blocks than this: the bin is not measured
constexpr double kFlatShare = 0.2;       // the flattest share of a sparse bin's blocks that is measured
constexpr int kTrendSlices = 4;          // a bin of at least 4 * kTrendSlices blocks: cut by luma variance
constexpr int kTrendUsed = 3;            // the least busy slices that give the trend
constexpr double kTrendQuantile = 0.25;  // of the channel variance in each slice
constexpr double kTrendSlope = 0.1;      // the steepest texture trend, chroma over luma variance
// The median over the flattest blocks reads pure noise low by the spread of
// block variances, and a block of 8x8 pixels holds only the finer part of
// correlated noise; this factor puts the measure on the scale of the noise's
// std. Fitted once, on the fitting photographs put through a simulated camera
// (two demosaics, with and without JPEG, five gains): the factor that leaves
// no mean error at the heavier gains, where texture adds nothing.
constexpr double kBinnedGain = 1.18;

// A block's sample variance about its least-squares plane, from the sums of
// its samples (s), their squares (q) and their moments across (mx) and down
// (my), each moment weighted by 2x - 7 (2y - 7).
double planeResidual(double s, double q, double mx, double my)
{
    const double residual = q - s * s / kRunSamples - (mx * mx + my * my) / kMomentNorm;
    return residual > 0 ? residual / (kRunSamples - 3) : 0.0;
}

// The median of n values; reorders them.
double median(double *values, int n)
{
    const int mid = n / 2;
    std::nth_element(values, values + mid, values + n);
    if (n % 2 == 1) {
        return values[mid];
    }
    return 0.5 * (values[mid] + *std::max_element(values, values + mid));
}

struct BlockStats {
    float luma;        // mean luma (0..255), or 0 without luma
    float lumaVar;     // luma variance about its plane, at chroma resolution
    float var[2];      // each channel's variance about its plane
};

// Per-block statistics of the 8x8-pixel chroma blocks of every step-th row
// of blocks from the first, `rows` rows in all. `moments` holds a row of
// chroma moments (6 per run) and one of luma moments (3 per run); `acc` 12
// accumulators per run: per channel the sum, squares, moment across and
// moment down, then the same of the luma's 2x2 sums.
void blockStatistics(const uint8_t *luma, const uint8_t *chroma, int w, int across, int first, int step, int rows,
                     int32_t *moments, int64_t *acc, BlockStats *stats)
{
    int32_t *chromaMoments = moments, *lumaMoments = moments + 6 * across;
    for (int sample = 0; sample < rows; ++sample) {
        const int by = first + sample * step;
        memset(acc, 0, sizeof(int64_t) * 12 * across);
        for (int y = 0; y < kRun; ++y) {
            const int row = by * kRun + y, weight = 2 * y - 7;
            chromaRowMoments(chroma + static_cast<size_t>(row) * w, across, chromaMoments);
            if (luma != nullptr) {
                const uint8_t *l0 = luma + static_cast<size_t>(2 * row) * w;
                lumaRowMoments(l0, l0 + w, across, lumaMoments);
            }
            for (int b = 0; b < across; ++b) {
                int64_t *a = acc + 12 * b;
                for (int k = 0; k < (luma != nullptr ? 3 : 2); ++k) {
                    const int32_t *m = k < 2 ? chromaMoments + 6 * b + 3 * k : lumaMoments + 3 * b;
                    a[4 * k] += m[0];
                    a[4 * k + 1] += m[1];
                    a[4 * k + 2] += m[2];
                    a[4 * k + 3] += static_cast<int64_t>(weight) * m[0];
                }
            }
        }
        for (int b = 0; b < across; ++b) {
            const int64_t *a = acc + 12 * b;
            double v[3] = {0, 0, 0};
            for (int k = 0; k < (luma != nullptr ? 3 : 2); ++k) {
                v[k] = planeResidual(static_cast<double>(a[4 * k]), static_cast<double>(a[4 * k + 1]),
                                     static_cast<double>(a[4 * k + 2]), static_cast<double>(a[4 * k + 3]));
            }
            BlockStats &st = stats[sample * across + b];
            st.var[0] = static_cast<float>(v[0]);
            st.var[1] = static_cast<float>(v[1]);
            // The luma samples are 2x2 sums: four times the luma at chroma resolution.
            st.luma = static_cast<float>(static_cast<double>(a[8]) / (4.0 * kRunSamples));
            st.lumaVar = static_cast<float>(v[2] / 16.0);
        }
    }
}

// A bin with few blocks: each block scores its channel variance and its
// luma variance (with luma), each over the bin's median; the median variance
// of the flattest kFlatShare by that score. `tmp` holds n doubles.
double flattestVariance(const BlockStats *bin, int n, int c, bool withLuma, double *tmp)
{
    for (int i = 0; i < n; ++i) {
        tmp[i] = bin[i].var[c];
    }
    const double medVar = median(tmp, n) + 1e-6;
    for (int i = 0; i < n; ++i) {
        tmp[i] = bin[i].lumaVar;
    }
    const double medLuma = median(tmp, n) + 1e-6;
    const auto score = [&](int i) { return bin[i].var[c] / medVar + (withLuma ? bin[i].lumaVar / medLuma : 0.0); };
    for (int i = 0; i < n; ++i) {
        tmp[i] = score(i);
    }
    const double limit = quantile(tmp, n, kFlatShare);
    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (score(i) <= limit) {
            tmp[k++] = bin[i].var[c];
        }
    }
    return median(tmp, k);
}

// Orders blocks by luma variance, then by their variances: a total order,
// so that partitions of equal blocks are the same on every run.
bool busier(const BlockStats &a, const BlockStats &b)
{
    if (a.lumaVar != b.lumaVar) {
        return a.lumaVar < b.lumaVar;
    }
    return a.var[0] != b.var[0] ? a.var[0] < b.var[0] : a.var[1] < b.var[1];
}

// A bin with enough blocks: its chroma texture, which rises with the luma's
// (false colour and fine coloured detail sit where the luma is busy), is
// taken out by its trend. The blocks are cut into kTrendSlices slices by
// luma variance (`bin` is partitioned so, in place); in the kTrendUsed least
// busy slices, the kTrendQuantile quantile of each channel's variance
// against the slice's median luma variance gives a line, whose value at no
// luma detail is the noise. Noise itself rises with the luma's noise from
// block to block, far more steeply than texture does, so the slope is capped
// at kTrendSlope; a falling line is read as flat. `tmp` holds n doubles.
void trendedVariance(BlockStats *bin, int n, double *tmp, double variance[2])
{
    int bounds[kTrendUsed + 1];
    bounds[0] = 0;
    for (int k = 0; k < kTrendUsed; ++k) {
        bounds[k + 1] = bounds[k] + n / kTrendSlices + (k < n % kTrendSlices ? 1 : 0);
        std::nth_element(bin + bounds[k], bin + bounds[k + 1], bin + n, busier);
    }
    double x[kTrendUsed], y[2][kTrendUsed];
    for (int k = 0; k < kTrendUsed; ++k) {
        const int from = bounds[k], size = bounds[k + 1] - from;
        for (int i = 0; i < size; ++i) {
            tmp[i] = bin[from + i].lumaVar;
        }
        x[k] = median(tmp, size);
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < size; ++i) {
                tmp[i] = bin[from + i].var[c];
            }
            y[c][k] = quantile(tmp, size, kTrendQuantile);
        }
    }
    double mx = 0;
    for (int k = 0; k < kTrendUsed; ++k) {
        mx += x[k] / kTrendUsed;
    }
    for (int c = 0; c < 2; ++c) {
        double my = 0, sxx = 0, sxy = 0;
        for (int k = 0; k < kTrendUsed; ++k) {
            my += y[c][k] / kTrendUsed;
        }
        for (int k = 0; k < kTrendUsed; ++k) {
            sxx += (x[k] - mx) * (x[k] - mx);
            sxy += (x[k] - mx) * (y[c][k] - my);
        }
        const double slope = std::min(sxx > 0 ? sxy / sxx : 0.0, kTrendSlope);
        const double atZero = slope > 0 ? my - slope * mx : my;
        variance[c] = std::clamp(atZero, 0.0, *std::min_element(y[c], y[c] + kTrendUsed));
    }
}

// The binned measure of both channels from the blocks' statistics: each bin
// by its trend (trendedVariance), or when it has few blocks or there is no
// luma by its flattest blocks (flattestVariance); bins too sparse for
// either take the nearest measured bin's. `scratch` holds 4 * count doubles
// (a copy of a bin's statistics, then a scratch row). Fills std[2] and the
// profile's bins.
void binnedMeasure(const BlockStats *stats, int count, bool withLuma, double *scratch, double std[2],
                   CnrNoiseProfile *profile)
{
    const auto binOfLuma = [](const BlockStats &st) {
        return std::min(CNR_TUNE_PROFILE_BINS - 1,
                        static_cast<int>(st.luma * static_cast<float>(CNR_TUNE_PROFILE_BINS) / 256.0f));
    };
    // A frame so small that no brightness bin holds enough blocks is measured
    // in one bin, as without luma.
    bool binned = withLuma;
    if (withLuma) {
        int counts[CNR_TUNE_PROFILE_BINS] = {};
        for (int i = 0; i < count; ++i) {
            ++counts[binOfLuma(stats[i])];
        }
        binned = *std::max_element(counts, counts + CNR_TUNE_PROFILE_BINS) >= kMinBinBlocks;
    }
    const int bins = binned ? CNR_TUNE_PROFILE_BINS : 1;
    const auto binOf = [&](const BlockStats &st) { return binned ? binOfLuma(st) : 0; };
    int blocks[CNR_TUNE_PROFILE_BINS] = {};
    double lumaSum[CNR_TUNE_PROFILE_BINS] = {};
    for (int i = 0; i < count; ++i) {
        ++blocks[binOf(stats[i])];
        lumaSum[binOf(stats[i])] += stats[i].luma;
    }
    BlockStats *bin = reinterpret_cast<BlockStats *>(scratch);
    double *tmp = scratch + 3 * static_cast<size_t>(count);
    double binVar[2][CNR_TUNE_PROFILE_BINS];
    bool measured[CNR_TUNE_PROFILE_BINS] = {};
    for (int b = 0; b < bins; ++b) {
        if (blocks[b] < kMinBinBlocks) {
            continue;
        }
        measured[b] = true;
        int n = 0;
        for (int i = 0; i < count; ++i) {
            if (binOf(stats[i]) == b) {
                bin[n++] = stats[i];
            }
        }
        if (withLuma && n >= kTrendSlices * 4) {
            double variance[2];
            trendedVariance(bin, n, tmp, variance);
            binVar[0][b] = variance[0];
            binVar[1][b] = variance[1];
        } else {
            for (int c = 0; c < 2; ++c) {
                binVar[c][b] = flattestVariance(bin, n, c, withLuma, tmp);
            }
        }
    }
    for (int c = 0; c < 2; ++c) {
        double total = 0;
        int weight = 0;
        for (int b = 0; b < bins; ++b) {
            if (blocks[b] == 0) {
                continue;
            }
            int from = b;
            if (!measured[b]) {  // the nearest measured bin, the darker on a tie
                from = -1;
                for (int d = 1; d < bins && from < 0; ++d) {
                    if (b - d >= 0 && measured[b - d]) {
                        from = b - d;
                    } else if (b + d < bins && measured[b + d]) {
                        from = b + d;
                    }
                }
            }
            if (from < 0) {
                continue;
            }
            total += binVar[c][from] * blocks[b];
            weight += blocks[b];
        }
        std[c] = weight > 0 ? kBinnedGain * sqrt(total / weight) : 0.0;
    }
    if (profile != nullptr) {
        profile->bins = bins;
        for (int b = 0; b < CNR_TUNE_PROFILE_BINS; ++b) {
            const bool in = b < bins;
            profile->blocks[b] = in ? blocks[b] : 0;
            profile->luma[b] = in && blocks[b] > 0 ? static_cast<float>(lumaSum[b] / blocks[b]) : -1.0f;
            for (int c = 0; c < 2; ++c) {
                profile->channel[c][b] =
                    in && measured[b] ? static_cast<float>(kBinnedGain * sqrt(binVar[c][b])) : -1.0f;
            }
        }
        profile->binned[0] = static_cast<float>(std[0]);
        profile->binned[1] = static_cast<float>(std[1]);
    }
}

}  // namespace

}  // namespace cnrtune

extern "C" int cnr_tune_estimate(const uint8_t *chroma, int w, int h, CnrNoiseEstimate *estimate)
{
    return cnr_tune_estimate_frame(nullptr, chroma, w, h, estimate, nullptr);
}

extern "C" int cnr_tune_estimate_frame(const uint8_t *luma, const uint8_t *chroma, int w, int h,
                                       CnrNoiseEstimate *estimate, CnrNoiseProfile *profile)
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
    int stepM, firstM, stripsM;
    sampleRows(down, across, kModelTargetBlocks, &stepM, &firstM, &stripsM);
    const int blocks = across * stripsM;  // the model's blocks read
    const int elems = across * kBlockPixels * 2;  // bytes of a row that whole blocks cover
    const int sumElems = elems / 2;               // first-level outputs per row pair

    // The binned measure's 8x8 blocks.
    const int runsAcross = w / (2 * kRun), runsDown = (h / 2) / kRun;
    int stepB, firstB, rowsB;
    sampleRows(runsDown, runsAcross, kBinnedTargetBlocks, &stepB, &firstB, &rowsB);
    const int runBlocks = runsAcross * rowsB;  // the binned measure's blocks read

    // One allocation: the blocks' energies per channel and level, a strip's
    // first-level sums (replaced by the coarser levels' in turn) and a row
    // of energies; then the binned measure's block statistics, its row
    // moments and accumulators, and its scratch.
    const size_t energyBytes = sizeof(double) * 2 * CNR_TUNE_LEVELS * blocks;
    const size_t stripBytes = sizeof(uint16_t) * static_cast<size_t>(sumElems) * (kBlockPixels / 2);
    const size_t rowBytes = sizeof(uint32_t) * static_cast<size_t>(sumElems);
    const size_t modelBytes = (energyBytes + stripBytes + rowBytes + 7) & ~static_cast<size_t>(7);
    const size_t statsBytes = sizeof(BlockStats) * static_cast<size_t>(runBlocks);
    const size_t accBytes = sizeof(int64_t) * 12 * static_cast<size_t>(runsAcross);
    const size_t momentBytes = sizeof(int32_t) * 9 * static_cast<size_t>(runsAcross);
    static_assert(sizeof(BlockStats) <= 3 * sizeof(double), "a bin's copy fits its share of the scratch");
    const size_t scratchBytes = sizeof(double) * 4 * static_cast<size_t>(runBlocks);
    unsigned char *memory =
        static_cast<unsigned char *>(malloc(modelBytes + statsBytes + accBytes + momentBytes + scratchBytes));
    if (memory == nullptr) {
        return -1;
    }
    BlockStats *stats = reinterpret_cast<BlockStats *>(memory + modelBytes);
    int64_t *acc = reinterpret_cast<int64_t *>(memory + modelBytes + statsBytes);
    int32_t *moments = reinterpret_cast<int32_t *>(memory + modelBytes + statsBytes + accBytes);
    double *scratch = reinterpret_cast<double *>(memory + modelBytes + statsBytes + accBytes + momentBytes);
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
    for (int k = 0; k < stripsM; ++k) {
        const int by = firstM + k * stepM;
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
                    blockEnergy[c][0][k * across + bx] += static_cast<double>(total[c]) * perBlock1;
                }
            }
        }
        coarserLevels(strip, sumElems, rowEnergy, blockEnergy, k * across);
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
        double component[kTerms];
        fitComponents(energy, component);
        variance[c] = 0;
        for (int k = 0; k < kComponents; ++k) {
            variance[c] += component[k];
            estimate->component[c][k] = static_cast<float>(sqrt(component[k]));
        }
        estimate->texture[c] = static_cast<float>(sqrt(component[kComponents]));
    }

    blockStatistics(luma, chroma, w, runsAcross, firstB, stepB, rowsB, moments, acc, stats);
    CnrNoiseProfile local;
    CnrNoiseProfile *p = profile != nullptr ? profile : &local;
    memset(p, 0, sizeof *p);
    double binned[2];
    binnedMeasure(stats, runBlocks, luma != nullptr, scratch, binned, p);
    p->luma_detail = -1.0f;
    if (luma != nullptr) {
        for (int i = 0; i < runBlocks; ++i) {
            scratch[i] = stats[i].lumaVar;
        }
        p->luma_detail = static_cast<float>(median(scratch, runBlocks));
    }
    // No 8-bit samples spread more than half of them at 0 and half at 255
    // (a std of 127.5); the model's fit can read more on a pattern no noise
    // makes (a checkerboard), and the estimate is held to what the data can be.
    constexpr double kMaxStd = 127.5;
    for (int c = 0; c < 2; ++c) {
        const double model = std::min(sqrt(variance[c]), kMaxStd);
        p->model[c] = static_cast<float>(model);
        binned[c] = std::min(binned[c], kMaxStd);
        p->binned[c] = std::min(p->binned[c], static_cast<float>(kMaxStd));
        for (int b = 0; b < p->bins; ++b) {
            p->channel[c][b] = std::min(p->channel[c][b], static_cast<float>(kMaxStd));
        }
        const double chosen = std::min(std::max(model, binned[c]), kMaxStd);
        variance[c] = chosen * chosen;
        estimate->channel[c] = static_cast<float>(chosen);
    }
    estimate->overall = static_cast<float>(sqrt((variance[0] + variance[1]) / 2));
    free(memory);
    return 0;
}

extern "C" float cnr_tune_busy_factor(float noise, float ratio, const CnrNoiseProfile *profile)
{
    if (profile == nullptr || !(profile->luma_detail >= 0) || !(noise > 0) || !(ratio > 0)) {
        return 1.0f;
    }
    const double detail = profile->luma_detail / (static_cast<double>(noise) * noise);
    const double factor = detail > ratio ? ratio / detail : 1.0;
    return static_cast<float>(std::max(factor, static_cast<double>(CNR_TUNE_BUSY_FLOOR)));
}

extern "C" float cnr_tune_level(const CnrNoiseEstimate *estimate, const CnrNoiseProfile *profile)
{
    if (estimate == nullptr) {
        return 0.0f;
    }
    return estimate->overall * cnr_tune_busy_factor(estimate->overall, CNR_TUNE_BUSY_FINE, profile);
}
