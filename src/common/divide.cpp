// SPDX-License-Identifier: BSD-2-Clause
#include "common/divide.h"

#include <pthread.h>

#if defined(__arm__)

#include <atomic>

#include <sys/auxv.h>
#if defined(__linux__) || defined(__ANDROID__)
#include <asm/hwcap.h>
#endif

// The run-time ABI's unsigned division, the routine the compiler calls for
// `/` on a core without the instruction.
extern "C" unsigned __aeabi_uidiv(unsigned n, unsigned d);

namespace {

// The instruction is compiled for the ARM state, which HWCAP_IDIVA covers
// (HWCAP_IDIVT is the Thumb state's); the call switches state as needed.
// GCC names the divide extension by its architecture, clang (the NDK's
// compiler) by its feature.
#if defined(__clang__)
#define CNR_DIVIDE_TARGET __attribute__((target("arm,hwdiv-arm")))
#else
#define CNR_DIVIDE_TARGET __attribute__((target("arm,arch=armv7ve")))
#endif

CNR_DIVIDE_TARGET uint32_t divideInstruction(uint32_t n, uint32_t d)
{
    return n / d;
}

// An ordinary function right after divideInstruction: GCC 12 for ARM gives
// the declarations that follow a function with a target attribute wrong types
// (an internal compiler error on the atomic below, or selectDivide refused by
// pthread_once) until the next ordinary function.
bool coreHasDivide()
{
    return cnrHardwareDivideFor(getauxval(AT_HWCAP));
}

pthread_once_t divideOnce = PTHREAD_ONCE_INIT;
std::atomic<CnrDivide> divide{&__aeabi_uidiv};

void selectDivide()
{
    divide.store(coreHasDivide() ? &divideInstruction : &__aeabi_uidiv, std::memory_order_release);
}

}  // namespace

void cnrSelectDivide(void)
{
    pthread_once(&divideOnce, selectDivide);
}

CnrDivide cnrDivider(void)
{
    cnrSelectDivide();
    return divide.load(std::memory_order_acquire);
}

bool cnrHardwareDivide(void)
{
    return cnrDivider() == &divideInstruction;
}

bool cnrHardwareDivideFor(unsigned long hwcap)
{
#if defined(HWCAP_IDIVA)
    return (hwcap & HWCAP_IDIVA) != 0;
#else
    (void)hwcap;
    return false;
#endif
}

CnrDivide cnrDivideRoutine(void)
{
    return &__aeabi_uidiv;
}

CnrDivide cnrDivideInstruction(void)
{
    return &divideInstruction;
}

#else

void cnrSelectDivide(void) {}

#endif
