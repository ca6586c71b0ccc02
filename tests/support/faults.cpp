// SPDX-License-Identifier: BSD-2-Clause
#include "support/faults.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <unordered_map>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define CNR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Tested in a nested #if because a compiler without __has_feature could not parse the call in the
// same condition.
#define CNR_TEST_ASAN 1
#endif
#endif
#if defined(CNR_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#define GUARD_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define GUARD_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define GUARD_POISON(p, n) ((void)(p), (void)(n))
#define GUARD_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace cnrtest {
namespace {

// Must equal the number of Fault enumerators, since their values index seams and hooks directly.
constexpr int kKinds = 5;

// The members are atomic because seam calls can come from several threads, such as a test that
// runs pool_destroy on its own thread.
struct Seam {
    std::atomic<uint64_t> mask{0};
    std::atomic<int> calls{0};
    std::atomic<int> error{0};
};
Seam seams[kKinds];
std::atomic<size_t> mallocSize{0};  // 0: every size counts

std::mutex hookMutex;
std::function<void()> hooks[kKinds];

// Runs and disarms the hook of `kind`, if one is set.
void runHook(Fault kind)
{
    // The hook is moved out under the lock and run after its release. A hook may call the library
    // and so enter a seam again, which would deadlock on hookMutex if it were still held.
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook.swap(hooks[static_cast<int>(kind)]);
    }
    if (hook) {
        hook();
    }
}

std::mutex logMutex;
std::vector<std::string> *captured = new std::vector<std::string>();  // outlives static destructors

// Sizes of the live blocks from the allocation seam, by address. A block
// released with plain free() (not through cnrFree) leaves its entry behind
// until the address comes back from the seam.
std::mutex blocksMutex;
auto *blocks = new std::unordered_map<void *, size_t>();  // outlives static destructors

void *guardedMalloc(size_t size)
{
    // The tail sits directly behind the requested bytes: for size 100 it covers offsets 100 to
    // 163. It has to be filled before it is poisoned, or AddressSanitizer would report the memset.
    uint8_t *block = static_cast<uint8_t *>(malloc(size + kGuardBytes));
    if (block == nullptr) {
        return nullptr;
    }
    memset(block + size, kGuardByte, kGuardBytes);
    GUARD_POISON(block + size, kGuardBytes);
    std::lock_guard<std::mutex> lock(blocksMutex);
    (*blocks)[block] = size;
    return block;
}

// The size of a live block from the seam, forgetting it; false if unknown.
bool takeBlock(void *block, size_t *size)
{
    std::lock_guard<std::mutex> lock(blocksMutex);
    const auto it = blocks->find(block);
    if (it == blocks->end()) {
        return false;
    }
    *size = it->second;
    // Forgetting the entry makes a second cnrFree of the same address fail as an unknown block.
    blocks->erase(it);
    return true;
}

// Returns the error to report for this call of `kind`, or 0 to go ahead.
int nextCall(Fault kind)
{
    // The hook runs before this call takes its number, so calls of the same kind made by the hook
    // come first in the count.
    runHook(kind);
    Seam &s = seams[static_cast<int>(kind)];
    const int i = s.calls.fetch_add(1);
    // With mask 0b10, call 0 passes and call 1 fails. The bound keeps the shift below the width of
    // the mask, beyond which it would be undefined.
    if (i < 64 && ((s.mask.load() >> i) & 1u)) {
        return s.error.load();
    }
    return 0;
}

}  // namespace

void armMallocOfSize(size_t size, uint64_t mask)
{
    // Arming with an empty mask clears the count and the old size filter. The real mask is stored
    // last, so no allocation of another size can use it up before the filter is in place.
    armFault(Fault::Malloc, 0);
    mallocSize = size;
    seams[static_cast<int>(Fault::Malloc)].mask = mask;
}

void armFault(Fault kind, uint64_t mask, int error)
{
    if (kind == Fault::Malloc) {
        mallocSize = 0;
    }
    Seam &s = seams[static_cast<int>(kind)];
    // The mask is cleared first and set last, so a concurrent call cannot meet the new mask with
    // the old count or error.
    s.mask = 0;
    s.calls = 0;
    s.error = error;
    s.mask = mask;
}

void exposeGuard(void *block)
{
    std::lock_guard<std::mutex> lock(blocksMutex);
    const auto it = blocks->find(block);
    if (it != blocks->end()) {
        GUARD_UNPOISON(static_cast<uint8_t *>(block) + it->second, kGuardBytes);
    }
}

void onNextCall(Fault kind, std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    hooks[static_cast<int>(kind)] = std::move(hook);
}

int faultCalls(Fault kind)
{
    return seams[static_cast<int>(kind)].calls.load();
}

// Leaves the captured log alone, so a test can restart its counts and still check earlier
// messages.
void resetFaults()
{
    for (Seam &s : seams) {
        s.mask = 0;
        s.calls = 0;
    }
    mallocSize = 0;
    std::lock_guard<std::mutex> lock(hookMutex);
    for (auto &hook : hooks) {
        hook = nullptr;
    }
}

std::vector<std::string> logLines()
{
    std::lock_guard<std::mutex> lock(logMutex);
    return *captured;
}

void clearLog()
{
    std::lock_guard<std::mutex> lock(logMutex);
    captured->clear();
}

}  // namespace cnrtest

using cnrtest::Fault;

// Strong definitions that replace the library's weak ones.

void cnrLogWrite(const char *text)
{
    static const std::regex lineNumber("^L [0-9]+, ");
    // Turns "L 123, pool_init: ..." into "L #, pool_init: ...", so expected messages do not change
    // when library lines move.
    std::string line = std::regex_replace(text, lineNumber, "L #, ", std::regex_constants::format_first_only);
    std::lock_guard<std::mutex> lock(cnrtest::logMutex);
    cnrtest::captured->push_back(std::move(line));
}

void *cnrMalloc(size_t size)
{
    const size_t only = cnrtest::mallocSize.load();
    // Allocations of other sizes skip nextCall: they are not counted, cannot fail on demand and do
    // not trigger a hook, yet they still get a guard tail.
    if (only != 0 && size != only) {
        return cnrtest::guardedMalloc(size);
    }
    return cnrtest::nextCall(Fault::Malloc) ? nullptr : cnrtest::guardedMalloc(size);
}

void cnrFree(void *block)
{
    if (block == nullptr) {
        return;
    }
    size_t size = 0;
    if (!cnrtest::takeBlock(block, &size)) {
        ADD_FAILURE() << "cnrFree of a block that the allocation seam did not hand out: " << block;
        return;  // not ours to free
    }
    uint8_t *const guard = static_cast<uint8_t *>(block) + size;
    // The poison must go before the loop reads the tail, and before free() hands the memory back
    // to the allocator.
    GUARD_UNPOISON(guard, cnrtest::kGuardBytes);
    for (size_t i = 0; i < cnrtest::kGuardBytes; ++i) {
        if (guard[i] != cnrtest::kGuardByte) {
            ADD_FAILURE() << "guard tail overwritten: byte " << i << " past the end of a block of " << size
                          << " bytes holds " << static_cast<int>(guard[i]);
            break;
        }
    }
    free(block);
}

int cnrThreadCreate(pthread_t *thread, void *(*routine)(void *), void *arg)
{
    const int error = cnrtest::nextCall(Fault::ThreadCreate);
    return error ? error : pthread_create(thread, nullptr, routine, arg);
}

int cnrThreadJoin(pthread_t thread)
{
    // A join that is made to fail still reaps the thread, so nothing leaks.
    const int error = cnrtest::nextCall(Fault::ThreadJoin);
    const int rc = pthread_join(thread, nullptr);
    return error ? error : rc;
}

int cnrMutexInit(pthread_mutex_t *mutex)
{
    const int error = cnrtest::nextCall(Fault::MutexInit);
    return error ? error : pthread_mutex_init(mutex, nullptr);
}

int cnrCondInit(pthread_cond_t *cond)
{
    const int error = cnrtest::nextCall(Fault::CondInit);
    return error ? error : pthread_cond_init(cond, nullptr);
}
