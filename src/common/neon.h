// SPDX-License-Identifier: BSD-2-Clause
// The one NEON include point. On ARM the compiler's own intrinsics are used;
// elsewhere SIMDe implements the same ARMv7 intrinsics, and only those: an
// AArch64-only intrinsic fails to compile on the host as on an ARMv7 device.
#pragma once

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#elif defined(__arm__) || defined(__aarch64__)
#error "ARM builds need NEON: compile with -mfpu=neon (ARMv7) or for AArch64"
#else
#define SIMDE_ARM_NEON_A32V7_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif
