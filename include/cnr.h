// SPDX-License-Identifier: BSD-2-Clause
/*
 * cnr: chroma noise reduction for the interleaved chroma plane of 4:2:0
 * semi-planar frames (NV21 / NV12), denoised in place.
 *
 * Typical use: cnr_init() once, cnr() for every frame, cnr_destroy() once.
 * Every function that can fail returns 0 on success and -1 on failure.
 */
#ifndef CNR_H
#define CNR_H

#include <stddef.h>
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
/*
 * cnr() for a chroma plane whose rows lie `stride` bytes apart (stride >= w),
 * as camera buffers with padded rows have them (an Android image plane's row
 * stride): the same frame limits, switches, messages and results, the same
 * denoised bytes as cnr() gives the rows packed, and the stride - w bytes
 * after each row untouched. img needs no alignment, nor does stride. A stride
 * below w (or one that would take the last row past the end of the address
 * space) is refused with -1. With stride == w this is cnr().
 */
CNR_API int cnr_strided(uint8_t *img, int w, int h, size_t stride, const CnrTuning *curthr);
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

#ifdef __cplusplus
}
#endif

#endif /* CNR_H */
