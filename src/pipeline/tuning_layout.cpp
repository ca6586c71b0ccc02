// SPDX-License-Identifier: BSD-2-Clause
// The tuning record is shared with callers built by other compilers, so its
// layout is pinned here: eight threshold bytes, then twelve table pointers
// back to back, in the platform's natural layout, on 32-bit and 64-bit ARM.
#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "cnr.h"

namespace {

constexpr size_t kPtr = sizeof(const uint8_t *);
static_assert(kPtr == 4 || kPtr == 8, "32-bit or 64-bit pointers");

template <size_t Size32, size_t Size64>
constexpr size_t perTarget()
{
    return kPtr == 4 ? Size32 : Size64;
}

// Field types: threshold bytes per layer for layers 4..1, table pointers for layers 2..4.
static_assert(std::is_same<decltype(CnrTuning::thr0), uint8_t[4]>::value, "thr0: four bytes");
static_assert(std::is_same<decltype(CnrTuning::thr1), uint8_t[4]>::value, "thr1: four bytes");
static_assert(std::is_same<decltype(CnrTuning::spatial0), const uint8_t *[3]>::value, "spatial0: three tables");
static_assert(std::is_same<decltype(CnrTuning::spatial1), const uint8_t *[3]>::value, "spatial1: three tables");
static_assert(std::is_same<decltype(CnrTuning::range0), const uint8_t *[3]>::value, "range0: three tables");
static_assert(std::is_same<decltype(CnrTuning::range1), const uint8_t *[3]>::value, "range1: three tables");

static_assert(std::is_standard_layout<CnrTuning>::value, "plain C record");
static_assert(offsetof(CnrTuning, thr0) == 0, "thr0 first");
static_assert(offsetof(CnrTuning, thr1) == 4, "thr1 after the four thr0 bytes");
static_assert(offsetof(CnrTuning, spatial0) == 8, "the pointers follow the eight thresholds directly");
static_assert(offsetof(CnrTuning, spatial1) == perTarget<20, 32>(), "spatial1 after spatial0");
static_assert(offsetof(CnrTuning, range0) == perTarget<32, 56>(), "range0 after spatial1");
static_assert(offsetof(CnrTuning, range1) == perTarget<44, 80>(), "range1 after range0");
static_assert(sizeof(CnrTuning) == perTarget<56, 104>(), "no trailing padding");
static_assert(alignof(CnrTuning) == alignof(const uint8_t *), "aligned as a pointer");

}  // namespace
