// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cnr_kernels.h"
#include "support/faults.h"
#include "support/locks.h"

using cnrtest::Fault;
using cnrtest::expectNoLockHeld;
using Lines = std::vector<std::string>;

namespace {

// Long enough for qemu and the sanitizers; a correct pool needs milliseconds.
constexpr std::chrono::seconds kPatience(20);

// Faults disarmed and log cleared for the test; no pool left for the next one.
struct PoolScope {
    // The seams are reset and the log cleared when this member is built, before the test body
    // runs. Its destructor runs after the body of ~PoolScope, so the clean-up there can still go
    // through the seams.
    cnrtest::FaultScope faults;
    ~PoolScope()
    {
        // A pool is left here only when a test stops early, for example on a failed ASSERT. The
        // faults are reset first so that an armed join failure or a hook that refers to the test's
        // dead locals cannot fire during the clean-up.
        if (pool != nullptr) {
            cnrtest::resetFaults();
            pool_destroy();
        }
    }
};

// The order in which tasks ran, filled by the workers.
struct Journal {
    std::mutex m;
    std::condition_variable changed;
    std::vector<int> ran;

    // Waits until n tasks have run; false on timeout.
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate is tested under the lock before the first wait, so tasks that ran before
        // this call are counted and no notification can be missed.
        return changed.wait_for(lock, kPatience, [&] { return ran.size() >= n; });
    }
    std::vector<int> snapshot()
    {
        // Returns a copy, so the caller can compare or sort it without holding the lock while
        // workers still append.
        std::lock_guard<std::mutex> lock(m);
        return ran;
    }
};

// The pool is handed only a pointer to a Job, and recordJob reads through it when the task runs. A
// Job must therefore stay alive at the same address until then.
struct Job {
    Journal *journal;
    int id;
};

int recordJob(void *argument)
{
    Job *job = static_cast<Job *>(argument);
    // Notified under the lock: the waiter may destroy the journal as soon as
    // it can take the lock again.
    std::lock_guard<std::mutex> lock(job->journal->m);
    job->journal->ran.push_back(job->id);
    job->journal->changed.notify_all();
    return job->id;
}

// A task that holds its worker until the test opens the gate.
struct Gate {
    std::mutex m;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    ~Gate() { release(); }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, kPatience, [&] { return entered; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        changed.notify_all();
    }
};

// The wait gives up the gate's mutex, which is what lets waitEntered see the entered flag while
// the worker is still held. Once waitEntered returns true, the task has left the queue and its
// worker is busy.
int holdAtGate(void *argument)
{
    Gate *gate = static_cast<Gate *>(argument);
    std::unique_lock<std::mutex> lock(gate->m);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
    return 0;
}

// Workers change the count as they take tasks, so it is read under queue_lock. A task that is
// already running is not included.
int queuedTasks(CnrPool *p)
{
    pthread_mutex_lock(&p->queue_lock);
    const int n = p->task_count;
    pthread_mutex_unlock(&p->queue_lock);
    return n;
}

bool isStopping(CnrPool *p)
{
    pthread_mutex_lock(&p->queue_lock);
    const bool stopping = p->stopping != 0;
    pthread_mutex_unlock(&p->queue_lock);
    return stopping;
}

// One entry per requested thread, in creation order: 1 where the thread started and 0 where its
// creation failed. The length comes from thread_count, so comparing the vector checks that count
// as well.
std::vector<int> creationFlags(const CnrPool *p)
{
    return std::vector<int>(p->thread_creatflag, p->thread_creatflag + p->thread_count);
}

// The join message shows a handle as its low 32 bits.
int handleBits(pthread_t thread)
{
    // The value is cut to 32 bits before it becomes signed, so it can be negative: low bits
    // 0xFFFFFFFF give -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uintptr_t>(thread)));
}

// The error text is taken from strerror at run time, so the expected line follows the wording of
// the C library in use.
std::string createFailLine(int error)
{
    return std::string("L #, pool_init: can't create thread: ") + strerror(error) + "\n";
}

// With the pool's only worker held at a gate, queues jobs 1..3 and opens the
// gate: a FIFO runs them in that order.
void expectQueueOrder()
{
    Gate gate;
    Journal journal;
    Job jobs[] = {{&journal, 1}, {&journal, 2}, {&journal, 3}};
    // The gate task goes in first and must be entered before the jobs are queued. Otherwise the
    // worker could take job 1 early, and neither the count of 3 nor the order would be certain.
    ASSERT_EQ(pool_add_worker(holdAtGate, &gate), 0);
    ASSERT_TRUE(gate.waitEntered());
    for (Job &job : jobs) {
        ASSERT_EQ(pool_add_worker(recordJob, &job), 0);
    }
    EXPECT_EQ(queuedTasks(pool), 3);
    gate.release();
    // Besides filling the journal, this wait shows that the only worker has left the gate, so the
    // gate, the journal and the jobs are no longer needed by a task when they go out of scope.
    ASSERT_TRUE(journal.waitFor(3));
    EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2, 3}));
}

TEST(Pool, StartsEveryRequestedThread)
{
    PoolScope scope;
    ASSERT_EQ(pool_init(2), 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->thread_count, 2);
    EXPECT_EQ(creationFlags(pool), (std::vector<int>{1, 1}));
    EXPECT_EQ(queuedTasks(pool), 0);
    EXPECT_EQ(pool->task_head, nullptr);
    EXPECT_FALSE(isStopping(pool));
    // PoolScope set the counters to zero, so these are the calls of this pool alone.
    EXPECT_EQ(cnrtest::faultCalls(Fault::ThreadCreate), 2);
    EXPECT_EQ(pool_destroy(), 0);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(cnrtest::faultCalls(Fault::ThreadJoin), 2);
    EXPECT_TRUE(cnrtest::logLines().empty());
}

TEST(Pool, OneThreadRunsTasksInQueueOrder)
{
    PoolScope scope;
    ASSERT_EQ(pool_init(1), 0);
    expectQueueOrder();
    EXPECT_EQ(pool_destroy(), 0);
}

// With two workers the order of completion is not fixed, so the ids are sorted and compared with
// 0..31. A lost task would leave a gap and one run twice a duplicate.
TEST(Pool, TwoThreadsRunEveryTaskOnce)
{
    PoolScope scope;
    ASSERT_EQ(pool_init(2), 0);
    Journal journal;
    std::vector<Job> jobs;
    for (int id = 0; id < 32; ++id) {
        jobs.push_back({&journal, id});
    }
    // Queuing starts only after the vector is complete, because a push_back that reallocates would
    // leave earlier task pointers dangling.
    for (Job &job : jobs) {
        ASSERT_EQ(pool_add_worker(recordJob, &job), 0);
    }
    ASSERT_TRUE(journal.waitFor(jobs.size()));
    // The workers are joined before the snapshot, so none of them can add to the journal after it
    // is taken.
    EXPECT_EQ(pool_destroy(), 0);
    std::vector<int> ran = journal.snapshot();
    std::sort(ran.begin(), ran.end());
    std::vector<int> all(jobs.size());
    for (size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<int>(i);
    }
    EXPECT_EQ(ran, all);
}

// A set bit i makes creation call i fail, so flags is the mask inverted: 0b01 fails the first call
// and gives {0, 1}.
struct PartialCase {
    uint64_t createMask;
    std::vector<int> flags;
};

// GoogleTest finds this overload through the type's namespace and uses it to name the case in its
// output; without it the raw bytes of the struct would be printed.
void PrintTo(const PartialCase &c, std::ostream *os)
{
    *os << "create mask " << c.createMask;
}

class PartialStart : public ::testing::TestWithParam<PartialCase> {};

// One started thread is enough for pool_init to succeed. The queue check can be shared with the
// single-thread test because just one worker exists here too.
TEST_P(PartialStart, PoolWorksWithTheThreadThatStarted)
{
    const PartialCase &c = GetParam();
    PoolScope scope;
    cnrtest::armFault(Fault::ThreadCreate, c.createMask);
    ASSERT_EQ(pool_init(2), 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(creationFlags(pool), c.flags);
    EXPECT_EQ(cnrtest::logLines(), Lines{createFailLine(EAGAIN)});
    expectQueueOrder();
    EXPECT_EQ(pool_destroy(), 0);
    EXPECT_EQ(cnrtest::faultCalls(Fault::ThreadJoin), 1);  // only the thread that exists
}

INSTANTIATE_TEST_SUITE_P(OneOfTwo, PartialStart,
                         ::testing::Values(PartialCase{0b01, {0, 1}}, PartialCase{0b10, {1, 0}}));

// createFailures is the number of per-thread error lines expected ahead of the closing message. A
// request for 0 threads makes no creation call, so it logs the closing message alone.
struct NoThreadCase {
    int threads;
    uint64_t createMask;
    int createFailures;
};

void PrintTo(const NoThreadCase &c, std::ostream *os)
{
    *os << c.threads << " threads, create mask " << c.createMask;
}

class NoThread : public ::testing::TestWithParam<NoThreadCase> {};

TEST_P(NoThread, InitFailsAndLeavesNoPool)
{
    const NoThreadCase &c = GetParam();
    PoolScope scope;
    cnrtest::armFault(Fault::ThreadCreate, c.createMask);
    EXPECT_EQ(pool_init(c.threads), -1);
    EXPECT_EQ(pool, nullptr);
    // A failed creation does not end the loop: with mask 0b11 both calls are still made, which
    // gives two error lines before the final one.
    EXPECT_EQ(cnrtest::faultCalls(Fault::ThreadCreate), c.threads);
    Lines expected(static_cast<size_t>(c.createFailures), createFailLine(EAGAIN));
    expected.push_back("L #, pool_init: all cnr thread create failed.\n");
    EXPECT_EQ(cnrtest::logLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Creation, NoThread,
                         ::testing::Values(NoThreadCase{2, 0b11, 2}, NoThreadCase{1, 0b1, 1}, NoThreadCase{0, 0, 0}));

struct SyncCase {
    Fault kind;
    uint64_t mask;
    const char *message;
    // Set-up stops at the first failure, so the counts show how far it got. The order is
    // queue_lock, queue_ready, pro_lock, pro_ready, t_lock: when the second condition variable
    // fails, 2 mutex and 2 condition calls have been made.
    int mutexCalls, condCalls;  // pins the set-up order
};

void PrintTo(const SyncCase &c, std::ostream *os)
{
    *os << c.message;
}

class SyncInit : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncInit, FailureIsLoggedWithItsErrorAndLeavesNoPool)
{
    const SyncCase &c = GetParam();
    PoolScope scope;
    // ENOMEM differs from the default error of armFault, so the 12 in the message must come from
    // the failing call.
    cnrtest::armFault(c.kind, c.mask, ENOMEM);
    EXPECT_EQ(pool_init(2), -1);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(cnrtest::logLines(), Lines{c.message});
    EXPECT_EQ(cnrtest::faultCalls(Fault::MutexInit), c.mutexCalls);
    EXPECT_EQ(cnrtest::faultCalls(Fault::CondInit), c.condCalls);
    // No thread may start before all the locks and condition variables exist, since a worker uses
    // them at once.
    EXPECT_EQ(cnrtest::faultCalls(Fault::ThreadCreate), 0);
}

// ENOMEM is 12.
INSTANTIATE_TEST_SUITE_P(
    Objects, SyncInit,
    ::testing::Values(SyncCase{Fault::MutexInit, 1u << 0, "L #, pool_init: can't init pool->queue_lock err:12\n", 1, 0},
                      SyncCase{Fault::CondInit, 1u << 0, "L #, pool_init: can't init pool->queue_ready err:12\n", 1, 1},
                      SyncCase{Fault::MutexInit, 1u << 1, "L #, pool_init: can't init pool->pro_lock err:12\n", 2, 1},
                      SyncCase{Fault::CondInit, 1u << 1, "L #, pool_init: can't init pool->pro_ready err:12\n", 2, 2},
                      SyncCase{Fault::MutexInit, 1u << 2, "L #, pool_init: can't init pool->t_lock err:12\n", 3, 2}));

// failingCall is the 0-based position among the allocations of pool_init: the pool, then threadid,
// then thread_creatflag.
struct AllocCase {
    int failingCall;
    const char *message;
};

void PrintTo(const AllocCase &c, std::ostream *os)
{
    *os << c.message;
}

class InitAlloc : public ::testing::TestWithParam<AllocCase> {};

TEST_P(InitAlloc, FailureIsLoggedAndLeavesNoPool)
{
    const AllocCase &c = GetParam();
    PoolScope scope;
    // For failingCall 2 the mask is 0b100, so calls 0 and 1 succeed and call 2 fails. The expected
    // count of 3 shows that nothing is allocated after the failure.
    cnrtest::armFault(Fault::Malloc, uint64_t{1} << c.failingCall);
    EXPECT_EQ(pool_init(2), -1);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(cnrtest::logLines(), Lines{c.message});
    EXPECT_EQ(cnrtest::faultCalls(Fault::Malloc), c.failingCall + 1);
    EXPECT_EQ(cnrtest::faultCalls(Fault::ThreadCreate), 0);
}

INSTANTIATE_TEST_SUITE_P(Allocations, InitAlloc,
                         ::testing::Values(AllocCase{0, "L #, pool_init: can't alloc thread pool\n"},
                                           AllocCase{1, "L #, pool_init: can't malloc threadid\n"},
                                           AllocCase{2, "L #, pool_init: can't malloc thread_creatflag\n"}));

TEST(Pool, FailedNodeAllocationQueuesNothing)
{
    PoolScope scope;
    ASSERT_EQ(pool_init(1), 0);
    Journal journal;
    Job lost{&journal, 1}, kept{&journal, 2};
    // Armed after pool_init, which restarts the count, so bit 0 hits the node of the next
    // pool_add_worker. The call after that is number 1 and succeeds.
    cnrtest::armFault(Fault::Malloc, 0b1);
    EXPECT_EQ(pool_add_worker(recordJob, &lost), -1);
    EXPECT_EQ(cnrtest::logLines(), Lines{"L #, pool_add_worker: can't malloc worker\n"});
    expectNoLockHeld(pool);
    EXPECT_EQ(queuedTasks(pool), 0);
    EXPECT_EQ(pool->task_head, nullptr);
    // FIFO: had the first task been queued, it would run before this one.
    EXPECT_EQ(pool_add_worker(recordJob, &kept), 0);
    ASSERT_TRUE(journal.waitFor(1));
    EXPECT_EQ(pool_destroy(), 0);
    EXPECT_EQ(journal.snapshot(), std::vector<int>{2});
    EXPECT_EQ(cnrtest::logLines().size(), 1u);
}

// The check for a pool comes before the node allocation, hence the count of 0. Of the two failing
// calls only pool_add_worker logs a message.
TEST(Pool, CallsWithoutPoolFail)
{
    PoolScope scope;
    ASSERT_EQ(pool, nullptr);
    Journal journal;
    Job job{&journal, 1};
    EXPECT_EQ(pool_add_worker(recordJob, &job), -1);
    EXPECT_EQ(pool_destroy(), -1);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(cnrtest::faultCalls(Fault::Malloc), 0);
    EXPECT_EQ(cnrtest::logLines(), Lines{"L #, pool_add_worker: no thread pool\n"});
}

TEST(Pool, DestroyDropsTasksThatNeverStarted)
{
    PoolScope scope;
    ASSERT_EQ(pool_init(1), 0);
    // pool_destroy sets the global to null, so the polling below uses its own copy. The copy stays
    // usable while the gate holds the worker, because the destroyer cannot get past its join.
    CnrPool *const p = pool;
    Gate gate;
    Journal journal;
    Job jobs[] = {{&journal, 1}, {&journal, 2}};
    ASSERT_EQ(pool_add_worker(holdAtGate, &gate), 0);
    ASSERT_TRUE(gate.waitEntered());
    for (Job &job : jobs) {
        ASSERT_EQ(pool_add_worker(recordJob, &job), 0);
    }
    ASSERT_EQ(queuedTasks(p), 2);

    // The worker leaves the gate only once stopping is set, so it must see
    // the flag before it could take a queued task. pool_destroy blocks in the
    // join until then, hence its own thread.
    int result = 1;
    // The start value 1 is neither success nor failure, so a result that was never written would
    // show. It may be read only after destroyer.join(), which orders the write before the read.
    std::thread destroyer([&] { result = pool_destroy(); });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!isStopping(p) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // This must not be an ASSERT: returning here would destroy a joinable std::thread, which ends
    // the whole program. After a timeout the gate is still opened and the thread joined.
    EXPECT_TRUE(isStopping(p));
    gate.release();
    destroyer.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(pool, nullptr);
    EXPECT_TRUE(journal.snapshot().empty());  // the leak checker sees their nodes freed
    EXPECT_EQ(pool_destroy(), -1);            // a second destroy changes nothing
    EXPECT_TRUE(cnrtest::logLines().empty());
}

// A second pool_destroy that comes while the first one is joining the
// threads finds the pool stopping: it fails and changes nothing, and leaves
// no lock held, so the first one still ends. The join seam runs it at that
// moment.
TEST(Pool, DestroyWhileAnotherDestroyJoinsFailsAndReleasesItsLock)
{
    PoolScope scope;
    ASSERT_EQ(pool_init(2), 0);
    CnrPool *const p = pool;
    int second = 1;
    // The hook is disarmed before it runs, so the nested pool_destroy cannot start it again. It
    // runs on the thread of the outer pool_destroy, as isFree needs in order to release a lock
    // that was left held.
    cnrtest::onNextCall(Fault::ThreadJoin, [&] {
        second = pool_destroy();
        EXPECT_EQ(pool, p);
        expectNoLockHeld(p);
    });
    EXPECT_EQ(pool_destroy(), 0);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(pool, nullptr);
    // Both joins belong to the outer call; the nested one returned before joining anything.
    EXPECT_EQ(cnrtest::faultCalls(Fault::ThreadJoin), 2);
    EXPECT_TRUE(cnrtest::logLines().empty());
}

class JoinFault : public ::testing::TestWithParam<uint64_t> {};

TEST_P(JoinFault, IsLoggedAndEveryThreadIsStillJoined)
{
    const uint64_t mask = GetParam();
    PoolScope scope;
    ASSERT_EQ(pool_init(2), 0);
    // The handles are copied now because the pool no longer exists when the expected messages are
    // built.
    const pthread_t handles[] = {pool->threadid[0], pool->threadid[1]};
    cnrtest::armFault(Fault::ThreadJoin, mask);
    EXPECT_EQ(pool_destroy(), -1);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(cnrtest::faultCalls(Fault::ThreadJoin), 2);
    Lines expected;
    for (int i = 0; i < 2; ++i) {
        // Joins happen in index order, so bit i belongs to thread i. Mask 0b10 skips thread 0 and
        // expects a single line with i:1.
        if ((mask >> i) & 1u) {
            expected.push_back(std::string("L #, pool_destroy: pthread_join fail: ") + strerror(EAGAIN) +
                               " , i:" + std::to_string(i) + " , threadid:" + std::to_string(handleBits(handles[i])) +
                               "\n");
        }
    }
    EXPECT_EQ(cnrtest::logLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Threads, JoinFault, ::testing::Values(0b01u, 0b10u, 0b11u));

TEST(Pool, SecondInitKeepsTheRunningPool)
{
    PoolScope scope;
    ASSERT_EQ(pool_init(2), 0);
    CnrPool *const first = pool;
    cnrtest::resetFaults();  // count only what the second call does
    // Asks for 1 thread where the running pool has 2, so a second call that overwrote the pool
    // would show in thread_count.
    EXPECT_EQ(pool_init(1), -1);
    EXPECT_EQ(pool, first);
    EXPECT_EQ(pool->thread_count, 2);
    EXPECT_EQ(creationFlags(pool), (std::vector<int>{1, 1}));
    EXPECT_EQ(cnrtest::faultCalls(Fault::Malloc), 0);
    EXPECT_EQ(cnrtest::faultCalls(Fault::ThreadCreate), 0);
    EXPECT_EQ(cnrtest::logLines(), Lines{"L #, pool_init: thread pool already exists\n"});
    expectNoLockHeld(pool);

    // Running a task through the pool shows that its workers still serve the queue after the
    // refused call.
    Journal journal;
    Job job{&journal, 7};
    ASSERT_EQ(pool_add_worker(recordJob, &job), 0);
    ASSERT_TRUE(journal.waitFor(1));
    EXPECT_EQ(journal.snapshot(), std::vector<int>{7});
    EXPECT_EQ(pool_destroy(), 0);
    EXPECT_EQ(cnrtest::faultCalls(Fault::ThreadJoin), 2);  // the original threads
}

}  // namespace
