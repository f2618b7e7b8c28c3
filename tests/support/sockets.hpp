// The sockets of the tests' own small servers and clients, alike on Linux and
// macOS: close-on-exec (a process a test starts must not hold them), and a
// peer that has gone is an error, never SIGPIPE.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace testing_support {

// An IPv4 stream socket; -1 on failure.
int openStreamSocket();

// The next connection on `listener`, or -1 once `stopping` is set (checked a
// few times a second: a listening socket cannot be woken the same way on
// every system).
int acceptConnection(int listener, const std::atomic<bool>& stopping);

// send(2) that never raises SIGPIPE.
ssize_t sendQuietly(int fd, const void* data, std::size_t size);

}  // namespace testing_support
