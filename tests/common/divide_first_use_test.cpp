// SPDX-License-Identifier: BSD-2-Clause
// A program of its own, so that its one test runs in a fresh process: its
// first call into the division is cnrDivider(), with no cnr_init or
// cnrSelectDivide() before it. Keep every other division test out of here.
#include <gtest/gtest.h>

#include <stdint.h>

#include "common/divide.h"
#include "support/divide_cases.h"

#if defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

#if defined(__arm__)

// The first cnrDivider() makes the choice itself: on a core with the
// instruction (qemu -cpu cortex-a15) it must not hand out the routine it
// starts with.
TEST(DivideFirstUse, FirstDividerMakesTheChoice)
{
    const CnrDivide divide = cnrDivider();
    const bool has = (getauxval(AT_HWCAP) & HWCAP_IDIVA) != 0;
    EXPECT_EQ(divide, has ? cnrDivideInstruction() : cnrDivideRoutine()) << (has ? "core has" : "core lacks")
                                                                           << " the divide instruction";
    for (const auto &[n, d] : cnrtest::divideCases()) {
        ASSERT_EQ(divide(n, d), n / d) << n << " / " << d;
    }
}

#endif

}  // namespace
