// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <stdint.h>

#include "common/divide.h"
#include "support/divide_cases.h"

#if defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

using cnrtest::divideCases;

TEST(Divide, SelectedDivisionGivesTheQuotient)
{
    cnrSelectDivide();
    const auto divide = cnrDivider();
    for (const auto &[n, d] : divideCases()) {
        ASSERT_EQ(divide(n, d), n / d) << n << " / " << d;
    }
}

#if defined(__arm__)

// The ARMv7 suite runs on a core with the divide instruction and on one
// without (qemu -cpu cortex-a15 and cortex-a8): the instruction is chosen
// exactly when the kernel reports it.
TEST(Divide, InstructionChosenWhenTheCoreHasIt)
{
    const bool has = (getauxval(AT_HWCAP) & HWCAP_IDIVA) != 0;
    EXPECT_EQ(cnrHardwareDivide(), has);
    EXPECT_EQ(cnrDivider(), has ? cnrDivideInstruction() : cnrDivideRoutine());
}

// The choice follows the ARM state's bit alone: the instruction is compiled
// for the ARM state, and a core may report it for Thumb only.
TEST(Divide, InstructionChosenByTheArmStateBit)
{
    const struct {
        unsigned long hwcap;
        bool instruction;
    } table[] = {
        {HWCAP_IDIVA, true},
        {HWCAP_IDIVT, false},
        {HWCAP_IDIVA | HWCAP_IDIVT, true},
        {0, false},
        {~static_cast<unsigned long>(HWCAP_IDIVA), false},  // every other bit, Thumb's included
        {~0ul, true},
    };
    for (const auto &row : table) {
        EXPECT_EQ(cnrHardwareDivideFor(row.hwcap), row.instruction) << std::hex << "hwcap 0x" << row.hwcap;
    }
}

TEST(Divide, RoutineAndInstructionAgree)
{
    const CnrDivide routine = cnrDivideRoutine();
    const bool has = (getauxval(AT_HWCAP) & HWCAP_IDIVA) != 0;
    const CnrDivide instruction = cnrDivideInstruction();
    for (const auto &[n, d] : divideCases()) {
        ASSERT_EQ(routine(n, d), n / d) << n << " / " << d;
        if (has) {
            ASSERT_EQ(instruction(n, d), routine(n, d)) << n << " / " << d;
        }
    }
    if (!has) {
        GTEST_SKIP() << "no divide instruction on this core: only the routine was checked";
    }
}

#endif

}  // namespace
