// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "cnr_kernels.h"
#include "pipeline/ref/pipeline_ref.h"
#include "pipeline/stripe.h"
#include "pipeline/stripe_geometry.h"
#include "pipeline/workspace.h"
#include "support/faults.h"
#include "support/plane.h"
#include "support/tuning.h"

namespace {

using cnrtest::Fault;
using cnrtest::FaultScope;

using cnrtest::randomPlane;

// Restores cnr_thread_num, which these tests set as a frame would.
struct StripeCount {
    // The kernel takes its stripe count from a global, not an argument. The initialiser saves the
    // old count before the body overwrites it, and the destructor puts it back even when an ASSERT
    // returns early from the test.
    explicit StripeCount(int n) : saved(cnr_thread_num) { cnr_thread_num = n; }
    ~StripeCount() { cnr_thread_num = saved; }
    int saved;
};

// Runs writeBack and the reference on the same input and compares the whole buffers. Widths rise
// in steps of 8, so the part of a row left over after full vector steps takes each multiple of 8.
TEST(WriteBack, MatchesReferenceOverEveryRemainder)
{
    std::mt19937 rng(99);
    // The range spills over both ends of 0..255, so ordinary elements exercise both clamps.
    std::uniform_int_distribution<int> d(-400, 700);
    for (int width = 8; width <= 200; width += 8) {
        for (int rows : {1, 2, 5}) {
            std::vector<int16_t> src(static_cast<size_t>(width) * rows);
            for (auto &v : src) {
                v = static_cast<int16_t>(d(rng));
            }
            // The extremes of int16_t sit in the first and last elements, where the clamp meets
            // its largest inputs and the loop its two ends.
            src[0] = -32768;
            src[src.size() - 1] = 32767;
            // One guard byte before and after each output.
            std::vector<uint8_t> a(src.size() + 2, 0x5A), b(src.size() + 2, 0x5A);
            // The offset of 1 skips the leading guard byte. Since a and b are compared whole, a
            // stray write by only one of the two functions shows up as a guard that is no longer
            // 0x5A.
            writeBack(src.data(), a.data() + 1, width, rows);
            writeBackRef(src.data(), b.data() + 1, width, rows);
            ASSERT_EQ(a, b) << "width " << width << " rows " << rows;
            // Agreement alone would also hold if both functions clamped wrongly, so the reference
            // is pinned here: -32768 must give 0 and, at the last output byte, 32767 must give
            // 255. Index 1 is the first output because index 0 is the guard.
            ASSERT_EQ(b[1], 0);
            ASSERT_EQ(b[src.size()], 255);
        }
    }
}

// Rows of the stripe that each stripe count and part writes back.
struct OwnedCase {
    // Here rows is the height of the stripe itself, not of a frame, and part is the index handed
    // to cnr_function.
    int stripes, part, rows;
    // Both ends are inclusive and count from the top of the stripe, unlike the half-open RowSpan
    // used further down.
    int firstWritten, lastWritten;  // -1, -1: none
};

class WrittenRows : public ::testing::TestWithParam<OwnedCase> {};

// Denoises the same rows twice, once as a single stripe and once as the given part. Rows the part
// owns must match the first result, and the others must still hold the input.
TEST_P(WrittenRows, OnlyTheStripesOwnRowsChange)
{
    const OwnedCase &c = GetParam();
    const int width = 24;  // 16 elements in vector steps, 8 in the remainder
    cnrtest::OwnedTuning tuning(20, 15, 10, 6, 1.2, 12.0);
    const std::vector<uint8_t> original = randomPlane(width, c.rows, 5);

    // The stripe count decides which rows are written back, not how they are filtered, so a
    // one-stripe run supplies the expected bytes for each case.
    std::vector<uint8_t> whole = original;
    {
        StripeCount one(1);
        ASSERT_EQ(cnr_function(whole.data(), width, c.rows, tuning.get(), 0), 0);
    }
    std::vector<uint8_t> plane = original;
    {
        StripeCount n(c.stripes);
        ASSERT_EQ(cnr_function(plane.data(), width, c.rows, tuning.get(), static_cast<int16_t>(c.part)), 0);
    }
    for (int r = 0; r < c.rows; ++r) {
        const bool written = r >= c.firstWritten && r <= c.lastWritten;
        const std::vector<uint8_t> &want = written ? whole : original;
        ASSERT_TRUE(memcmp(plane.data() + r * width, want.data() + r * width, width) == 0)
            << "row " << r << (written ? " should be denoised" : " should be untouched");
    }
    // If denoising left the plane alone, written and unwritten rows would look the same and the
    // loop above would prove nothing.
    ASSERT_NE(whole, original);  // the denoising did change the plane
}

// A stripe gives up 64 rows at each side where it has a neighbour. Part 0 of 2 with 320 rows keeps
// 0..255, part 1 of 2 with 348 keeps 64..347, and the middle part of 3 with 200 keeps 64..135. A
// height of 64 leaves nothing to write, nor does part 5 of 2. With one stripe the part number
// makes no difference.
INSTANTIATE_TEST_SUITE_P(StripeCounts, WrittenRows,
                         ::testing::Values(OwnedCase{1, 0, 256, 0, 255}, OwnedCase{1, 1, 20, 0, 19},
                                           OwnedCase{2, 0, 320, 0, 255}, OwnedCase{2, 1, 348, 64, 347},
                                           OwnedCase{2, 0, 64, -1, -1}, OwnedCase{2, 1, 64, -1, -1},
                                           OwnedCase{3, 1, 200, 64, 135}, OwnedCase{2, 5, 200, -1, -1}));

// The frame split, pinned to worked heights: stripe starts and rows, and the
// frame rows each stripe writes back ([begin, end)).
struct SplitCase {
    // h is in frame pixels, while the other heights are chroma rows, of which there are h / 2.
    int h, stripes, cut;
    int rows0, first1, rows1;
    RowSpan written0, written1;
};
// Height 1080 has 540 rows. Half is 270, rounded down to a multiple of 64 gives the cut 256.
// Stripe 0 then has 256 + 64 = 320 rows, and stripe 1 starts at 256 - 64 = 192 and has 540 - 192 =
// 348. For a single stripe the zeros of the second stripe are placeholders and are not compared.
const SplitCase kSplits[] = {
    {480, 1, 0, 240, 0, 0, {0, 240}, {0, 0}},
    {512, 1, 0, 256, 0, 0, {0, 256}, {0, 0}},
    {514, 2, 128, 192, 64, 193, {0, 128}, {128, 257}},
    {720, 2, 128, 192, 64, 296, {0, 128}, {128, 360}},
    {1080, 2, 256, 320, 192, 348, {0, 256}, {256, 540}},
    {1440, 2, 320, 384, 256, 464, {0, 320}, {320, 720}},
    {3000, 2, 704, 768, 640, 860, {0, 704}, {704, 1500}},
    {130686, 2, 32640, 32704, 32576, 32767, {0, 32640}, {32640, 65343}},  // the tallest frame
};

TEST(StripeGeometry, SplitsWorkedHeights)
{
    for (const SplitCase &c : kSplits) {
        const StripeSplit s = splitFrame(c.h);
        ASSERT_EQ(s.count, c.stripes) << "h=" << c.h;
        EXPECT_EQ(s.first[0], 0) << "h=" << c.h;
        EXPECT_EQ(s.rows[0], c.rows0) << "h=" << c.h;
        const RowSpan own0 = ownedRows(s.count, 0, s.rows[0]);
        EXPECT_EQ(own0.begin, c.written0.begin) << "h=" << c.h;
        EXPECT_EQ(own0.end, c.written0.end) << "h=" << c.h;
        if (c.stripes == 2) {
            EXPECT_EQ(s.cut, c.cut) << "h=" << c.h;
            EXPECT_EQ(s.first[1], c.first1) << "h=" << c.h;
            EXPECT_EQ(s.rows[1], c.rows1) << "h=" << c.h;
            const RowSpan own1 = ownedRows(s.count, 1, s.rows[1]);
            // ownedRows counts from the top of the stripe, so the stripe's start is added to get
            // frame rows. Stripe 0 starts at row 0 and needs no such step.
            EXPECT_EQ(s.first[1] + own1.begin, c.written1.begin) << "h=" << c.h;
            EXPECT_EQ(s.first[1] + own1.end, c.written1.end) << "h=" << c.h;
        }
    }
}

// Over every legal height the stripes fit their 16-bit fields, overlap by
// 128 rows around a cut that is a multiple of 64 at or below the middle, and
// write every frame row exactly once.
TEST(StripeGeometry, EveryLegalHeightFitsTheStripeFields)
{
    for (int h = 2; h <= kMaxHeight; h += 2) {
        const int rows = h / 2;
        const StripeSplit s = splitFrame(h);
        int next = 0;  // the first frame row not yet written
        for (int i = 0; i < s.count; ++i) {
            ASSERT_LE(s.rows[i], INT16_MAX) << "h=" << h;
            // A stripe with a successor runs 64 rows past the cut, and the last one ends with the
            // frame.
            ASSERT_EQ(s.first[i] + s.rows[i], i + 1 < s.count ? s.cut + 64 : rows) << "h=" << h;
            const RowSpan own = ownedRows(s.count, i, s.rows[i]);
            // Each stripe must begin writing exactly where the previous one stopped. A gap would
            // leave rows noisy, and an overlap would have two stripes write the same row.
            ASSERT_EQ(s.first[i] + own.begin, next) << "h=" << h << " stripe " << i;
            next = s.first[i] + own.end;
        }
        ASSERT_EQ(next, rows) << "h=" << h;
        if (s.count == 2) {
            ASSERT_TRUE(s.cut % 64 == 0 && s.cut >= 128 && 2 * s.cut <= rows) << "h=" << h;
            ASSERT_EQ(s.first[1], s.cut - 64) << "h=" << h;
            // The cut lies at or below the middle, so the second stripe is the taller one and the
            // one that reaches the 16-bit limit first.
            ASSERT_LE(s.rows[0], s.rows[1]) << "h=" << h;
        } else {
            ASSERT_LE(rows, 256) << "h=" << h;
        }
    }
    // Shows that kMaxHeight is tight: at the next even height, 130688, the second stripe would
    // need 65344 - 32576 = 32768 rows, one more than int16_t holds.
    EXPECT_GT(splitFrame(kMaxHeight + 2).rows[1], INT16_MAX);
}

// The size check at the edges of the 16-bit fields, decided without a frame.
TEST(StripeGeometry, FrameSizesAtTheLimits)
{
    struct SizeCase {
        int w, h;
        bool fits;
    };
    // A width must be a positive multiple of 8 up to 32760, the largest one that fits int16_t, and
    // a height must be positive, even and at most 130686. Most rejected cases break just one of
    // these rules.
    const SizeCase cases[] = {
        {32760, 2, true},   {32768, 2, false},  {32760, 130686, true}, {32752, 4, true},   {8, 130686, true},
        {8, 130688, false}, {8, 130687, false}, {8, 131072, false},    {32767, 2, false},  {8, 2, true},
        {0, 2, false},      {8, 0, false},      {-8, 2, false},        {8, -2, false},     {12, 2, false},
    };
    for (const SizeCase &c : cases) {
        EXPECT_EQ(frameSizeFits(c.w, c.h), c.fits) << c.w << "x" << c.h;
    }
}

// The log helper shows the line number of a message as #, so the expected text survives edits to
// the library source.
TEST(CnrFunction, LogsSuccessOnceBeforeTheTransforms)
{
    FaultScope scope;
    StripeCount one(1);
    cnrtest::OwnedTuning tuning(20, 15, 10, 6, 1.2, 12.0);
    std::vector<uint8_t> plane = randomPlane(64, 40, 1);
    ASSERT_EQ(cnr_function(plane.data(), 64, 40, tuning.get(), 0), 0);
    EXPECT_EQ(cnrtest::logLines(), std::vector<std::string>{"L #, cnr_function: decomposeLayer success.\n"});
}

struct FailureCase {
    const char *name;
    // Bit n of the mask refuses allocation n, counted from 0.
    uint64_t mallocMask;  // which allocation of the call fails: workspace, then scratch of layers 4, 3, 2
    std::vector<std::string> log;
};

class StripeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StripeFailure, FailsWithItsMessagesAndLeavesThePlane)
{
    const FailureCase &c = GetParam();
    FaultScope scope;
    StripeCount one(1);
    cnrtest::OwnedTuning tuning(20, 15, 10, 6, 1.2, 12.0);
    const std::vector<uint8_t> original = randomPlane(64, 40, 2);
    std::vector<uint8_t> plane = original;
    cnrtest::armFault(Fault::Malloc, c.mallocMask);
    EXPECT_EQ(cnr_function(plane.data(), 64, 40, tuning.get(), 0), -1);
    EXPECT_EQ(cnrtest::logLines(), c.log);
    // Rows are written back only after the filters have succeeded, so even a failure at layer 2,
    // the last to ask for scratch, leaves the input whole.
    EXPECT_EQ(plane, original);
}

// This line is logged once the workspace exists and before filtering, so it also precedes the
// errors of a filter that fails later.
const std::string kSuccess = "L #, cnr_function: decomposeLayer success.\n";
const std::string kFilterFail = "L #, filter: filter: malloc fail.\n";
const std::string kFilterError = "L #, cnr_function: filter error.\n";

// The filter messages do not name the layer, so the three filter cases expect the same log. The
// name function tells them apart in the test output, and gtest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(
    Allocations, StripeFailure,
    ::testing::Values(FailureCase{"workspace", 1u << 0,
                                  {"L #, allocMemory: decomposeLayer: malloc fail.\n",
                                   "L #, cnr_function: decomposeLayer error.\n"}},
                      FailureCase{"filter4", 1u << 1, {kSuccess, kFilterFail, kFilterError}},
                      FailureCase{"filter3", 1u << 2, {kSuccess, kFilterFail, kFilterError}},
                      FailureCase{"filter2", 1u << 3, {kSuccess, kFilterFail, kFilterError}}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(CnrFunction, FilterFailureSkipsTheLaterStages)
{
    // With the scratch of layer 3 refused, no further allocation is asked for:
    // the stages of layers 3 to 1 do not run.
    FaultScope scope;
    StripeCount one(1);
    cnrtest::OwnedTuning tuning(20, 15, 10, 6, 1.2, 12.0);
    std::vector<uint8_t> plane = randomPlane(64, 40, 3);
    cnrtest::armFault(Fault::Malloc, 1u << 2);
    EXPECT_EQ(cnr_function(plane.data(), 64, 40, tuning.get(), 0), -1);
    // The refused request counts too: workspace, layer 4, then layer 3. A fourth call would mean
    // that layer 2 was still attempted.
    EXPECT_EQ(cnrtest::faultCalls(Fault::Malloc), 3);
}

TEST(CnrFunction, CopiedRowsAreReadInPlaceOfThePlane)
{
    // A stripe whose rows 8..23 come from a copy gives the result of the
    // plane holding those rows.
    StripeCount one(1);
    cnrtest::OwnedTuning tuning(20, 15, 10, 6, 1.2, 12.0);
    const int width = 40, rows = 37;
    const std::vector<uint8_t> original = randomPlane(width, rows, 4);
    const std::vector<uint8_t> copy = randomPlane(width, 16, 8);
    std::vector<uint8_t> expected = original;
    memcpy(expected.data() + 8 * width, copy.data(), copy.size());
    ASSERT_EQ(cnr_function(expected.data(), width, rows, tuning.get(), 0), 0);

    std::vector<uint8_t> plane = original;
    // The plane keeps its old rows 8..23 here. Reading them instead of the copy would give a
    // result different from expected, which was built with the copy already in place.
    const StripeSource source{plane.data() + 8 * width, copy.data(), 16};
    ASSERT_EQ(denoiseStripe(plane.data(), width, rows, static_cast<size_t>(width), tuning.get(), 0, 1, &source), 0);
    EXPECT_EQ(plane, expected);
}

}  // namespace
