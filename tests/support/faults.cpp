#include "support/faults.h"

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "platform/platform.h"

namespace cnrtest {
namespace {

constexpr int kKinds = 5;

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

// Returns the error to report for this call of `kind`, or 0 to go ahead.
int nextCall(Fault kind)
{
    runHook(kind);
    Seam &s = seams[static_cast<int>(kind)];
    const int i = s.calls.fetch_add(1);
    if (i < 64 && ((s.mask.load() >> i) & 1u)) {
        return s.error.load();
    }
    return 0;
}

}  // namespace

void armMallocOfSize(size_t size, uint64_t mask)
{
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
    s.mask = 0;
    s.calls = 0;
    s.error = error;
    s.mask = mask;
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
    std::string line = std::regex_replace(text, lineNumber, "L #, ", std::regex_constants::format_first_only);
    std::lock_guard<std::mutex> lock(cnrtest::logMutex);
    cnrtest::captured->push_back(std::move(line));
}

void *cnrMalloc(size_t size)
{
    const size_t only = cnrtest::mallocSize.load();
    if (only != 0 && size != only) {
        return malloc(size);
    }
    return cnrtest::nextCall(Fault::Malloc) ? nullptr : malloc(size);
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
