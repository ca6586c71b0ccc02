// SPDX-License-Identifier: BSD-2-Clause
/*
 * cnr_kernels: the layers under cnr(): the worker pool, the stripe driver and
 * the wavelet and band kernels, with the workspace descriptor they share. A
 * caller of cnr() needs none of it (cnr.h has the entry points); it is for
 * programs that run the stages themselves, such as tests and benchmarks. Every
 * name here is exported by libcnr, and the library's own calls and accesses
 * bind to its own definitions whatever a program defines under these names.
 */
#ifndef CNR_KERNELS_H
#define CNR_KERNELS_H

#include <pthread.h>
#include <stdint.h>

#include "cnr.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Workspace descriptor of one stripe: each member points at the header array
 * of five entries, indexed by layer 0 (full resolution) to 4 (coarsest).
 */
typedef struct WltLayers {
    int16_t **ll;       /* low bands; ll[0] is the stripe's reconstruction */
    int16_t **mirror;   /* low bands with a mirrored border of 2 pixels, (w + 8) x (h + 4) */
    int16_t **hl;       /* horizontal-difference detail bands */
    int16_t **hh;       /* diagonal detail bands */
    int16_t **lh;       /* vertical-difference detail bands */
    int16_t *width;     /* elements per row of each layer (two per pixel) */
    int16_t *height;    /* rows of each layer */
} WltLayers;

/* One queued task of the worker pool. */
typedef struct CnrWorker {
    int (*function)(void *argument);
    void *argument;
    struct CnrWorker *next;
} CnrWorker;

/* The worker pool: its queue, and the locks the frame protocol of cnr() uses. */
typedef struct CnrPool {
    pthread_mutex_t queue_lock;   /* guards task_head, task_count and stopping */
    pthread_cond_t queue_ready;   /* signalled per queued task, broadcast on stop */
    pthread_mutex_t pro_lock;     /* guards a frame's completion count and result */
    pthread_cond_t pro_ready;     /* signalled by each finished stripe */
    pthread_mutex_t t_lock;       /* held by cnr() for a whole frame */
    CnrWorker *task_head;
    int stopping;
    pthread_t *threadid;
    int *thread_creatflag;
    int thread_count;
    int task_count;
} CnrPool;

/* ---- Worker pool ----------------------------------------------------- */

/* Creates the pool with thread_count threads. 0 when at least one started. */
CNR_API int pool_init(int thread_count);
/* Queues function(argument) at the tail of the FIFO. 0, or -1 if nothing was queued. */
CNR_API int pool_add_worker(int (*function)(void *), void *argument);
/* Stops and joins the threads, drops unrun tasks, frees the pool. 0 or -1. */
CNR_API int pool_destroy(void);
/* Body of every worker thread; arg is ignored. Never returns. */
CNR_API void *thread_routine(void *arg);

/* Stripes of the frame in progress (1 or 2). */
CNR_API extern int cnr_thread_num;
/* The pool, or null while none exists. */
CNR_API extern CnrPool *pool;

/* ---- Stripe driver --------------------------------------------------- */

/*
 * Denoises one stripe of rows x width bytes at plane and writes back the rows
 * that belong to stripe `part` of cnr_thread_num stripes. 0 or -1.
 */
CNR_API int cnr_function(uint8_t *plane, int width, int rows, const CnrTuning *tuning, int16_t part);

/* ---- Wavelet transforms (workspace set up by the stripe driver) ------ */

/* Haar analysis of the 8-bit plane (4-byte aligned) into the four bands of `layer`. */
CNR_API void wltDecomposeUVFirst(const uint8_t *plane, int layer, WltLayers *layers);
/* Copies 32 bytes as eight 32-bit words, all read before any is written. */
CNR_API void ldmstm(const void *source, void *target);
/* Haar analysis of ll[layer - 1] into the four bands of `layer`. */
CNR_API void wltDecomposeUV(int layer, WltLayers *layers);
/* Haar synthesis of the four bands of `layer` into ll[layer - 1]. */
CNR_API void wltComposeUV(int layer, WltLayers *layers);

/* ---- Band denoising kernels ------------------------------------------ */

/* Copies ll[layer] into mirror[layer] with a mirrored 2-pixel border. */
CNR_API void edgeMirror(int layer, WltLayers *layers);
/* 5x5 bilateral filter of mirror[layer] into ll[layer]. 0, or -1 if its scratch could not be allocated. */
CNR_API int filter(const CnrTuning *tuning, int layer, WltLayers *layers);
/* Range weights of the 25 window samples around `center`, written through *weights. */
CNR_API void genWeight(const int16_t *window, uint8_t **weights, const uint8_t *table, int center);
/* Clears detail coefficients of `layer` whose magnitude is below thr0 (channel 0) or thr1 (channel 1). */
CNR_API void shrinkage(int layer, int thr0, int thr1, WltLayers *layers);

#ifdef __cplusplus
}
#endif

#endif /* CNR_KERNELS_H */
