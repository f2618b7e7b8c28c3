/*
 * Opened and accepted descriptors both pass through prepared(), which is where SO_NOSIGPIPE is set
 * on systems that have it, so sendQuietly() can count on it where MSG_NOSIGNAL is missing.
 */
#include "support/sockets.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {
namespace {

int prepared(int fd) {
    if (fd < 0) return fd;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
    return fd;
}

}  // namespace

int openStreamSocket() { return prepared(::socket(AF_INET, SOCK_STREAM, 0)); }

int acceptConnection(int listener, const std::atomic<bool>& stopping) {
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return -1;
        // A timeout (0) or an interrupted poll goes round again, so `stopping` is looked at after
        // at most 100 ms without a connection.
        if (ready <= 0) continue;
        if (p.revents & (POLLERR | POLLNVAL)) return -1;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) return prepared(fd);
        // A client that gave up between poll and accept does not end the listening.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return -1;
    }
    return -1;
}

ssize_t sendQuietly(int fd, const void* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
    return ::send(fd, data, size, MSG_NOSIGNAL);
#else
    return ::send(fd, data, size, 0);  // the socket carries SO_NOSIGPIPE
#endif
}

}  // namespace testing_support
