// SPDX-License-Identifier: BSD-2-Clause
// cnr_strided: a chroma plane whose rows lie `stride` bytes apart gives, row
// for row, what cnr() gives the same rows packed, and nothing outside the
// rows' w bytes changes; the switches, checks and messages are cnr()'s, under
// the strided entry point's name.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "cnr.h"
#include "support/faults.h"
#include "support/plane.h"
#include "support/tuning.h"

namespace {

// A frame's rows, `stride` bytes apart, at `offset` bytes past a 16-byte
// aligned address inside a buffer with 64 guard bytes on either side; every
// byte of the buffer random.
struct StridedPlane {
    StridedPlane(int w, int h, size_t rowStride, size_t offset, unsigned seed)
        : width(static_cast<size_t>(w)), rows(static_cast<size_t>(h / 2)), stride(rowStride), start(kGuard + offset),
          buffer(cnrtest::randomPlane(static_cast<int>(kGuard + offset + rows * stride + kGuard), 1, seed))
    {
    }
    uint8_t *img() { return buffer.data() + start; }
    // The frame's rows packed, w bytes per row.
    std::vector<uint8_t> packed() const
    {
        std::vector<uint8_t> out;
        for (size_t r = 0; r < rows; ++r) {
            const uint8_t *row = buffer.data() + start + r * stride;
            out.insert(out.end(), row, row + width);
        }
        return out;
    }
    // Whether every byte outside the rows' w bytes equals `original`'s.
    bool outsideRowsEqual(const StridedPlane &original) const
    {
        for (size_t i = 0; i < buffer.size(); ++i) {
            const bool inRow = i >= start && (i - start) / stride < rows && (i - start) % stride < width;
            if (!inRow && buffer[i] != original.buffer[i]) {
                return false;
            }
        }
        return true;
    }
    static constexpr size_t kGuard = 64;
    size_t width, rows, stride, start;
    std::vector<uint8_t> buffer;
};

class Strided : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("cnr");
        scope_ = std::make_unique<cnrtest::FaultScope>();
        ASSERT_EQ(cnr_init(), 0);
    }
    void TearDown() override
    {
        cnr_destroy();
        unsetenv("cnr");
        scope_.reset();
    }
    cnrtest::OwnedTuning tuning_{18, 12, 9, 5, 1.4, 10.0};

private:
    std::unique_ptr<cnrtest::FaultScope> scope_;
};

// Frames of one stripe and of two, odd and even row counts, widths with and
// without a vector remainder; for each, strides from w (cnr() itself) through
// odd paddings to more than twice w, and row starts at every alignment.
TEST_F(Strided, MatchesThePackedPlaneAndLeavesThePaddingAlone)
{
    const struct {
        int w, h;
    } frames[] = {{8, 2}, {8, 6}, {24, 48}, {40, 514}, {136, 720}, {200, 1082}, {1928, 16}, {64, 1030}};
    int index = 0;
    for (const auto &f : frames) {
        const size_t w = static_cast<size_t>(f.w);
        for (size_t stride : {w, w + 1, w + 2, w + 3, w + 5, w + 64, 2 * w + 7}) {
            const size_t offset = static_cast<size_t>(index % 4);
            const unsigned seed = static_cast<unsigned>(1000 + index++);
            const std::string where = std::to_string(f.w) + "x" + std::to_string(f.h) + " stride " +
                                      std::to_string(stride) + " offset " + std::to_string(offset);
            const StridedPlane original(f.w, f.h, stride, offset, seed);
            StridedPlane strided = original;
            std::vector<uint8_t> packed = original.packed();
            ASSERT_EQ(cnr(packed.data(), f.w, f.h, tuning_.get()), 0) << where;
            ASSERT_NE(packed, original.packed()) << where << ": the tuning left the frame as it was";
            ASSERT_EQ(cnr_strided(strided.img(), f.w, f.h, stride, tuning_.get()), 0) << where;
            EXPECT_TRUE(strided.packed() == packed) << where;
            EXPECT_TRUE(strided.outsideRowsEqual(original)) << where << ": a byte outside the rows changed";
        }
    }
}

struct SwitchCase {
    const char *value;  // null: unset
    bool denoised;
    std::vector<std::string> log;
};

class StridedSwitch : public Strided, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(StridedSwitch, IsTheSwitchOfCnr)
{
    const SwitchCase &c = GetParam();
    if (c.value != nullptr) {
        setenv("cnr", c.value, 1);
    }
    const StridedPlane original(64, 200, 72, 0, 5);
    StridedPlane plane = original;
    cnrtest::clearLog();
    EXPECT_EQ(cnr_strided(plane.img(), 64, 200, 72, tuning_.get()), 0);
    EXPECT_EQ(plane.buffer != original.buffer, c.denoised);
    EXPECT_TRUE(plane.outsideRowsEqual(original));
    EXPECT_EQ(cnrtest::logLines(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StridedSwitch,
    ::testing::Values(SwitchCase{nullptr, true,
                                 {"L #, cnr_function: decomposeLayer success.\n", "L #, cnr_strided: cnr yes\n"}},
                      SwitchCase{"no", false, {"L #, cnr_strided: cnr no\n"}}, SwitchCase{"Yes", false, {}}));

struct RefusalCase {
    const char *name;
    bool nullImg;
    int w, h;
    size_t stride;
    std::string log;  // empty: accepted
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

// A frame of 64 x 48 (23 row gaps): the largest stride whose last row still
// ends within the address space.
constexpr size_t kLargestStride = (static_cast<size_t>(PTRDIFF_MAX) - 64) / 23;

class StridedRefusal : public Strided, public ::testing::WithParamInterface<RefusalCase> {};

// Refused calls return -1 with cnr()'s messages in cnr()'s order (empty
// input, then the size, then the stride) and touch nothing.
TEST_P(StridedRefusal, RefusesWhatDoesNotFit)
{
    const RefusalCase &c = GetParam();
    std::vector<uint8_t> buffer = cnrtest::randomPlane(64 * 24, 1, 8);
    const std::vector<uint8_t> original = buffer;
    cnrtest::clearLog();
    const int result = cnr_strided(c.nullImg ? nullptr : buffer.data(), c.w, c.h, c.stride, tuning_.get());
    if (c.log.empty()) {
        EXPECT_EQ(result, 0);
        return;
    }
    EXPECT_EQ(result, -1);
    std::string expected = c.log;
    if (c.nullImg) {
        char pointers[128];
        snprintf(pointers, sizeof pointers, "img:%p , curthr:%p\n", static_cast<void *>(nullptr),
                 static_cast<const void *>(tuning_.get()));
        expected += pointers;
    }
    EXPECT_EQ(cnrtest::logLines(), std::vector<std::string>{expected});
    EXPECT_TRUE(buffer == original);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StridedRefusal,
    ::testing::Values(
        RefusalCase{"BelowTheWidth", false, 64, 48, 63,
                    "L #, cnr_strided: the row stride of input image doesn't meet require:stride=63 , w=64 , h=48\n"},
        RefusalCase{"Zero", false, 64, 48, 0,
                    "L #, cnr_strided: the row stride of input image doesn't meet require:stride=0 , w=64 , h=48\n"},
        RefusalCase{"PastTheAddressSpace", false, 64, 48, kLargestStride + 1,
                    "L #, cnr_strided: the row stride of input image doesn't meet require:stride=" +
                        std::to_string(kLargestStride + 1) + " , w=64 , h=48\n"},
        RefusalCase{"Largest", false, 64, 48, SIZE_MAX,
                    "L #, cnr_strided: the row stride of input image doesn't meet require:stride=" +
                        std::to_string(SIZE_MAX) + " , w=64 , h=48\n"},
        RefusalCase{"SizeBeforeStride", false, 12, 48, 0,
                    "L #, cnr_strided: the size of input image doesn't meet require:w=12 , h=48\n"},
        RefusalCase{"EmptyBeforeStride", true, 64, 48, 0, "L #, cnr_strided: input data is empty "},
        // One row has no gap to the next: any stride reaches no further.
        RefusalCase{"OneRowAnyStride", false, 64, 2, SIZE_MAX, ""}),
    [](const ::testing::TestParamInfo<RefusalCase> &param) { return std::string(param.param.name); });

}  // namespace
