#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "common/divide.h"

#if defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

// Dividend and divisor pairs: the filter's own range (rounded weighted sums
// up to 414,534,375 + 812,812 over weight sums up to 1,625,625) and the ends
// of the 32-bit range.
std::vector<std::pair<uint32_t, uint32_t>> cases()
{
    std::vector<std::pair<uint32_t, uint32_t>> c = {
        {0, 1}, {1, 1}, {255, 1}, {6600, 64}, {414534375u + 812812u, 1625625u}, {1625624u, 1625625u},
        {UINT32_MAX, 1}, {UINT32_MAX, 2}, {UINT32_MAX, UINT32_MAX}, {UINT32_MAX - 1, UINT32_MAX},
        {0x80000000u, 0x80000000u}, {0x80000000u, 3}, {7, 0x80000001u},
    };
    std::mt19937 rng(13);
    for (int i = 0; i < 4000; ++i) {
        const uint32_t s = rng() % 1625625u + 1;
        c.emplace_back(static_cast<uint32_t>(rng() % 414534376u) + s / 2, s);
        c.emplace_back(static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng() >> (rng() % 32)) | 1u);
    }
    return c;
}

TEST(Divide, SelectedDivisionGivesTheQuotient)
{
    cnrSelectDivide();
    const auto divide = cnrDivider();
    for (const auto &[n, d] : cases()) {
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

TEST(Divide, RoutineAndInstructionAgree)
{
    const CnrDivide routine = cnrDivideRoutine();
    const bool has = (getauxval(AT_HWCAP) & HWCAP_IDIVA) != 0;
    const CnrDivide instruction = cnrDivideInstruction();
    for (const auto &[n, d] : cases()) {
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
