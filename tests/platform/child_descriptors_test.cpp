#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

// Whatever the launcher holds open without close-on-exec (a listening
// socket, a pipe, a file of a download) must not reach the game: the game
// would keep a port or a deleted file alive after the launcher has gone.
TEST(ChildProcess, TheGameInheritsNothingButItsNullStreams) {
    testing_support::TempDir dir;
    const auto report = dir / "descriptors";
    ::setenv("TARVINE_DESCRIPTOR_REPORT", report.c_str(), 1);

    const int file = ::open("/dev/zero", O_RDONLY);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ASSERT_GE(::dup2(file, 57), 0);
    for (int fd : {file, socket, pipe[0], pipe[1], 57}) {
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }

    auto child = platform::ChildProcess::start(TARVINE_DESCRIPTOR_REPORT_PROGRAM);
    for (int fd : {file, socket, pipe[0], pipe[1], 57}) ::close(fd);
    ::unsetenv("TARVINE_DESCRIPTOR_REPORT");
    ASSERT_TRUE(child) << child.error().message();
    auto status = (*child)->wait();
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_EQ(status->code, 0);

    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "0 null\n1 null\n2 null\n");
}
