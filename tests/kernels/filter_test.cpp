// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <limits.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kernels/filter_levels.h"
#include "kernels/ref/kernels_ref.h"
#include "pipeline/ref/kernel_table.h"
#include "support/faults.h"
#include "support/workspace.h"

using cnrtest::Fault;
using cnrtest::Workspace;

namespace {

constexpr int kSpatialEntries = 25;
constexpr int kRangeEntries = 64;

using Filter = cnrref::FilterKernel;
// The kernel's reference and vector forms, from the kernel table.
using Kernel = cnrref::NamedForm<Filter>;
const auto kKernels = cnrref::bothForms<Filter>("filter");
const Kernel &kReference = kKernels[0];
const Kernel &kVector = kKernels[1];
const auto kWeights = cnrref::bothForms<cnrref::GenWeightKernel>("genWeight");
using Weights = cnrref::NamedForm<cnrref::GenWeightKernel>;

// The vector forms held to the references: the exported kernel and, on an
// x86-64 host, the copy of every level this processor runs, each called
// directly (whatever level the exported kernel picked).
std::vector<Kernel> vectorFilters()
{
    std::vector<Kernel> forms = {kVector};
#if defined(__x86_64__)
    for (int k = 0; k <= cnrX86Level(); ++k) {
        const CnrFilterLevel *level = cnrFilterLevel(static_cast<CnrX86Level>(k));
        forms.push_back({level->name, level->filter});
    }
#endif
    return forms;
}

std::vector<Weights> vectorWeights()
{
    std::vector<Weights> forms = {kWeights[1]};
#if defined(__x86_64__)
    for (int k = 0; k <= cnrX86Level(); ++k) {
        const CnrFilterLevel *level = cnrFilterLevel(static_cast<CnrX86Level>(k));
        forms.push_back({level->name, level->genWeight});
    }
#endif
    return forms;
}

// Weight tables on the heap at exactly their sizes, so that a read past a
// table is caught by the address sanitizer. [channel][layer - 2].
struct Tables {
    std::vector<uint8_t> spatial[2][3];
    std::vector<uint8_t> range[2][3];
    CnrTuning record{};

    Tables()
    {
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 3; ++k) {
                spatial[c][k].assign(kSpatialEntries, 0);
                range[c][k].assign(kRangeEntries, 0);
            }
        }
    }
    // The same spatial and range weights for every layer and channel.
    void setAll(const std::vector<uint8_t> &s, const std::vector<uint8_t> &r)
    {
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 3; ++k) {
                spatial[c][k] = s;
                range[c][k] = r;
            }
        }
    }
    // Random weights up to `top`; now and then sparse, so that some windows
    // have a weight sum of 0.
    void randomize(std::mt19937 &rng, int top = 255)
    {
        const int zeros = static_cast<int>(rng() % 4) == 0 ? 80 : 10;
        std::uniform_int_distribution<int> pct(0, 99), byte(0, top);
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 3; ++k) {
                for (uint8_t &v : spatial[c][k]) {
                    v = static_cast<uint8_t>(pct(rng) < zeros ? 0 : byte(rng));
                }
                for (uint8_t &v : range[c][k]) {
                    v = static_cast<uint8_t>(pct(rng) < zeros ? 0 : byte(rng));
                }
            }
        }
    }
    const CnrTuning *get()
    {
        for (int k = 0; k < 3; ++k) {
            record.spatial0[k] = spatial[0][k].data();
            record.spatial1[k] = spatial[1][k].data();
            record.range0[k] = range[0][k].data();
            record.range1[k] = range[1][k].data();
        }
        return &record;
    }
};

std::vector<uint8_t> flat(int n, int v)
{
    return std::vector<uint8_t>(static_cast<size_t>(n), static_cast<uint8_t>(v));
}

// Spatial weights with only the given positions set.
std::vector<uint8_t> spatialAt(std::initializer_list<int> positions, int v = 1)
{
    std::vector<uint8_t> s = flat(kSpatialEntries, 0);
    for (int p : positions) {
        s[p] = static_cast<uint8_t>(v);
    }
    return s;
}

// Writes the 25 samples of channel c of the window of ll element (y, e + c)
// into mirror[layer].
void setWindow(Workspace &ws, int layer, int y, int e, int c, const int16_t samples[25])
{
    const int stride = ws.width(layer) + 8;
    int16_t *m = ws.layers()->mirror[layer];
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            m[(y + i) * stride + e + 2 * j + c] = samples[5 * i + j];
        }
    }
}

// The result of filtering one window of channel 0 at ll element (0, 0),
// with the given tables for channel 0.
int filterOneWindow(const Kernel &kernel, const int16_t samples[25], const std::vector<uint8_t> &spatial,
                    const std::vector<uint8_t> &range)
{
    Workspace ws(16, 8);  // layer 2: 2 x 2 pixels
    std::mt19937 rng(7);
    ws.fill(rng, 0, 255);
    setWindow(ws, 2, 0, 0, 0, samples);
    Tables t;
    t.setAll(spatial, range);
    EXPECT_EQ(kernel.run(t.get(), 2, ws.layers()), 0);
    return ws.layers()->ll[2][0];
}

TEST(Filter, ConstantWindowKeepsItsValue)
{
    std::mt19937 rng(11);
    for (const Kernel &kernel : kKernels) {
        for (int v : {0, 1, 37, 128, 254, 255}) {
            for (int layer = 2; layer <= 4; ++layer) {
                Workspace ws(104, 40);
                ws.fill(rng, 0, 255);
                std::fill(ws.layers()->mirror[layer],
                          ws.layers()->mirror[layer] + (ws.width(layer) + 8) * (ws.height(layer) + 4),
                          static_cast<int16_t>(v));
                Tables t;
                t.randomize(rng);
                for (int c = 0; c < 2; ++c) {
                    t.spatial[c][layer - 2][12] = static_cast<uint8_t>(1 + rng() % 255);
                    t.range[c][layer - 2][0] = static_cast<uint8_t>(1 + rng() % 255);
                }
                ASSERT_EQ(kernel.run(t.get(), layer, ws.layers()), 0);
                for (int i = 0; i < ws.width(layer) * ws.height(layer); ++i) {
                    ASSERT_EQ(ws.layers()->ll[layer][i], v) << kernel.name << " layer " << layer << " elem " << i;
                }
            }
        }
    }
}

TEST(Filter, CentreOnlySpatialWeightsLeaveTheBandUnchanged)
{
    std::mt19937 rng(12);
    for (const Kernel &kernel : kKernels) {
        for (int layer = 2; layer <= 4; ++layer) {
            Workspace ws(200, 70);
            ws.fill(rng, 0, 255);
            const std::vector<int16_t> band(ws.layers()->ll[layer],
                                            ws.layers()->ll[layer] + ws.width(layer) * ws.height(layer));
            edgeMirror(layer, ws.layers());
            Tables t;
            t.randomize(rng);
            for (int c = 0; c < 2; ++c) {
                t.spatial[c][layer - 2] = spatialAt({12}, static_cast<int>(1 + rng() % 255));
                t.range[c][layer - 2][0] = static_cast<uint8_t>(1 + rng() % 255);
            }
            ASSERT_EQ(kernel.run(t.get(), layer, ws.layers()), 0);
            for (size_t i = 0; i < band.size(); ++i) {
                ASSERT_EQ(ws.layers()->ll[layer][i], band[i]) << kernel.name << " layer " << layer << " elem " << i;
            }
        }
    }
}

TEST(Filter, WorkedExample)
{
    // Centre 100; twelve 102s and the centre weigh 4, six 106s weigh 2, six 200s
    // weigh 0: S = 64, N = 6568, (6568 + 32) / 64 = 103.
    std::vector<int16_t> others;
    others.insert(others.end(), 12, 102);
    others.insert(others.end(), 6, 106);
    others.insert(others.end(), 6, 200);
    std::vector<uint8_t> range = flat(kRangeEntries, 0);
    range[0] = 4;
    range[1] = 2;
    for (unsigned seed : {1u, 2u, 3u}) {
        std::shuffle(others.begin(), others.end(), std::mt19937(seed));
        int16_t samples[25];
        for (int p = 0, o = 0; p < 25; ++p) {
            samples[p] = p == 12 ? 100 : others[o++];
        }
        for (const Kernel &kernel : kKernels) {
            EXPECT_EQ(filterOneWindow(kernel, samples, flat(kSpatialEntries, 1), range), 103) << kernel.name;
        }
    }
}

TEST(Filter, RoundsHalvesUpward)
{
    // Mean of the centre and its right neighbour.
    struct Case {
        int centre, right, result;
    } cases[] = {{10, 11, 11}, {10, 12, 11}, {10, 13, 12}, {13, 10, 12}, {0, 255, 128}, {255, 254, 255}};
    for (const Case &c : cases) {
        int16_t samples[25];
        std::fill(samples, samples + 25, static_cast<int16_t>(77));
        samples[12] = static_cast<int16_t>(c.centre);
        samples[13] = static_cast<int16_t>(c.right);
        for (const Kernel &kernel : kKernels) {
            EXPECT_EQ(filterOneWindow(kernel, samples, spatialAt({12, 13}), flat(kRangeEntries, 1)), c.result)
                << kernel.name << " centre " << c.centre << " right " << c.right;
        }
    }
}

TEST(Filter, RangeStepsEveryFourLevels)
{
    // Only range entry 0 is set: a neighbour within 3 of the centre counts, one 4 away does not.
    struct Case {
        int right, result;
    } cases[] = {{100, 100}, {103, 102}, {97, 99}, {104, 100}, {96, 100}};
    std::vector<uint8_t> range = flat(kRangeEntries, 0);
    range[0] = 1;
    for (const Case &c : cases) {
        int16_t samples[25];
        std::fill(samples, samples + 25, static_cast<int16_t>(0));
        samples[12] = 100;
        samples[13] = static_cast<int16_t>(c.right);
        for (const Kernel &kernel : kKernels) {
            EXPECT_EQ(filterOneWindow(kernel, samples, spatialAt({12, 13}), range), c.result)
                << kernel.name << " right " << c.right;
        }
    }
}

TEST(Filter, BorderRowsFollowTheMirror)
{
    // Only spatial entry 2 (two rows up, same pixel): row 0 takes row 1, rows 1
    // and 2 take row 0, row 3 takes row 1.
    const int kSource[] = {1, 0, 0, 1};
    std::mt19937 rng(14);
    for (const Kernel &kernel : kKernels) {
        Workspace ws(32, 16);
        ASSERT_EQ(ws.height(2), 4);
        ws.fill(rng, 0, 255);
        const int w = ws.width(2);
        const std::vector<int16_t> band(ws.layers()->ll[2], ws.layers()->ll[2] + w * 4);
        edgeMirror(2, ws.layers());
        Tables t;
        t.setAll(spatialAt({2}, 9), flat(kRangeEntries, 5));
        ASSERT_EQ(kernel.run(t.get(), 2, ws.layers()), 0);
        for (int y = 0; y < 4; ++y) {
            for (int e = 0; e < w; ++e) {
                EXPECT_EQ(ws.layers()->ll[2][y * w + e], band[kSource[y] * w + e])
                    << kernel.name << " row " << y << " elem " << e;
            }
        }
    }
}

TEST(Filter, ChannelsAreIndependent)
{
    std::mt19937 rng(15);
    for (const Kernel &kernel : kKernels) {
        for (int changed = 0; changed < 2; ++changed) {
            const int kept = 1 - changed;
            Workspace a(120, 30), b(120, 30);
            a.fill(rng, 0, 255);
            b.copyFrom(a);
            const int layer = 2;
            const int n = (a.width(layer) + 8) * (a.height(layer) + 4);
            for (int i = changed; i < n; i += 2) {
                b.layers()->mirror[layer][i] = static_cast<int16_t>(rng() % 256);
            }
            Tables ta, tb;
            ta.randomize(rng);
            tb = ta;
            tb.randomize(rng);
            for (int k = 0; k < 3; ++k) {  // the kept channel's tables stay
                tb.spatial[kept][k] = ta.spatial[kept][k];
                tb.range[kept][k] = ta.range[kept][k];
            }
            ASSERT_EQ(kernel.run(ta.get(), layer, a.layers()), 0);
            ASSERT_EQ(kernel.run(tb.get(), layer, b.layers()), 0);
            int differing = 0;
            for (int i = 0; i < a.width(layer) * a.height(layer); ++i) {
                if (i % 2 == kept) {
                    ASSERT_EQ(a.layers()->ll[layer][i], b.layers()->ll[layer][i]) << kernel.name << " elem " << i;
                } else {
                    differing += a.layers()->ll[layer][i] != b.layers()->ll[layer][i];
                }
            }
            EXPECT_GT(differing, 0) << kernel.name << ": the change of channel " << changed << " had no effect";
        }
    }
}

TEST(Filter, ZeroWeightSumKeepsTheCentreSample)
{
    // Channel 0: every spatial weight 0. Channel 1: range entry 0 is 0, so a
    // window within 3 of its centre weighs nothing.
    std::mt19937 rng(16);
    for (const Kernel &kernel : kKernels) {
        Workspace ws(64, 24);
        ws.fill(rng, 0, 255);
        const int layer = 2;
        const int n = (ws.width(layer) + 8) * (ws.height(layer) + 4);
        int16_t *m = ws.layers()->mirror[layer];
        for (int i = 1; i < n; i += 2) {
            m[i] = static_cast<int16_t>(200 + (i / 2) % 4);  // 200..203
        }
        Tables t;
        t.randomize(rng);
        t.spatial[0][0] = flat(kSpatialEntries, 0);
        t.spatial[1][0] = flat(kSpatialEntries, 50);
        t.range[1][0] = flat(kRangeEntries, 90);
        t.range[1][0][0] = 0;
        ASSERT_EQ(kernel.run(t.get(), layer, ws.layers()), 0);
        const int w = ws.width(layer);
        for (int y = 0; y < ws.height(layer); ++y) {
            for (int e = 0; e < w; ++e) {
                EXPECT_EQ(ws.layers()->ll[layer][y * w + e], m[(y + 2) * (w + 8) + e + 4])
                    << kernel.name << " row " << y << " elem " << e;
            }
        }
    }
}

// One scratch allocation per call, before any size is looked at; an empty
// layer writes nothing.
TEST(Filter, EmptyLayersAllocateTheScratchAndWriteNothing)
{
    struct Size {
        int width, rows;
    } sizes[] = {{0, 8}, {16, 0}, {0, 0}, {64, 8}};
    std::mt19937 rng(17);
    for (const Size &s : sizes) {
        for (int layer = 2; layer <= 4; ++layer) {
            Workspace initial(s.width, s.rows), ws(s.width, s.rows);
            initial.fill(rng, 0, 255);
            ws.copyFrom(initial);
            Tables t;
            t.setAll(flat(kSpatialEntries, 1), flat(kRangeEntries, 1));
            cnrtest::FaultScope scope;
            EXPECT_EQ(filter(t.get(), layer, ws.layers()), 0);
            EXPECT_EQ(cnrtest::faultCalls(Fault::Malloc), 1) << "W=" << s.width << " R=" << s.rows;
            EXPECT_TRUE(cnrtest::logLines().empty());
            const bool empty = ws.width(layer) == 0 || ws.height(layer) == 0;
            if (empty) {
                EXPECT_EQ(ws.diff(initial), "") << "W=" << s.width << " R=" << s.rows << " layer " << layer;
            }
        }
    }
}

TEST(Filter, FailedScratchAllocationLeavesTheBand)
{
    std::mt19937 rng(18);
    for (int rows : {40, 0}) {
        Workspace initial(64, rows), ws(64, rows);
        initial.fill(rng, 0, 255);
        ws.copyFrom(initial);
        Tables t;
        t.setAll(flat(kSpatialEntries, 1), flat(kRangeEntries, 1));
        cnrtest::FaultScope scope;
        cnrtest::armFault(Fault::Malloc, 1);
        EXPECT_EQ(filter(t.get(), 2, ws.layers()), -1);
        EXPECT_EQ(cnrtest::logLines(), std::vector<std::string>{"L #, filter: filter: malloc fail.\n"});
        EXPECT_EQ(ws.diff(initial), "") << "R=" << rows;
    }
}

TEST(GenWeight, IndexesByMagnitudeOverFour)
{
    // Entry i of the table is 10 + i: the output names the index it used.
    std::vector<uint8_t> table(kRangeEntries);
    for (int i = 0; i < kRangeEntries; ++i) {
        table[i] = static_cast<uint8_t>(10 + i);
    }
    struct Case {
        int sample, index;
    } cases[] = {{100, 0}, {103, 0}, {97, 0}, {104, 1}, {96, 1}, {107, 1}, {108, 2}, {0, 25}, {255, 38}, {99, 0}};
    for (int at : {0, 7, 8, 12, 23, 24}) {  // each vector group and the scalar position
        for (const Case &c : cases) {
            std::vector<int16_t> window(25, 100);
            window[at] = static_cast<int16_t>(c.sample);
            std::vector<uint8_t> out(25);
            uint8_t *weights = out.data();
            genWeight(window.data(), &weights, table.data(), 100);
            for (int p = 0; p < 25; ++p) {
                EXPECT_EQ(out[p], 10 + (p == at ? c.index : 0)) << "sample " << c.sample << " at " << at << " p " << p;
            }
        }
    }
}

// genWeight against genWeightRef: random windows (in and beyond 0..255),
// centres (the window's own, random, and beyond 16 bits) and tables. The
// window, table and output are heap buffers of their exact sizes; the output
// has guard bytes after its 25 entries.
TEST(GenWeight, MatchesReference)
{
    const std::vector<Weights> forms = vectorWeights();
    std::mt19937 rng(19);
    const int kExtremes[] = {INT_MIN, -40000, -32768, -1, 256, 32767, 40000, INT_MAX};
    for (int trial = 0; trial < 4000; ++trial) {
        const bool wide = trial % 5 == 0;
        std::uniform_int_distribution<int> sample(wide ? -32768 : 0, wide ? 32767 : 255), byte(0, 255);
        std::vector<int16_t> window(25);
        for (int16_t &v : window) {
            v = static_cast<int16_t>(sample(rng));
        }
        std::vector<uint8_t> table(kRangeEntries);
        for (uint8_t &v : table) {
            v = static_cast<uint8_t>(byte(rng));
        }
        const int pick = trial % 8;
        const int centre = pick < 5 ? window[12] : (pick < 7 ? sample(rng) : kExtremes[trial / 8 % 8]);
        std::vector<uint8_t> ref(32, 0x5A);
        uint8_t *refOut = ref.data();
        kWeights[0].run(window.data(), &refOut, table.data(), centre);
        ASSERT_EQ(refOut, ref.data());
        for (const Weights &form : forms) {
            std::vector<uint8_t> vec(32, 0x5A);
            uint8_t *vecOut = vec.data();
            form.run(window.data(), &vecOut, table.data(), centre);
            ASSERT_EQ(vec, ref) << form.name << " trial " << trial << " centre " << centre;
            for (int g = 25; g < 32; ++g) {
                ASSERT_EQ(vec[g], 0x5A) << form.name << " trial " << trial;
            }
        }
    }
}

// filter against filterRef at layers 2..4 on workspaces from allocMemory,
// down to the smallest (a single pixel and row at every layer, where the last
// row loads run into ll[layer] at the block's end), over widths of every
// remainder of the 8-pixel vector step: random bands in and beyond 0..255,
// random tables. Whole workspaces compared; only ll[layer] changes. Every
// vector form (on x86-64, every level the processor runs) is checked.
TEST(Filter, MatchesReferenceOnRandomBands)
{
    const std::vector<Kernel> forms = vectorFilters();
    std::vector<int> widths = {2, 4, 6, 30, 62, 94, 1000};
    for (int w = 8; w <= 136; w += 8) {
        widths.push_back(w);
    }
    const int rows[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33};
    std::mt19937 rng(2020);
    for (int width : widths) {
        for (int r : rows) {
            Workspace initial(width, r), ref(width, r), vec(width, r);
            initial.fill(rng, 0, 255);
            for (int layer = 2; layer <= 4; ++layer) {
                WltLayers *l = initial.layers();
                const int n = (initial.width(layer) + 8) * (initial.height(layer) + 4);
                const bool wide = rng() % 4 == 0;
                if (wide) {  // beyond the range that reaches the filter
                    std::uniform_int_distribution<int> sample(-32768, 32767);
                    for (int i = 0; i < n; ++i) {
                        l->mirror[layer][i] = static_cast<int16_t>(sample(rng));
                    }
                }
                // With wide samples, weights up to 181 keep every weighted sample
                // (at most 65535 * 181 * 181) below 2^31: the host's emulation of
                // the unsigned 16x16 -> 32-bit multiply computes in signed lanes.
                Tables t;
                t.randomize(rng, wide ? 181 : 255);
                ref.copyFrom(initial);
                const std::string where =
                    "W=" + std::to_string(width) + " R=" + std::to_string(r) + " layer " + std::to_string(layer);
                ASSERT_EQ(kReference.run(t.get(), layer, ref.layers()), 0) << where;
                for (const Kernel &form : forms) {
                    vec.copyFrom(initial);
                    ASSERT_EQ(form.run(t.get(), layer, vec.layers()), 0) << form.name << " " << where;
                    ASSERT_EQ(vec.diff(ref), "") << form.name << " " << where;
                    ASSERT_EQ(cnrtest::diffOutside(initial, vec, {"ll[" + std::to_string(layer) + "]"}), "")
                        << form.name << " " << where;
                }
            }
        }
    }
}

TEST(Filter, OneTableInSeveralFieldsActsAsCopies)
{
    std::mt19937 rng(21);
    Tables separate;
    separate.randomize(rng);
    separate.spatial[0][0][12] = 3;
    separate.range[0][0][0] = 7;
    // The same weights as separate copies, and as one table address in every field.
    separate.setAll(separate.spatial[0][0], separate.range[0][0]);
    CnrTuning shared = *separate.get();
    for (int k = 0; k < 3; ++k) {
        shared.spatial0[k] = shared.spatial1[k] = separate.spatial[0][0].data();
        shared.range0[k] = shared.range1[k] = separate.range[0][0].data();
    }
    for (const Kernel &kernel : kKernels) {
        for (int layer = 2; layer <= 4; ++layer) {
            Workspace a(96, 50), b(96, 50);
            a.fill(rng, 0, 255);
            b.copyFrom(a);
            ASSERT_EQ(kernel.run(separate.get(), layer, a.layers()), 0);
            ASSERT_EQ(kernel.run(&shared, layer, b.layers()), 0);
            EXPECT_EQ(b.diff(a), "") << kernel.name << " layer " << layer;
        }
    }
}

}  // namespace
