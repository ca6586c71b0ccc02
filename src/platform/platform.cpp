#include "platform/platform.h"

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

// Where host messages go: standard error, or the file that the environment
// variable CNR_LOG_FILE names (appended to; "/dev/null" silences the log).
FILE *logStream = nullptr;
pthread_once_t logOnce = PTHREAD_ONCE_INIT;

void openLogStream()
{
    const char *path = getenv("CNR_LOG_FILE");
    logStream = (path != nullptr && path[0] != '\0') ? fopen(path, "a") : nullptr;
    if (logStream == nullptr) {
        logStream = stderr;
    }
}

}  // namespace
#endif

__attribute__((weak)) void cnrLogWrite(const char *text)
{
#if !defined(__ANDROID__)
    // One line per message, as logcat shows it; the version message of
    // cnr_init carries no line break of its own.
    pthread_once(&logOnce, openLogStream);
    const size_t n = strlen(text);
    const char *end = (n > 0 && text[n - 1] == '\n') ? "" : "\n";
    fprintf(logStream, "E/%s: %s%s", kLogTag, text, end);
    fflush(logStream);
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
