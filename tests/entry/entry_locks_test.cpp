// SPDX-License-Identifier: BSD-2-Clause
// Every way out of cnr(), failures included, leaves the pool's locks free.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <ostream>
#include <vector>

#include "cnr_kernels.h"
#include "support/faults.h"
#include "support/locks.h"
#include "support/plane.h"
#include "support/tuning.h"

namespace {

constexpr int kWidth = 64;

// One way through cnr(): the input and faults that lead to it, and the result it must give. An
// empty `arm` tests false and is not called.
struct ExitCase {
    const char *name;
    int h;                       // frame rows; kWidth pixels wide
    bool nullPlane;
    const char *property;        // "cnr", or null for unset
    std::function<void()> arm;   // faults for the call
    int result;
};

void PrintTo(const ExitCase &c, std::ostream *os)
{
    *os << c.name;
}

class Exit : public ::testing::TestWithParam<ExitCase> {
protected:
    void SetUp() override { unsetenv("cnr"); }
    // Faults go first so that none is still armed while the pool is destroyed. The pool is null
    // here if cnr_init failed.
    void TearDown() override
    {
        cnrtest::resetFaults();
        if (pool != nullptr) {
            cnr_destroy();
        }
        unsetenv("cnr");
    }
};

TEST_P(Exit, LeavesNoLockHeld)
{
    const ExitCase &c = GetParam();
    cnrtest::FaultScope scope;
    ASSERT_EQ(cnr_init(), 0);
    const cnrtest::OwnedTuning tuning(20, 15, 10, 6, 1.2, 12.0);
    // The plane is chroma, with half as many rows as the frame: h = 600 gives 300 rows, and so
    // does the refused h = 601.
    std::vector<uint8_t> plane = cnrtest::randomPlane(kWidth, c.h / 2, 5);
    if (c.property != nullptr) {
        setenv("cnr", c.property, 1);
    }
    // Armed only after cnr_init, the tuning and the plane are done, so the fault masks count
    // allocations from the cnr() call on.
    if (c.arm) {
        c.arm();
    }
    EXPECT_EQ(cnr(c.nullPlane ? nullptr : plane.data(), kWidth, c.h, tuning.get()), c.result);
    cnrtest::resetFaults();
    cnrtest::expectNoLockHeld(pool);
    // And the next frame goes through.
    unsetenv("cnr");
    // The odd height is rounded down, 601 to 600, so this frame is valid and still fits the 300
    // rows allocated above.
    EXPECT_EQ(cnr(plane.data(), kWidth, c.h - c.h % 2, tuning.get()), 0);
}

// Bit n of a fault mask fails the (n+1)th matching call: 0b1 fails the first, 0b10 lets one pass
// and fails the second. Frames of 200 rows run as one stripe and those of 600 as two, which is why
// the second task node and the overlap copy need 600.
INSTANTIATE_TEST_SUITE_P(
    Paths, Exit,
    ::testing::Values(
        ExitCase{"denoised", 600, false, nullptr, nullptr, 0}, ExitCase{"empty input", 600, true, nullptr, nullptr, -1},
        ExitCase{"bad size", 601, false, nullptr, nullptr, -1}, ExitCase{"switched off", 600, false, "no", nullptr, 0},
        ExitCase{"unknown switch", 600, false, "Yes", nullptr, 0},
        ExitCase{"workspace of one stripe", 200, false, nullptr,
                 [] { cnrtest::armFault(cnrtest::Fault::Malloc, 0b10); },  // after the task node
                 -1},
        ExitCase{"filter scratch", 600, false, nullptr, [] { cnrtest::armMallocOfSize(162, 0b1); }, -1},
        ExitCase{"first task node", 200, false, nullptr, [] { cnrtest::armMallocOfSize(sizeof(CnrWorker), 0b1); }, -1},
        ExitCase{"second task node", 600, false, nullptr, [] { cnrtest::armMallocOfSize(sizeof(CnrWorker), 0b10); },
                 -1},
        ExitCase{"overlap copy", 600, false, nullptr, [] { cnrtest::armMallocOfSize(128u * kWidth, 0b1); }, -1}));

}  // namespace
