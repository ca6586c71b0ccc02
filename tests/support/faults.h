// SPDX-License-Identifier: BSD-2-Clause
// Test seams: the platform layer's allocation, thread and synchronisation
// calls made to fail on demand, and the library's log captured line by line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace cnrtest {

enum class Fault { Malloc, ThreadCreate, ThreadJoin, MutexInit, CondInit };

// From now on, call number i (0-based) of that kind fails when bit i of
// `mask` is set; a failing thread or sync call returns `error`. Calls past
// bit 63 succeed.
void armFault(Fault kind, uint64_t mask, int error = 11 /* EAGAIN */);
// As armFault(Fault::Malloc, mask), counting only allocations of `size` bytes.
void armMallocOfSize(size_t size, uint64_t mask);
// Runs `hook` once, on the calling thread, at the start of the next call of
// that kind (before it fails or goes ahead): a way into a moment of the
// library that only concurrent callers reach, without timing.
void onNextCall(Fault kind, std::function<void()> hook);
// Calls of that kind made since it was last armed (or reset).
int faultCalls(Fault kind);
void resetFaults();

// Every block from the allocation seam is followed by a guard tail of
// kGuardBytes bytes of kGuardByte, checked when the block is released with
// cnrFree: a write past the block's end fails the test that frees it, in every
// build and under qemu. With AddressSanitizer the tail is also poisoned, so
// that any access to it is reported at once.
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuardByte = 0x5A;

// Makes the guard tail of a block from the allocation seam accessible (it is
// poisoned under AddressSanitizer), for a test that plants an overrun.
void exposeGuard(void *block);

// Messages the library logged since the last clearLog(), in order, each with
// its line number replaced by '#': "L #, allocMemory: decomposeLayer: ...\n".
std::vector<std::string> logLines();
void clearLog();

// Disarms every fault and clears the log for the lifetime of a test scope.
struct FaultScope {
    FaultScope() { resetFaults(); clearLog(); }
    ~FaultScope() { resetFaults(); }
};

}  // namespace cnrtest
