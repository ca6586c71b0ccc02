// SPDX-License-Identifier: BSD-2-Clause
// Unsigned 32-bit division for the kernels' per-element quotients.
//
// ARMv7-A may lack a divide instruction (it comes with the virtualization /
// divide extension, and with every ARMv8 core in 32-bit mode), so an ARMv7
// build cannot assume it: there the division is a function chosen once per
// process, the platform's division routine or one using the instruction when
// the kernel reports it (HWCAP_IDIVA). Both give the same quotient. On other
// targets the division is the compiler's own.
#pragma once

#include <stdint.h>

// Makes the choice, once for the process; later calls return at once.
// Thread-safe. cnr_init calls it; the first cnrDivider() does too.
void cnrSelectDivide(void);

#if defined(__arm__)

typedef uint32_t (*CnrDivide)(uint32_t n, uint32_t d);

// The selected division (after cnrSelectDivide()).
CnrDivide cnrDivider(void);

// Whether the selected division uses the divide instruction.
bool cnrHardwareDivide(void);

// Whether the instruction is chosen on a core whose kernel reports `hwcap`
// (AT_HWCAP): the selection's rule, for tests.
bool cnrHardwareDivideFor(unsigned long hwcap);

// The two candidates, for tests: the platform's routine, and the one with
// the divide instruction (only to be called on a core that has it).
CnrDivide cnrDivideRoutine(void);
CnrDivide cnrDivideInstruction(void);

#else

struct CnrDivide {
    uint32_t operator()(uint32_t n, uint32_t d) const { return n / d; }
};

inline CnrDivide cnrDivider(void)
{
    return CnrDivide{};
}

inline bool cnrHardwareDivide(void)
{
    return false;
}

#endif
