// SPDX-License-Identifier: BSD-2-Clause
// The library's lifetime under concurrent callers: cnr_init and cnr_destroy
// from several threads at once, cnr_destroy while a frame is in flight, cnr()
// after the pool is gone, a fork while another thread denoises, and a tuning
// record with a missing table.
//
// LifecycleStress runs CNR_LIFECYCLE_ROUNDS rounds (default 20); the sanitizer
// builds are run with 1000 (README, Test).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cnr_kernels.h"
#include "support/faults.h"
#include "support/locks.h"
#include "support/plane.h"
#include "support/tuning.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CNR_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CNR_TEST_TSAN 1
#endif

namespace {

using Lines = std::vector<std::string>;

constexpr int kWidth = 64;
constexpr int kHeight = 600;  // two stripes
const std::string kNoPool = "L #, cnr: no thread pool: cnr_init has not run\n";

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("cnr");
        scope_ = std::make_unique<cnrtest::FaultScope>();
    }
    void TearDown() override
    {
        cnrtest::resetFaults();
        cnr_destroy();
        scope_.reset();
    }
    // The frame as a lone caller's cnr() leaves it.
    std::vector<uint8_t> denoisedAlone(const std::vector<uint8_t> &plane)
    {
        std::vector<uint8_t> out = plane;
        EXPECT_EQ(cnr_init(), 0);
        EXPECT_EQ(cnr(out.data(), kWidth, 2 * static_cast<int>(plane.size()) / kWidth, tuning_.get()), 0);
        EXPECT_EQ(cnr_destroy(), 0);
        return out;
    }
    cnrtest::OwnedTuning tuning_{20, 15, 10, 6, 1.2, 12.0};

private:
    std::unique_ptr<cnrtest::FaultScope> scope_;
};

int rounds()
{
    const char *text = getenv("CNR_LIFECYCLE_ROUNDS");
    const int n = text != nullptr ? atoi(text) : 0;
    return n > 0 ? n : 20;
}

// Callers keep denoising while another thread destroys the pool and makes a
// new one. Every call either denoises its frame exactly as a lone caller
// would or, while there is no pool, fails with the no-pool line; nothing
// hangs, races or touches a freed pool.
TEST_F(Lifecycle, LifecycleStress)
{
    const std::vector<uint8_t> original = cnrtest::randomPlane(kWidth, kHeight / 2, 31);
    const std::vector<uint8_t> good = denoisedAlone(original);
    const int n = rounds();
    constexpr int kCallers = 3;
    std::atomic<int> denoised{0}, refused{0}, wrong{0};
    for (int round = 0; round < n; ++round) {
        ASSERT_EQ(cnr_init(), 0) << "round " << round;
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&] {
                std::vector<uint8_t> plane;
                while (!stop.load()) {
                    plane = original;
                    const int result = cnr(plane.data(), kWidth, kHeight, tuning_.get());
                    calls.fetch_add(1);
                    if (result == 0 && plane == good) {
                        denoised.fetch_add(1);
                    } else if (result == -1 && plane == original) {
                        refused.fetch_add(1);
                    } else {
                        wrong.fetch_add(1);
                    }
                }
            });
        }
        // Destroy once the callers are under way, make a new pool, destroy it
        // again: each of these meets frames in flight.
        while (calls.load() < 1) {
            std::this_thread::yield();
        }
        EXPECT_EQ(cnr_destroy(), 0) << "round " << round;
        EXPECT_EQ(cnr_init(), 0) << "round " << round;
        const int before = calls.load();
        while (calls.load() < before + 1) {
            std::this_thread::yield();
        }
        EXPECT_EQ(cnr_destroy(), 0) << "round " << round;
        stop.store(true);
        for (std::thread &t : callers) {
            t.join();
        }
        ASSERT_EQ(pool, nullptr);
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
    EXPECT_GT(denoised.load(), 0);
    // Every failed call was one that found no pool.
    const Lines log = cnrtest::logLines();
    for (const std::string &line : log) {
        if (line.find("cnr yes") == std::string::npos && line.find("decomposeLayer success") == std::string::npos) {
            ASSERT_EQ(line, kNoPool);
        }
    }
}

// cnr_destroy from another thread while a frame of two stripes is in
// flight: it waits for the frame, which is denoised in full.
TEST_F(Lifecycle, DestroyWaitsForTheFrameInFlight)
{
    const std::vector<uint8_t> original = cnrtest::randomPlane(kWidth, kHeight / 2, 32);
    const std::vector<uint8_t> good = denoisedAlone(original);
    ASSERT_EQ(cnr_init(), 0);
    std::vector<uint8_t> plane = original;
    std::thread destroyer;
    std::atomic<int> destroyed{1};
    // The first stripe's first allocation, on a worker: the frame is in flight.
    cnrtest::onNextCall(cnrtest::Fault::Malloc, [&] {
        destroyer = std::thread([&] { destroyed.store(cnr_destroy()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(destroyed.load(), 1);  // still waiting
    });
    EXPECT_EQ(cnr(plane.data(), kWidth, kHeight, tuning_.get()), 0);
    destroyer.join();
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_TRUE(plane == good);
    EXPECT_EQ(pool, nullptr);
    cnrtest::clearLog();
    plane = original;
    EXPECT_EQ(cnr(plane.data(), kWidth, kHeight, tuning_.get()), -1);
    EXPECT_EQ(cnrtest::logLines(), Lines{kNoPool});
    EXPECT_TRUE(plane == original);
}

// Eight threads at once: exactly one makes the pool (two threads started in
// all), or destroys it; the others get -1.
TEST_F(Lifecycle, ConcurrentInitAndDestroy)
{
    constexpr int kThreads = 8;
    struct Case {
        const char *name;
        int (*call)(void);
        bool poolBefore, poolAfter;
    };
    const Case cases[] = {{"cnr_init", cnr_init, false, true}, {"cnr_destroy", cnr_destroy, true, false}};
    for (const Case &c : cases) {
        if (c.poolBefore) {
            ASSERT_EQ(cnr_init(), 0);
        }
        cnrtest::resetFaults();  // counts from here
        std::atomic<bool> go{false};
        std::vector<int> results(kThreads, 1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                results[i] = c.call();
            });
        }
        go.store(true);
        for (std::thread &t : threads) {
            t.join();
        }
        EXPECT_EQ(std::count(results.begin(), results.end(), 0), 1) << c.name;
        EXPECT_EQ(std::count(results.begin(), results.end(), -1), kThreads - 1) << c.name;
        EXPECT_EQ(pool != nullptr, c.poolAfter) << c.name;
        if (c.poolAfter) {
            EXPECT_EQ(cnrtest::faultCalls(cnrtest::Fault::ThreadCreate), 2) << c.name;
            std::vector<uint8_t> plane = cnrtest::randomPlane(kWidth, kHeight / 2, 33);
            EXPECT_EQ(cnr(plane.data(), kWidth, kHeight, tuning_.get()), 0) << c.name;
        } else {
            EXPECT_EQ(cnrtest::faultCalls(cnrtest::Fault::ThreadJoin), 2) << c.name;
        }
        cnr_destroy();
    }
}

// A record with any one of its twelve table pointers null is refused before
// the pool is touched, with the table named.
TEST_F(Lifecycle, TuningWithANullTableIsRefused)
{
    struct Field {
        const char *name;
        const uint8_t **tables;
    };
    ASSERT_EQ(cnr_init(), 0);
    const std::vector<uint8_t> original = cnrtest::randomPlane(kWidth, kHeight / 2, 34);
    for (const char *property : {"yes", "no"}) {
        setenv("cnr", property, 1);
        for (int f = 0; f < 4; ++f) {
            for (int k = 0; k < 3; ++k) {
                CnrTuning t = *tuning_.get();
                const Field fields[] = {
                    {"spatial0", t.spatial0}, {"spatial1", t.spatial1}, {"range0", t.range0}, {"range1", t.range1}};
                fields[f].tables[k] = nullptr;
                const std::string where = std::string(fields[f].name) + "[" + std::to_string(k) + "], cnr=" + property;
                std::vector<uint8_t> plane = original;
                cnrtest::clearLog();
                cnrtest::resetFaults();
                // The whole-call lock is held elsewhere: a call that took it would hang.
                pthread_mutex_lock(&pool->t_lock);
                EXPECT_EQ(cnr(plane.data(), kWidth, kHeight, &t), -1) << where;
                pthread_mutex_unlock(&pool->t_lock);
                EXPECT_EQ(cnrtest::faultCalls(cnrtest::Fault::Malloc), 0) << where;
                EXPECT_EQ(cnrtest::logLines(),
                          Lines{"L #, cnr: tuning table is empty: " + std::string(fields[f].name) + "[" +
                                std::to_string(k) + "]\n"})
                    << where;
                EXPECT_TRUE(plane == original) << where;
            }
        }
    }
    unsetenv("cnr");
}

// A child forked while another thread is in cnr() has no pool (its threads
// stayed in the parent): cnr() fails cleanly there, and cnr_init makes a new
// pool that denoises.
TEST_F(Lifecycle, ForkWhileAnotherThreadDenoises)
{
#if defined(CNR_TEST_TSAN)
    GTEST_SKIP() << "ThreadSanitizer does not follow a multi-threaded fork";
#else
    const std::vector<uint8_t> original = cnrtest::randomPlane(kWidth, kHeight / 2, 35);
    const std::vector<uint8_t> good = denoisedAlone(original);
    ASSERT_EQ(cnr_init(), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread caller([&] {
        while (!stop.load()) {
            std::vector<uint8_t> plane = original;
            EXPECT_EQ(cnr(plane.data(), kWidth, kHeight, tuning_.get()), 0);
            calls.fetch_add(1);
        }
    });
    while (calls.load() < 1) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 3; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(60);  // a hang ends the child with SIGALRM
            std::vector<uint8_t> plane = original;
            int status = 0;
            if (pool != nullptr || cnr(plane.data(), kWidth, kHeight, tuning_.get()) != -1) {
                status |= 1;
            }
            if (cnr_init() != 0 || cnr(plane.data(), kWidth, kHeight, tuning_.get()) != 0 || plane != good) {
                status |= 2;
            }
            if (cnr_destroy() != 0) {
                status |= 4;
            }
            _exit(status);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    }
    stop.store(true);
    caller.join();
    // The parent's pool still works.
    std::vector<uint8_t> plane = original;
    EXPECT_EQ(cnr(plane.data(), kWidth, kHeight, tuning_.get()), 0);
    EXPECT_TRUE(plane == good);
#endif
}

}  // namespace
