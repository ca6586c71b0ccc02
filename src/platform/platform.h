// SPDX-License-Identifier: BSD-2-Clause
// Our layer over the platform services the library uses: the log, system
// properties, the allocator and thread primitives. On Android the log and the
// properties are the system's own; elsewhere messages go to the caller's sink
// (cnr_set_log_sink) or where CNR_LOG says, and a property is read from the
// environment variable of the same name.
//
// The allocation and thread functions are weak, so that a test program can
// replace them with fault-injecting versions; in the library they are plain
// calls of malloc and pthreads.
#pragma once

#include <pthread.h>
#include <stddef.h>

// Longest system property value, terminating zero included.
constexpr size_t kPropValueMax = 92;

// Logs one message at error priority under the tag "HDR", printf-style.
void cnrLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every message starts with "L <line>, <function>: ".
#define CNR_LOG(format, ...) cnrLog("L %d, %s: " format, __LINE__, __func__, ##__VA_ARGS__)
// The same, naming the entry point that a helper function reports for.
#define CNR_LOG_FOR(function, format, ...) cnrLog("L %d, %s: " format, __LINE__, function, ##__VA_ARGS__)

// Reads system property `key` into value[kPropValueMax]; an unset or empty
// property yields `defaultValue`. Returns the length of the value.
int cnrPropertyGet(const char *key, char *value, const char *defaultValue);

// Delivers one formatted message (host builds): to the sink, else as
// "E/HDR: <text>" to CNR_LOG's stream, else nowhere.
void cnrLogWrite(const char *text);

// cnrMalloc's blocks are released with cnrFree (a test's allocator checks a
// guard after each block there).
void *cnrMalloc(size_t size);
void cnrFree(void *block);
int cnrThreadCreate(pthread_t *thread, void *(*routine)(void *), void *arg);
int cnrThreadJoin(pthread_t thread);
int cnrMutexInit(pthread_mutex_t *mutex);
int cnrCondInit(pthread_cond_t *cond);
