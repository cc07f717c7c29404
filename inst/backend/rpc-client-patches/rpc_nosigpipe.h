// Included first in the RPC client's socket code only (see rpc.cmake).
#pragma once

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/types.h>
// A send on a connection the server has closed fails with EPIPE instead of
// raising SIGPIPE in the process.
static inline ssize_t tormaven_rpc_send(int fd, const void* data, size_t size, int flags) {
#if defined(MSG_NOSIGNAL)
    return send(fd, data, size, flags | MSG_NOSIGNAL);
#else
    // macOS has no MSG_NOSIGNAL; the socket option does the same.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
    return send(fd, data, size, flags);
#endif
}
#define send(fd, data, size, flags) tormaven_rpc_send(fd, data, size, flags)
#endif
