// SPDX-License-Identifier: BSD-2-Clause
#include "platform/platform.h"

#include "cnr.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__ANDROID__)
// The two system entry points we use, as liblog and libc export them.
extern "C" int __android_log_print(int priority, const char *tag, const char *format, ...);
extern "C" int __system_property_get(const char *name, char *value);
namespace {
constexpr int kAndroidLogError = 6;
}
#endif

namespace {
constexpr const char *kLogTag = "HDR";
}

void cnrLog(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
#if defined(__ANDROID__)
    __android_log_print(kAndroidLogError, kLogTag, "%s", text);
#else
    cnrLogWrite(text);
#endif
}

#if !defined(__ANDROID__)
namespace {

// The caller's sink, under its lock: a message is delivered with the lock
// held, so that no message reaches a sink after it is replaced.
pthread_mutex_t sinkLock = PTHREAD_MUTEX_INITIALIZER;
CnrLogSink sink = nullptr;
void *sinkContext = nullptr;

// Where host messages go without a sink: the stream CNR_LOG names ("stderr",
// or a file appended to), else the file CNR_LOG_FILE names, else nowhere
// (nullptr). A file that cannot be opened is replaced by standard error, so
// that the messages are not lost without a word.
FILE *logStream = nullptr;
pthread_once_t logOnce = PTHREAD_ONCE_INIT;

void openLogStream()
{
    const char *log = getenv("CNR_LOG");
    if (log != nullptr && strcmp(log, "stderr") == 0) {
        logStream = stderr;
        return;
    }
    const char *path = (log != nullptr && log[0] != '\0') ? log : getenv("CNR_LOG_FILE");
    if (path != nullptr && path[0] != '\0') {
        logStream = fopen(path, "a");
        if (logStream == nullptr) {
            logStream = stderr;
        }
    }
}

}  // namespace
#endif

extern "C" int cnr_set_log_sink(CnrLogSink newSink, void *context)
{
#if defined(__ANDROID__)
    (void)newSink;
    (void)context;
    return -1;
#else
    pthread_mutex_lock(&sinkLock);
    sink = newSink;
    sinkContext = context;
    pthread_mutex_unlock(&sinkLock);
    return 0;
#endif
}

__attribute__((weak)) void cnrLogWrite(const char *text)
{
#if !defined(__ANDROID__)
    // One line per message, as logcat shows it; the version message of
    // cnr_init carries no line break of its own, others do.
    char line[512];
    size_t n = strnlen(text, sizeof line - 1);
    memcpy(line, text, n);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
        --n;
    }
    line[n] = '\0';
    pthread_mutex_lock(&sinkLock);
    if (sink != nullptr) {
        sink(sinkContext, CNR_LOG_ERROR, kLogTag, line);
    } else {
        pthread_once(&logOnce, openLogStream);
        if (logStream != nullptr) {
            fprintf(logStream, "E/%s: %s\n", kLogTag, line);
            fflush(logStream);
        }
    }
    pthread_mutex_unlock(&sinkLock);
#else
    (void)text;
#endif
}

int cnrPropertyGet(const char *key, char *value, const char *defaultValue)
{
#if defined(__ANDROID__)
    const int length = __system_property_get(key, value);
    if (length > 0) {
        return length;
    }
#else
    const char *env = getenv(key);
    if (env != nullptr && env[0] != '\0') {
        size_t n = strnlen(env, kPropValueMax - 1);
        memcpy(value, env, n);
        value[n] = '\0';
        return static_cast<int>(n);
    }
#endif
    size_t n = strnlen(defaultValue, kPropValueMax - 1);
    memcpy(value, defaultValue, n);
    value[n] = '\0';
    return static_cast<int>(n);
}

__attribute__((weak)) void *cnrMalloc(size_t size)
{
    return malloc(size);
}

__attribute__((weak)) void cnrFree(void *block)
{
    free(block);
}

__attribute__((weak)) int cnrThreadCreate(pthread_t *thread, void *(*routine)(void *), void *arg)
{
    return pthread_create(thread, nullptr, routine, arg);
}

__attribute__((weak)) int cnrThreadJoin(pthread_t thread)
{
    return pthread_join(thread, nullptr);
}

__attribute__((weak)) int cnrMutexInit(pthread_mutex_t *mutex)
{
    return pthread_mutex_init(mutex, nullptr);
}

__attribute__((weak)) int cnrCondInit(pthread_cond_t *cond)
{
    return pthread_cond_init(cond, nullptr);
}
