// Force-included (-include) when the sources built on Apple are preprocessed
// once more on Linux to look for Linux-only names (portability_scan.cpp).
//
// The system headers are read first, as on any Linux build. Then what a Mac's
// headers do not have is taken away: the platform's macros, so that every
// `#ifdef __linux__` branch is left out, and the flags and macros glibc
// defines but Apple's SDK lacks, so that a source's own feature tests
// (`#ifndef SOCK_CLOEXEC`, `#ifdef POSIX_FADV_SEQUENTIAL`) take the branch
// they take on a Mac. Whatever Linux-only name is still in the code after
// that would not compile there.
#pragma once

// Headers that look at the platform macros themselves: read while those are
// still defined, so their include guards keep them from being read again.
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cmath>
#else
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#endif

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if __has_include(<openssl/e_os2.h>)
#include <openssl/e_os2.h>
#endif
#if __has_include(<gtest/internal/gtest-port-arch.h>)
#include <gtest/internal/gtest-port-arch.h>
#endif

// From here on the code is read as a Mac would read it.
#undef __linux__
#undef __linux
#undef linux
#undef __gnu_linux__
#undef __GLIBC__
#undef __GLIBC_MINOR__

// Socket and file flags glibc has and Apple's SDK does not.
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_NOSIGNAL
#undef MSG_MORE
#undef O_PATH
#undef O_TMPFILE
#undef O_NOATIME
#undef O_DIRECT
#undef O_LARGEFILE
#undef POSIX_FADV_NORMAL
#undef POSIX_FADV_RANDOM
#undef POSIX_FADV_SEQUENTIAL
#undef POSIX_FADV_WILLNEED
#undef POSIX_FADV_DONTNEED
#undef POSIX_FADV_NOREUSE
#undef MAP_POPULATE
#undef CLOCK_BOOTTIME
#undef TEMP_FAILURE_RETRY
#undef SYS_openat2
#undef SYS_pidfd_open
#undef SYS_pidfd_send_signal
#undef SYS_close_range
#undef SYS_gettid

// glibc reaches the timestamps as st_mtim.tv_sec; Apple names the same
// members st_mtimespec. The portable spelling must stay visible.
#undef st_atime
#undef st_mtime
#undef st_ctime

#define TARVINE_PORTABILITY_CHECK 1
