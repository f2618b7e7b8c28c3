/*
 * Runs both sync functions on an open file and an open directory, where they must return 0, and
 * then on a closed descriptor.
 */
#include "core/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

// Callers report a failed sync with errno, as they would the system call's.
TEST(FileSync, SyncsFilesAndDirectoriesAndReportsABadDescriptorThroughErrno) {
    testing_support::TempDir dir;
    const auto file = dir.path() / "data";
    std::ofstream(file) << "bytes";
    for (auto sync : {&core::syncData, &core::syncFile}) {
        const int fileFd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fileFd, 0);
        ASSERT_GE(dirFd, 0);
        EXPECT_EQ(sync(fileFd), 0);
        EXPECT_EQ(sync(dirFd), 0);
        ::close(fileFd);
        ::close(dirFd);

        // Cleared so that EBADF can only come from the call below, made on a descriptor closed
        // just above.
        errno = 0;
        EXPECT_EQ(sync(fileFd), -1);
        EXPECT_EQ(errno, EBADF);
    }
}
