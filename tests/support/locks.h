// SPDX-License-Identifier: BSD-2-Clause
// Whether the pool's locks are free after a call under test.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "cnr_kernels.h"

namespace cnrtest {

// True when `mutex` can be taken within `patience`: the workers hold
// queue_lock only for a few steps at a time, so a lock that stays taken was
// left held. Call it on the thread that made the calls under test: a hold
// that they left behind is then this thread's own, and is released, so that
// the pool can still be stopped.
inline bool isFree(pthread_mutex_t *mutex, std::chrono::seconds patience = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (pthread_mutex_trylock(mutex) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            pthread_mutex_unlock(mutex);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pthread_mutex_unlock(mutex);
    return true;
}

// None of the pool's three locks is left held.
inline void expectNoLockHeld(CnrPool *p)
{
    EXPECT_TRUE(isFree(&p->queue_lock)) << "queue_lock";
    EXPECT_TRUE(isFree(&p->pro_lock)) << "pro_lock";
    EXPECT_TRUE(isFree(&p->t_lock)) << "t_lock";
}

}  // namespace cnrtest
