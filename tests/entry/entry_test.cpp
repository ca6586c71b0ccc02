// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <regex>
#include <random>
#include <thread>
#include <vector>

#include "cnr_kernels.h"
#include "support/faults.h"
#include "support/plane.h"
#include "support/tuning.h"
#include "pipeline/stripe_geometry.h"
#include "pipeline/workspace.h"

namespace {

using cnrtest::Fault;
using cnrtest::randomPlane;

// A multiple of 8, as cnr() demands of a width; 12, for one, is refused.
constexpr int kWidth = 64;

// Rows [first, first + count) of `plane` denoised as one stripe on its own.
std::vector<uint8_t> alone(const std::vector<uint8_t> &plane, int width, int first, int count,
                           const CnrTuning *tuning)
{
    // cnr_function filters in place, so it gets a copy and the caller's plane stays as the
    // reference.
    std::vector<uint8_t> rows(plane.begin() + first * width, plane.begin() + (first + count) * width);
    // cnr_function reads the global cnr_thread_num to decide which rows it writes back. With 1,
    // part 0 writes all of them, so the result holds the overlap rows too. The old value is put
    // back because tests check what cnr() left there. No frame may be running meanwhile, since
    // this global is shared.
    const int saved = cnr_thread_num;
    cnr_thread_num = 1;
    EXPECT_EQ(cnr_function(rows.data(), width, count, tuning, 0), 0);
    cnr_thread_num = saved;
    return rows;
}

// What a frame of `rows` chroma rows must become: each stripe denoised alone
// from the original, and its own rows of it in the frame.
std::vector<uint8_t> expectedFrame(const std::vector<uint8_t> &plane, int width, int rows, const CnrTuning *tuning)
{
    // splitFrame takes the frame's height, not the chroma rows, hence the doubling. For 540 chroma
    // rows the stripes have 320 and 348 rows, 128 more than the plane, because they overlap.
    const StripeSplit split = splitFrame(2 * rows);
    std::vector<uint8_t> frame;
    for (int i = 0; i < split.count; ++i) {
        const std::vector<uint8_t> stripe = alone(plane, width, split.first[i], split.rows[i], tuning);
        // The span counts from the stripe's own first row, not the frame's. It leaves out the
        // overlap rows that belong to the neighbour, so the pieces appended in order make up the
        // frame with no row twice.
        const RowSpan own = ownedRows(split.count, i, split.rows[i]);
        frame.insert(frame.end(), stripe.begin() + own.begin * width, stripe.begin() + own.end * width);
    }
    return frame;
}

// Gives each test a clean environment and a fault scope, but no pool: tests call cnr_init
// themselves, since many must arm a fault or set a variable first. A pool still running at the end
// is destroyed here, so a test may stop at a failed ASSERT without leaking it into the next.
class Entry : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("cnr");
        unsetenv("check_cnr_version");
        scope_ = std::make_unique<cnrtest::FaultScope>();
    }
    void TearDown() override
    {
        // The pool is destroyed before the fault scope ends. Tests that already destroyed theirs,
        // or never got one, leave null here, and cnr_destroy would return -1.
        if (pool != nullptr) {
            cnr_destroy();
        }
        unsetenv("cnr");
        scope_.reset();
    }
    cnrtest::OwnedTuning tuning_{20, 15, 10, 6, 1.2, 12.0};

private:
    // Held by pointer so that SetUp and TearDown decide when the scope begins and ends, rather
    // than the fixture's constructor and destructor.
    std::unique_ptr<cnrtest::FaultScope> scope_;
};

// The stripe table: which frame rows each stripe writes, checked by
// comparing the frame with its stripes denoised alone from the original.
TEST_F(Entry, FramesAreSplitIntoStripesAtTheCut)
{
    ASSERT_EQ(cnr_init(), 0);
    // Heights on both sides of the one-stripe limit. The height also seeds the plane, so each
    // frame has its own content.
    for (int h : {480, 512, 514, 720, 1080, 1440, 3000}) {
        const int rows = h / 2;
        const std::vector<uint8_t> original = randomPlane(kWidth, rows, static_cast<unsigned>(h));
        std::vector<uint8_t> plane = original;
        ASSERT_EQ(cnr(plane.data(), kWidth, h, tuning_.get()), 0) << "h=" << h;
        // cnr() leaves its stripe count in cnr_thread_num, so this shows which way the frame was
        // split.
        EXPECT_EQ(cnr_thread_num, rows <= kOneStripeRows ? 1 : 2) << "h=" << h;
        EXPECT_TRUE(plane == expectedFrame(original, kWidth, rows, tuning_.get())) << "h=" << h;
    }
}

TEST_F(Entry, OneThreadAndTwoThreadsGiveTheSamePlane)
{
    const std::vector<uint8_t> original = randomPlane(kWidth, 540, 11);
    std::vector<uint8_t> two = original, one = original;
    ASSERT_EQ(cnr_init(), 0);
    ASSERT_EQ(cnr(two.data(), kWidth, 1080, tuning_.get()), 0);
    ASSERT_EQ(cnr_destroy(), 0);
    // The second thread fails to start: the stripes run one after the other.
    cnrtest::armFault(Fault::ThreadCreate, 0b10);
    // Threads are created in cnr_init, so the fault is armed before it. One thread out of two is
    // enough for it to succeed.
    ASSERT_EQ(cnr_init(), 0);
    ASSERT_EQ(cnr(one.data(), kWidth, 1080, tuning_.get()), 0);
    EXPECT_TRUE(one == two);
    EXPECT_TRUE(one == expectedFrame(original, kWidth, 540, tuning_.get()));
}

TEST_F(Entry, SingleStripeAfterTwoStripesWritesAllItsRows)
{
    // The large frame leaves cnr_thread_num at 2. Were that value still in force for the small
    // frame, its only stripe would count as the first of two and its last rows would not be
    // written back.
    ASSERT_EQ(cnr_init(), 0);
    std::vector<uint8_t> big = randomPlane(kWidth, 360, 1);
    ASSERT_EQ(cnr(big.data(), kWidth, 720, tuning_.get()), 0);
    ASSERT_EQ(cnr_thread_num, 2);
    const std::vector<uint8_t> original = randomPlane(kWidth, 200, 2);
    std::vector<uint8_t> small = original;
    ASSERT_EQ(cnr(small.data(), kWidth, 400, tuning_.get()), 0);
    EXPECT_EQ(cnr_thread_num, 1);
    EXPECT_TRUE(small == expectedFrame(original, kWidth, 200, tuning_.get()));
}

// One value of the `cnr` variable, whether the plane must change, and the complete list of lines
// the call must log.
struct PropertyCase {
    const char *value;  // null: unset
    bool denoised;
    std::vector<std::string> log;
};

// Entry is already a Test, so only the parameter interface is added; TestWithParam would bring in
// a second Test base.
class Property : public Entry, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(Property, SwitchesTheDenoising)
{
    const PropertyCase &c = GetParam();
    ASSERT_EQ(cnr_init(), 0);
    if (c.value != nullptr) {
        setenv("cnr", c.value, 1);
    }
    const std::vector<uint8_t> original = randomPlane(kWidth, 100, 3);
    std::vector<uint8_t> plane = original;
    // Drops whatever cnr_init logged, so the comparison below covers the frame alone.
    cnrtest::clearLog();
    EXPECT_EQ(cnr(plane.data(), kWidth, 200, tuning_.get()), 0);
    // A skipped frame still returns 0, so only the plane and the log tell it from a denoised one.
    EXPECT_EQ(plane != original, c.denoised);
    EXPECT_EQ(cnrtest::logLines(), c.log);
}

const std::vector<std::string> kDenoisedLog = {"L #, cnr_function: decomposeLayer success.\n", "L #, cnr: cnr yes\n"};

// The value is matched exactly. Unset and "yes" denoise, "no" skips and says so, and other values
// such as "Yes" or "1" skip without a line.
INSTANTIATE_TEST_SUITE_P(Values, Property,
                         ::testing::Values(PropertyCase{nullptr, true, kDenoisedLog},
                                           PropertyCase{"yes", true, kDenoisedLog},
                                           PropertyCase{"no", false, {"L #, cnr: cnr no\n"}},
                                           PropertyCase{"Yes", false, {}}, PropertyCase{"1", false, {}}));

TEST_F(Entry, RejectsEmptyInputAndBadSizesBeforeLocking)
{
    ASSERT_EQ(cnr_init(), 0);
    std::vector<uint8_t> plane = randomPlane(kWidth, 300, 4);
    const std::vector<uint8_t> original = plane;
    char expected[160];
    // The tuning's address differs from run to run, so the expected line is formatted here with
    // the same %p conversion.
    snprintf(expected, sizeof expected, "L #, cnr: input data is empty img:%p , curthr:%p\n", static_cast<void *>(nullptr),
             static_cast<const void *>(tuning_.get()));
    // The whole-call lock is held elsewhere: a call that took it would hang.
    pthread_mutex_lock(&pool->t_lock);
    // One call for each reason to refuse: no plane, a width that is no multiple of 8, an odd
    // height, a negative width, a width beyond 16 bits, no rows, and too many rows. The plane has
    // only 300 rows, so the oversized calls rely on being refused before any pixel is read.
    EXPECT_EQ(cnr(nullptr, kWidth, 480, tuning_.get()), -1);
    EXPECT_EQ(cnr(plane.data(), 12, 480, tuning_.get()), -1);
    EXPECT_EQ(cnr(plane.data(), kWidth, 481, tuning_.get()), -1);
    EXPECT_EQ(cnr(plane.data(), -8, 480, tuning_.get()), -1);
    EXPECT_EQ(cnr(plane.data(), 32768, 2, tuning_.get()), -1);
    EXPECT_EQ(cnr(plane.data(), kWidth, 0, tuning_.get()), -1);
    EXPECT_EQ(cnr(plane.data(), kWidth, 130688, tuning_.get()), -1);
    pthread_mutex_unlock(&pool->t_lock);
    const std::string size = "L #, cnr: the size of input image doesn't meet require:";
    // Seven calls, seven lines, in the order of the calls.
    EXPECT_EQ(cnrtest::logLines(),
              (std::vector<std::string>{expected, size + "w=12 , h=480\n", size + "w=64 , h=481\n",
                                        size + "w=-8 , h=480\n", size + "w=32768 , h=2\n", size + "w=64 , h=0\n",
                                        size + "w=64 , h=130688\n"}));
    EXPECT_EQ(plane, original);
}

// The size check at the edges of the 16-bit stripe fields, through cnr(). An
// accepted frame goes on to allocate, and every allocation is made to fail,
// so the decision shows without denoising the frame; a refused one logs the
// size message and allocates nothing.
TEST_F(Entry, SizeLimitsAtTheirEdges)
{
    struct SizeCase {
        int w, h;
        bool accepted;
    };
    const SizeCase cases[] = {
        {32760, 2, true},     // the widest frame, one stripe
        {32768, 2, false},    // the next multiple of 8
        {32760, 4, true},
        {8, 130686, true},    // the tallest frame: a second stripe of 32767 rows
        {8, 130688, false},   // the next even height: 32768 rows
    };
    ASSERT_EQ(cnr_init(), 0);
    // Large enough for every case: 8 x 65344 bytes is 522752, while the widest frames need at most
    // 32760 x 2 = 65520.
    std::vector<uint8_t> plane = randomPlane(8, 130688 / 2, 12);
    const std::vector<uint8_t> original = plane;
    const std::string size = "L #, cnr: the size of input image doesn't meet require:";
    for (const SizeCase &c : cases) {
        const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h);
        cnrtest::clearLog();
        cnrtest::armFault(Fault::Malloc, ~uint64_t{0});
        // Both kinds of case return -1, an accepted frame for want of memory and a refused one for
        // its size. The allocation count and the log below tell them apart.
        EXPECT_EQ(cnr(plane.data(), c.w, c.h, tuning_.get()), -1) << where;
        // Read before resetFaults, while the count still belongs to this call.
        const int allocations = cnrtest::faultCalls(Fault::Malloc);
        cnrtest::resetFaults();
        const std::vector<std::string> log = cnrtest::logLines();
        const std::string refusal = size + "w=" + std::to_string(c.w) + " , h=" + std::to_string(c.h) + "\n";
        if (c.accepted) {
            EXPECT_GT(allocations, 0) << where;
            EXPECT_EQ(std::count(log.begin(), log.end(), refusal), 0) << where;
            ASSERT_FALSE(log.empty()) << where;
            EXPECT_EQ(log.back(), "L #, cnr: cnr error\n") << where;
        } else {
            EXPECT_EQ(allocations, 0) << where;
            EXPECT_EQ(log, std::vector<std::string>{refusal}) << where;
        }
        // Stops the loop on a change, because the following cases use the same plane.
        ASSERT_TRUE(plane == original) << where;
    }
    // The widest frame is denoised when its allocations succeed.
    std::vector<uint8_t> wide = randomPlane(32760, 2, 13);
    const std::vector<uint8_t> wideOriginal = wide;
    // A height of 4 means 2 chroma rows, which is all that `wide` holds.
    EXPECT_EQ(cnr(wide.data(), 32760, 4, tuning_.get()), 0);
    EXPECT_TRUE(wide == expectedFrame(wideOriginal, 32760, 2, tuning_.get()));
}

TEST_F(Entry, NoPoolMeansMinusOneAndAnUntouchedPlane)
{
    // Tried both before the first cnr_init and after a cnr_destroy: the two states must look the
    // same to a caller.
    std::vector<uint8_t> plane = randomPlane(kWidth, 100, 5);
    const std::vector<uint8_t> original = plane;
    ASSERT_EQ(pool, nullptr);
    EXPECT_EQ(cnr(plane.data(), kWidth, 200, tuning_.get()), -1);
    EXPECT_EQ(cnr_destroy(), -1);
    ASSERT_EQ(cnr_init(), 0);
    ASSERT_EQ(cnr_destroy(), 0);
    EXPECT_EQ(cnr(plane.data(), kWidth, 200, tuning_.get()), -1);
    EXPECT_EQ(cnr_destroy(), -1);
    EXPECT_EQ(plane, original);
}

TEST_F(Entry, SecondInitLeavesTheRunningPool)
{
    ASSERT_EQ(cnr_init(), 0);
    // The failed second cnr_init must neither replace nor free this pool. The pointer check shows
    // the first, and the frame below that the pool still works.
    CnrPool *running = pool;
    EXPECT_EQ(cnr_init(), -1);
    EXPECT_EQ(pool, running);
    std::vector<uint8_t> plane = randomPlane(kWidth, 100, 6);
    EXPECT_EQ(cnr(plane.data(), kWidth, 200, tuning_.get()), 0);
}

TEST_F(Entry, VersionLineWhenAsked)
{
    // Set before cnr_init, since that is the call that logs the version line.
    setenv("check_cnr_version", "yes", 1);
    ASSERT_EQ(cnr_init(), 0);
    const std::vector<std::string> log = cnrtest::logLines();
    ASSERT_EQ(log.size(), 1u);
    // Build date and time as the compiler gives them, and no line break.
    EXPECT_TRUE(std::regex_match(log[0], std::regex("L #, cnr_init: cnr version is date:[A-Z][a-z]{2} [ 0-9][0-9] "
                                                    "[0-9]{4} , time:[0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << log[0];
    unsetenv("check_cnr_version");
}

TEST_F(Entry, InitFailsWhenNoThreadStarts)
{
    // Both creations fail. With 0b10, where only the second fails, cnr_init succeeds and works
    // with one thread.
    cnrtest::armFault(Fault::ThreadCreate, 0b11);
    EXPECT_EQ(cnr_init(), -1);
    EXPECT_EQ(pool, nullptr);
}

// A stripe that fails fails the frame, whichever stripe finishes last; the
// other stripe still writes its rows.
TEST_F(Entry, AFailedStripeFailsTheFrame)
{
    // Workspace sizes tell the stripes apart: 320 and 348 rows of a 1080-row frame.
    const StripeSplit split = splitFrame(1080);
    // Each stripe fails in turn, with one thread and with two, so the failure is tried in
    // different orders of finishing. Every round needs a new pool, because the number of threads
    // is fixed in cnr_init.
    for (int failing = 0; failing < 2; ++failing) {
        for (int threads : {1, 2}) {
            // A mask of 0 fails nothing, so both threads start.
            cnrtest::armFault(Fault::ThreadCreate, threads == 1 ? 0b10 : 0);
            ASSERT_EQ(cnr_init(), 0);
            const std::vector<uint8_t> original = randomPlane(kWidth, 540, 7);
            // Computed before the allocation fault is armed: it runs the same stripes through
            // cnr_function, whose own workspace would otherwise take the fault.
            const std::vector<uint8_t> good = expectedFrame(original, kWidth, 540, tuning_.get());
            std::vector<uint8_t> plane = original;
            int16_t w[kLayers], h[kLayers];
            wltGeometry(kWidth, split.rows[failing], w, h);
            // The workspace size of the failing stripe: a header plus two bytes per element over
            // all layers. The stripes differ in rows, 320 against 348, so a fault on this size
            // hits just the one meant.
            const size_t bytes = kWltHeaderBytes + 2 * static_cast<size_t>(wltElementCount(w, h));
            cnrtest::clearLog();
            cnrtest::armMallocOfSize(bytes, 1);
            EXPECT_EQ(cnr(plane.data(), kWidth, 1080, tuning_.get()), -1);
            cnrtest::resetFaults();
            const std::vector<std::string> log = cnrtest::logLines();
            ASSERT_FALSE(log.empty());
            // Only the last line is checked, as cnr() reports after its stripes are done.
            EXPECT_EQ(log.back(), "L #, cnr: cnr error\n");
            // Bytes before the first row that the second stripe owns. The failed stripe's side
            // must still be the original, and the other side fully denoised.
            const size_t cut = static_cast<size_t>(split.cut) * kWidth;
            if (failing == 0) {
                EXPECT_TRUE(std::equal(plane.begin(), plane.begin() + cut, original.begin()));
                EXPECT_TRUE(std::equal(plane.begin() + cut, plane.end(), good.begin() + cut));
            } else {
                EXPECT_TRUE(std::equal(plane.begin(), plane.begin() + cut, good.begin()));
                EXPECT_TRUE(std::equal(plane.begin() + cut, plane.end(), original.begin() + cut));
            }
            ASSERT_EQ(cnr_destroy(), 0);
        }
    }
}

TEST_F(Entry, AStripeThatCannotBeQueuedFailsTheFrameWithoutHanging)
{
    ASSERT_EQ(cnr_init(), 0);
    const std::vector<uint8_t> original = randomPlane(kWidth, 540, 8);
    const std::vector<uint8_t> good = expectedFrame(original, kWidth, 540, tuning_.get());
    std::vector<uint8_t> plane = original;
    // The first stripe is queued and runs, the second never is. If cnr() waited for both to
    // finish, this call would not return.
    cnrtest::armMallocOfSize(sizeof(CnrWorker), 0b10);  // the second task node
    EXPECT_EQ(cnr(plane.data(), kWidth, 1080, tuning_.get()), -1);
    const size_t cut = static_cast<size_t>(splitFrame(1080).cut) * kWidth;
    // The queued stripe's rows are written although the frame fails, so on -1 a caller may find
    // its plane partly denoised.
    EXPECT_TRUE(std::equal(plane.begin(), plane.begin() + cut, good.begin()));
    EXPECT_TRUE(std::equal(plane.begin() + cut, plane.end(), original.begin() + cut));
}

TEST_F(Entry, FailedOverlapCopyFailsTheFrame)
{
    ASSERT_EQ(cnr_init(), 0);
    std::vector<uint8_t> plane = randomPlane(kWidth, 540, 9);
    const std::vector<uint8_t> original = plane;
    // The size of the copy of the rows around the cut, which both stripes need. It is made before
    // any stripe runs, so unlike a failed stripe this leaves the whole plane untouched and logs no
    // line from cnr_function.
    cnrtest::armMallocOfSize(2u * kHalfOverlap * kWidth, 1);
    EXPECT_EQ(cnr(plane.data(), kWidth, 1080, tuning_.get()), -1);
    EXPECT_EQ(cnrtest::logLines(),
              (std::vector<std::string>{"L #, cnr: overlap rows: malloc fail.\n", "L #, cnr: cnr error\n"}));
    EXPECT_EQ(plane, original);
}

TEST_F(Entry, ConcurrentCallersGetTheLoneCallersPlanes)
{
    ASSERT_EQ(cnr_init(), 0);
    constexpr int kCallers = 4;
    std::vector<std::vector<uint8_t>> originals, planes;
    for (int i = 0; i < kCallers; ++i) {
        // Chroma heights of 300, 340, 380 and 420 rows and separate seeds, so a caller given
        // another's rows or split would show a mismatch.
        originals.push_back(randomPlane(kWidth, 300 + 40 * i, 100 + i));
    }
    planes = originals;
    std::vector<std::thread> callers;
    // Starts at 1, which cnr() is not expected to return, so a result that was never stored fails
    // the check.
    std::vector<int> results(kCallers, 1);
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            for (int repeat = 0; repeat < 2; ++repeat) {
                // A fresh copy for each repeat, because cnr() works in place and a second pass
                // over its own output would not match. Each thread touches only index i of the
                // shared vectors, so they need no lock.
                std::vector<uint8_t> p = originals[i];
                results[i] = cnr(p.data(), kWidth, 2 * (300 + 40 * i), tuning_.get());
                planes[i] = p;
            }
        });
    }
    for (auto &t : callers) {
        t.join();
    }
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(results[i], 0);
        // Must come after the joins: expectedFrame changes cnr_thread_num, which running frames
        // use.
        EXPECT_TRUE(planes[i] == expectedFrame(originals[i], kWidth, 300 + 40 * i, tuning_.get())) << "caller " << i;
    }
}

TEST_F(Entry, InitDestroyCycles)
{
    std::vector<uint8_t> plane = randomPlane(kWidth, 300, 10);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(cnr_init(), 0);
        // Five of the 20 pools denoise a frame; the others are destroyed without having had any
        // work, so shutting down idle threads is covered too.
        if (i % 4 == 0) {
            ASSERT_EQ(cnr(plane.data(), kWidth, 600, tuning_.get()), 0);
        }
        ASSERT_EQ(cnr_destroy(), 0);
        ASSERT_EQ(pool, nullptr);
    }
}

}  // namespace
