// Whole transfers over pipes and sockets between the tool and its worker
// processes.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cnrtool {

// Moves all `bytes` through `step` (read, write or send), retrying
// interrupted and partial transfers; false at the end of the stream or on an
// error (a worker or parent that died).
template <typename Byte, typename Step>
bool transferFull(int fd, Byte *data, size_t bytes, Step step)
{
    while (bytes > 0) {
        const ssize_t n = step(fd, data, bytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

inline bool readFull(int fd, void *data, size_t bytes)
{
    return transferFull(fd, static_cast<uint8_t *>(data), bytes, ::read);
}

inline bool writeFull(int fd, const void *data, size_t bytes)
{
    return transferFull(fd, static_cast<const uint8_t *>(data), bytes, ::write);
}

// writeFull for a socket, without SIGPIPE when the other end has gone.
inline bool sendFull(int fd, const void *data, size_t bytes)
{
    return transferFull(fd, static_cast<const uint8_t *>(data), bytes,
                        [](int f, const uint8_t *d, size_t n) { return ::send(f, d, n, MSG_NOSIGNAL); });
}

}  // namespace cnrtool
