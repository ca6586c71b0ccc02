/*
 * cnr: chroma noise reduction for the interleaved chroma plane of 4:2:0
 * semi-planar frames (NV21 / NV12), denoised in place.
 *
 * Typical use: cnr_init() once, cnr() for every frame, cnr_destroy() once.
 * Every function that can fail returns 0 on success and -1 on failure.
 */
#ifndef CNR_H
#define CNR_H

#include <pthread.h>
#include <stdint.h>

#if defined(CNR_BUILDING_LIBRARY)
#define CNR_API __attribute__((visibility("default")))
#else
#define CNR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Tuning record, owned by the caller and only read by the library. Channel 0
 * is the chroma sample at even byte offsets of the plane, channel 1 the one at
 * odd offsets.
 */
typedef struct CnrTuning {
    uint8_t thr0[4];              /* channel-0 detail thresholds: [0] layer 4, [1] layer 3, [2] layer 2, [3] layer 1 */
    uint8_t thr1[4];              /* channel-1 detail thresholds, same order as thr0 */
    const uint8_t *spatial0[3];   /* channel-0 5x5 spatial weights (25 bytes): [0] layer 2, [1] layer 3, [2] layer 4 */
    const uint8_t *spatial1[3];   /* channel-1 spatial weights, same order as spatial0 */
    const uint8_t *range0[3];     /* channel-0 range weights (64 bytes, by |difference| / 4): [0] layer 2 .. [2] layer 4 */
    const uint8_t *range1[3];     /* channel-1 range weights, same order as range0 */
} CnrTuning;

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

/* ---- Entry points ---------------------------------------------------- */

/*
 * The largest frame cnr() takes: the stripe records keep widths and row
 * counts in 16-bit fields, so w is at most 32760 (the largest multiple of 8
 * below 32768) and h at most 130686 (its second stripe then has 32767 rows).
 */
#define CNR_MAX_WIDTH 32760
#define CNR_MAX_HEIGHT 130686

/* Starts the pool of two worker threads. 0, or -1 when no thread started. */
CNR_API int cnr_init(void);
/*
 * Denoises the chroma plane img (w bytes per row, h / 2 rows) of a frame of
 * w x h pixels in place. w must be a multiple of 8 up to CNR_MAX_WIDTH and h
 * even up to CNR_MAX_HEIGHT; img is 4-byte aligned. curthr is only read. 0 on success or when switched off, else -1.
 */
CNR_API int cnr(uint8_t *img, int w, int h, const CnrTuning *curthr);
/* Stops the worker threads and frees the pool. 0, or -1 without a pool. */
CNR_API int cnr_destroy(void);

/* ---- Messages -------------------------------------------------------- */

/*
 * The library's messages, one line each (no line break), with their Android
 * log priority (CNR_LOG_ERROR) and tag ("HDR"). On Android they go to the
 * platform log. Elsewhere each goes to the sink that cnr_set_log_sink sets;
 * without one, to where the environment variable CNR_LOG says ("stderr":
 * standard error, as "E/HDR: <message>" lines; anything else: a file they are
 * appended to), or, with CNR_LOG unset, to the file CNR_LOG_FILE names; with
 * neither, nowhere.
 */
#define CNR_LOG_ERROR 6
typedef void (*CnrLogSink)(void *context, int priority, const char *tag, const char *message);
/*
 * Sets the sink and the context it is called with (NULL: back to CNR_LOG).
 * Thread-safe. The sink may be called from any of the library's threads, one
 * message at a time; once this returns, the previous sink is not called
 * again. A sink must not call cnr_set_log_sink. 0, or -1 on Android, where
 * the platform log is used.
 */
CNR_API int cnr_set_log_sink(CnrLogSink sink, void *context);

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

#endif /* CNR_H */
