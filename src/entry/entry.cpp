// SPDX-License-Identifier: BSD-2-Clause
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cnr_kernels.h"
#include "common/divide.h"
#include "common/exported_data.h"
#include "pipeline/stripe.h"
#include "pipeline/stripe_geometry.h"
#include "platform/platform.h"
#include "pool/pool_abandon.h"

namespace {

// One stripe's task record.
struct CnrTask {
    uint8_t *plane;  // the stripe's first row in the caller's plane
    int16_t width;   // bytes per row
    size_t stride;   // bytes from one row of the plane to the next
    int16_t rows;    // rows of the stripe
    int16_t part;    // 0 for the top stripe
    const CnrTuning *tuning;
    int16_t stripes;  // stripes of the frame
};

// The frame in progress. Written by cnr() under t_lock before the first task
// is queued; the counters and results afterwards only under pro_lock.
CnrTask cnr_task[kMaxStripes];
StripeSource cnr_source;
int cnr_done_num = 0;
int cnr_result = 0;
int cnr_failed_num = 0;

// The pool's lifetime. cnr_init and cnr_destroy run under lifecycle_lock, and
// cnr() holds it from reading `pool` until it has the pool's t_lock, so that
// a pool is never freed under a frame: cnr_destroy takes t_lock too, and
// waits there for the frame in flight. Order: lifecycle_lock, then t_lock.
pthread_mutex_t lifecycle_lock = PTHREAD_MUTEX_INITIALIZER;

// The pool whose t_lock the fork handlers hold across fork(), if any.
CnrPool *fork_pool = nullptr;
pthread_once_t fork_once = PTHREAD_ONCE_INIT;

// fork() waits for the frame in flight and for a cnr_init or cnr_destroy
// under way, so that the child starts from a settled state.
void forkPrepare()
{
    pthread_mutex_lock(&lifecycle_lock);
    fork_pool = libraryPool();
    if (fork_pool != nullptr) {
        pthread_mutex_lock(&fork_pool->t_lock);
    }
}

void forkParent()
{
    if (fork_pool != nullptr) {
        pthread_mutex_unlock(&fork_pool->t_lock);
    }
    fork_pool = nullptr;
    pthread_mutex_unlock(&lifecycle_lock);
}

// The child has none of the pool's threads: the pool is dropped without
// joining them, and cnr() fails until cnr_init makes a new one.
void forkChild()
{
    fork_pool = nullptr;
    if (libraryPool() != nullptr) {
        poolAbandon();
    }
    pthread_mutex_unlock(&lifecycle_lock);
}

void registerForkHandlers()
{
    pthread_atfork(forkPrepare, forkParent, forkChild);
}

// The first table pointer of the record that is null, as "spatial0[1]", or
// null when every table is set.
const char *missingTable(const CnrTuning *t, int *layer)
{
    const struct {
        const char *name;
        const uint8_t *const *tables;
    } fields[] = {{"spatial0", t->spatial0}, {"spatial1", t->spatial1}, {"range0", t->range0}, {"range1", t->range1}};
    for (const auto &f : fields) {
        for (int k = 0; k < 3; ++k) {
            if (f.tables[k] == nullptr) {
                *layer = k;
                return f.name;
            }
        }
    }
    return nullptr;
}

int stripe_routine(void *argument)
{
    const CnrTask *task = static_cast<const CnrTask *>(argument);
    const int result =
        denoiseStripe(task->plane, task->width, task->rows, task->stride, task->tuning, task->part, task->stripes,
                      &cnr_source);
    CnrPool *const p = libraryPool();
    pthread_mutex_lock(&p->pro_lock);
    cnr_result = result;
    if (result != 0) {
        ++cnr_failed_num;
    }
    ++cnr_done_num;
    pthread_mutex_unlock(&p->pro_lock);
    pthread_cond_signal(&p->pro_ready);
    return 0;
}

// Splits the frame into stripes, queues them and waits for those queued.
// Called with t_lock held. Returns the frame's result.
int runStripes(const char *function, uint8_t *img, int w, int h, size_t stride, const CnrTuning *curthr)
{
    cnr_done_num = 0;
    cnr_failed_num = 0;
    const StripeSplit split = splitFrame(h);
    const int n = split.count;
    for (int i = 0; i < n; ++i) {
        cnr_task[i] = CnrTask{img + static_cast<size_t>(split.first[i]) * stride,
                              static_cast<int16_t>(w),
                              stride,
                              static_cast<int16_t>(split.rows[i]),
                              static_cast<int16_t>(i),
                              curthr,
                              static_cast<int16_t>(n)};
    }
    uint8_t *overlap = nullptr;
    cnr_source = StripeSource{nullptr, nullptr, 0};
    if (n == 2) {
        // Both stripes read the rows around the cut, and each writes half of
        // them: they read a copy taken before either stripe runs (packed, w
        // bytes per row).
        const size_t width = static_cast<size_t>(w);
        overlap = static_cast<uint8_t *>(cnrMalloc(static_cast<size_t>(2 * kHalfOverlap) * width));
        if (overlap == nullptr) {
            CNR_LOG_FOR(function, "overlap rows: malloc fail.\n");
            return -1;
        }
        if (stride == width) {
            memcpy(overlap, cnr_task[1].plane, static_cast<size_t>(2 * kHalfOverlap) * width);  // one block
        } else {
            for (size_t r = 0; r < static_cast<size_t>(2 * kHalfOverlap); ++r) {
                memcpy(overlap + r * width, cnr_task[1].plane + r * stride, width);
            }
        }
        cnr_source = StripeSource{cnr_task[1].plane, overlap, 2 * kHalfOverlap};
    }
    libraryThreadNum() = n;

    int queued = 0;
    for (int i = 0; i < n; ++i) {
        if (pool_add_worker(stripe_routine, &cnr_task[i]) != 0) {
            break;  // a stripe that cannot be queued fails the frame
        }
        ++queued;
    }

    CnrPool *const p = libraryPool();
    pthread_mutex_lock(&p->pro_lock);
    while (cnr_done_num != queued) {
        pthread_cond_wait(&p->pro_ready, &p->pro_lock);
    }
    const int failed = cnr_failed_num;
    const int last = cnr_result;
    pthread_mutex_unlock(&p->pro_lock);

    cnrFree(overlap);
    cnr_source = StripeSource{nullptr, nullptr, 0};
    // Any stripe that failed or was never queued fails the frame, whichever
    // stripe finished last.
    return (queued < n || failed > 0) ? -1 : last;
}

}  // namespace

int cnr_init(void)
{
    char value[kPropValueMax];
    memset(value, 0, sizeof value);
    cnrPropertyGet("check_cnr_version", value, "no");
    if (strcmp(value, "yes") == 0) {
        CNR_LOG("cnr version is date:%s , time:%s", __DATE__, __TIME__);
    }
    pthread_once(&fork_once, registerForkHandlers);
    pthread_mutex_lock(&lifecycle_lock);
    cnrSelectDivide();
    const int result = pool_init(2);
    pthread_mutex_unlock(&lifecycle_lock);
    return result;
}

namespace {

// cnr() and cnr_strided(): the frame's rows `stride` bytes apart, messages
// naming `function`.
int denoiseFrame(const char *function, uint8_t *img, int w, int h, size_t stride, const CnrTuning *curthr)
{
    char value[kPropValueMax];
    memset(value, 0, sizeof value);
    cnrPropertyGet("cnr", value, "yes");

    if (img == nullptr || curthr == nullptr) {
        CNR_LOG_FOR(function, "input data is empty img:%p , curthr:%p\n", static_cast<void *>(img),
                    static_cast<const void *>(curthr));
        return -1;
    }
    if (!frameSizeFits(w, h)) {
        CNR_LOG_FOR(function, "the size of input image doesn't meet require:w=%d , h=%d\n", w, h);
        return -1;
    }
    if (!frameStrideFits(w, h, stride)) {
        CNR_LOG_FOR(function, "the row stride of input image doesn't meet require:stride=%zu , w=%d , h=%d\n", stride,
                    w, h);
        return -1;
    }
    int layer = 0;
    if (const char *table = missingTable(curthr, &layer)) {
        CNR_LOG_FOR(function, "tuning table is empty: %s[%d]\n", table, layer);
        return -1;
    }
    pthread_mutex_lock(&lifecycle_lock);
    CnrPool *const p = libraryPool();
    if (p == nullptr) {
        pthread_mutex_unlock(&lifecycle_lock);
        CNR_LOG_FOR(function, "no thread pool: cnr_init has not run\n");
        return -1;
    }
    pthread_mutex_lock(&p->t_lock);
    pthread_mutex_unlock(&lifecycle_lock);
    cnr_result = 0;
    int result = 0;
    if (strcmp(value, "yes") == 0) {
        result = runStripes(function, img, w, h, stride, curthr);
        if (result == 0) {
            CNR_LOG_FOR(function, "cnr yes\n");
        } else {
            CNR_LOG_FOR(function, "cnr error\n");
        }
    } else if (strcmp(value, "no") == 0) {
        CNR_LOG_FOR(function, "cnr no\n");
    }
    pthread_mutex_unlock(&p->t_lock);
    return result;
}

}  // namespace

int cnr(uint8_t *img, int w, int h, const CnrTuning *curthr)
{
    return denoiseFrame("cnr", img, w, h, static_cast<size_t>(w > 0 ? w : 0), curthr);
}

int cnr_strided(uint8_t *img, int w, int h, size_t stride, const CnrTuning *curthr)
{
    return denoiseFrame("cnr_strided", img, w, h, stride, curthr);
}

int cnr_destroy(void)
{
    pthread_mutex_lock(&lifecycle_lock);
    CnrPool *const p = libraryPool();
    if (p == nullptr) {
        pthread_mutex_unlock(&lifecycle_lock);
        return -1;
    }
    // The frame in flight ends before its pool goes. Once t_lock is ours no
    // cnr() is in a frame or waiting for one (a caller waits on
    // lifecycle_lock), so nobody waits on the locks and conditions that
    // pool_destroy tears down.
    pthread_mutex_lock(&p->t_lock);
    pthread_mutex_unlock(&p->t_lock);
    const int result = pool_destroy();
    pthread_mutex_unlock(&lifecycle_lock);
    return result;
}
