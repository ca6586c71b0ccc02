// SPDX-License-Identifier: BSD-2-Clause
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cnr_kernels.h"
#include "common/exported_data.h"
#include "platform/platform.h"
#include "pool/pool_abandon.h"

namespace {

// Bytes for an array of n elements of `size`; at least one element, so that a
// pool of no threads still gets its (empty) arrays. 0 when n is too large.
size_t arrayBytes(int n, size_t size)
{
    const size_t count = n > 0 ? static_cast<size_t>(n) : 1;
    return count > SIZE_MAX / size ? 0 : count * size;
}

void *allocArray(int n, size_t size)
{
    const size_t bytes = arrayBytes(n, size);
    return bytes == 0 ? nullptr : cnrMalloc(bytes);
}

// The pool's synchronisation objects in set-up order: the queue's lock and
// condition, then those of the frame protocol.
struct SyncObject {
    const char *name;
    pthread_mutex_t *mutex;  // one of mutex and cond is set
    pthread_cond_t *cond;
};
constexpr int kSyncObjects = 5;

void syncObjects(CnrPool *p, SyncObject (&objects)[kSyncObjects])
{
    objects[0] = {"queue_lock", &p->queue_lock, nullptr};
    objects[1] = {"queue_ready", nullptr, &p->queue_ready};
    objects[2] = {"pro_lock", &p->pro_lock, nullptr};
    objects[3] = {"pro_ready", nullptr, &p->pro_ready};
    objects[4] = {"t_lock", &p->t_lock, nullptr};
}

// Frees the arrays and the tasks still queued (never their arguments), tears
// down the first `ready` synchronisation objects in set-up order, frees the
// record and clears `pool`. No thread of the pool is running.
void releasePool(CnrPool *p, int ready)
{
    cnrFree(p->threadid);
    cnrFree(p->thread_creatflag);
    CnrWorker *node = p->task_head;
    while (node != nullptr) {
        CnrWorker *next = node->next;
        cnrFree(node);
        node = next;
    }
    p->task_head = nullptr;
    p->task_count = 0;

    SyncObject objects[kSyncObjects];
    syncObjects(p, objects);
    for (int i = 0; i < ready; ++i) {
        if (objects[i].mutex != nullptr) {
            pthread_mutex_destroy(objects[i].mutex);
        } else {
            pthread_cond_destroy(objects[i].cond);
        }
    }
    cnrFree(p);
    libraryPool() = nullptr;
}

// A thread handle as the join message shows it: its low 32 bits as a
// two's-complement int. Handles are integers no wider than a pointer
// (an unsigned long in glibc, a long in bionic), so the value passes through
// uintptr_t on 32- and 64-bit targets alike.
int handleBits(pthread_t thread)
{
    const uint32_t low = static_cast<uint32_t>(static_cast<uintptr_t>(thread));
    return static_cast<int32_t>(low);
}

}  // namespace

int pool_init(int thread_count)
{
    // One pool per library: a second one would orphan the running threads.
    if (libraryPool() != nullptr) {
        CNR_LOG("thread pool already exists\n");
        return -1;
    }

    CnrPool *p = static_cast<CnrPool *>(cnrMalloc(sizeof(CnrPool)));
    libraryPool() = p;
    if (p == nullptr) {
        CNR_LOG("can't alloc thread pool\n");
        return -1;
    }
    memset(p, 0, sizeof(CnrPool));

    SyncObject objects[kSyncObjects];
    syncObjects(p, objects);
    for (int ready = 0; ready < kSyncObjects; ++ready) {
        const SyncObject &o = objects[ready];
        const int err = o.mutex != nullptr ? cnrMutexInit(o.mutex) : cnrCondInit(o.cond);
        if (err != 0) {
            CNR_LOG("can't init pool->%s err:%d\n", o.name, err);
            releasePool(p, ready);
            return -1;
        }
    }

    p->task_head = nullptr;
    p->thread_count = thread_count;
    p->task_count = 0;
    p->stopping = 0;

    p->threadid = static_cast<pthread_t *>(allocArray(thread_count, sizeof(pthread_t)));
    if (p->threadid == nullptr) {
        CNR_LOG("can't malloc threadid\n");
        releasePool(p, kSyncObjects);
        return -1;
    }
    p->thread_creatflag = static_cast<int *>(allocArray(thread_count, sizeof(int)));
    if (p->thread_creatflag == nullptr) {
        CNR_LOG("can't malloc thread_creatflag\n");
        releasePool(p, kSyncObjects);
        return -1;
    }
    memset(p->threadid, 0, arrayBytes(thread_count, sizeof(pthread_t)));
    memset(p->thread_creatflag, 0, arrayBytes(thread_count, sizeof(int)));

    // `pool` is set before the first thread starts, so every worker sees it.
    int created = 0;
    for (int i = 0; i < thread_count; ++i) {
        const int err = cnrThreadCreate(&p->threadid[i], thread_routine, nullptr);
        if (err == 0) {
            p->thread_creatflag[i] = 1;
            ++created;
        } else {
            CNR_LOG("can't create thread: %s\n", strerror(err));
            p->thread_creatflag[i] = 0;
        }
    }
    if (created == 0) {
        CNR_LOG("all cnr thread create failed.\n");
        releasePool(p, kSyncObjects);
        return -1;
    }
    return 0;
}

int pool_add_worker(int (*function)(void *), void *argument)
{
    CnrPool *p = libraryPool();
    if (p == nullptr) {
        CNR_LOG("no thread pool\n");
        return -1;
    }
    CnrWorker *node = static_cast<CnrWorker *>(cnrMalloc(sizeof(CnrWorker)));
    if (node == nullptr) {
        CNR_LOG("can't malloc worker\n");
        return -1;
    }
    node->function = function;
    node->argument = argument;
    node->next = nullptr;

    pthread_mutex_lock(&p->queue_lock);
    if (p->task_head == nullptr) {
        p->task_head = node;
    } else {
        CnrWorker *tail = p->task_head;
        while (tail->next != nullptr) {
            tail = tail->next;
        }
        tail->next = node;
    }
    ++p->task_count;
    pthread_mutex_unlock(&p->queue_lock);
    pthread_cond_signal(&p->queue_ready);
    return 0;
}

void *thread_routine(void *arg)
{
    (void)arg;
    // Written by pool_init before this thread was created, and cleared by
    // pool_destroy only after joining it.
    CnrPool *p = libraryPool();

    pthread_mutex_lock(&p->queue_lock);
    for (;;) {
        while (p->task_count == 0 && p->stopping == 0) {
            pthread_cond_wait(&p->queue_ready, &p->queue_lock);
        }
        // Stopping wins over queued tasks: pool_destroy frees those.
        if (p->stopping != 0) {
            pthread_mutex_unlock(&p->queue_lock);
            pthread_exit(nullptr);
        }
        CnrWorker *node = p->task_head;
        p->task_head = node->next;
        --p->task_count;
        pthread_mutex_unlock(&p->queue_lock);

        (void)node->function(node->argument);
        cnrFree(node);

        pthread_mutex_lock(&p->queue_lock);
    }
}

int pool_destroy(void)
{
    CnrPool *p = libraryPool();
    if (p == nullptr) {
        return -1;
    }
    // The check and the set happen under one hold of queue_lock.
    pthread_mutex_lock(&p->queue_lock);
    if (p->stopping != 0) {
        pthread_mutex_unlock(&p->queue_lock);
        return -1;
    }
    p->stopping = 1;
    pthread_mutex_unlock(&p->queue_lock);
    pthread_cond_broadcast(&p->queue_ready);

    int result = 0;
    for (int i = 0; i < p->thread_count; ++i) {
        if (p->thread_creatflag[i] != 1) {
            continue;
        }
        const int err = cnrThreadJoin(p->threadid[i]);
        if (err != 0) {
            CNR_LOG("pthread_join fail: %s , i:%d , threadid:%d\n", strerror(err), i, handleBits(p->threadid[i]));
            result = -1;
        }
    }
    // Tasks that never ran are dropped with the pool.
    releasePool(p, kSyncObjects);
    return result;
}

namespace {
// The pool a fork's child left behind, kept reachable (a leak checker sees it
// in use): the child frees none of it, since a thread of the parent may have
// been inside the allocator's seam when the process forked.
CnrPool *abandoned_pool = nullptr;
}  // namespace

void poolAbandon()
{
    abandoned_pool = libraryPool();
    libraryPool() = nullptr;
}
