// The SHA-256 of a file on disk, read through the hasher's buffer.
#include "crypto/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stop_token>
#include <string>

#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;

// 3 MiB of "a", several of the hasher's read buffers long.
const char* const kThreeMiBOfA = "6f850bc94ae6f7de14297c01616c36d712d22864497b28a63b81d776b035e656";

TEST(HashFile, KnownDigests) {
    TempDir dir;
    struct Case {
        std::string contents;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(3 << 20, 'a'), kThreeMiBOfA},
    };
    for (const auto& c : cases) {
        auto file = dir / "f";
        testing_support::writeFile(file, c.contents);
        auto digest = crypto::hashFile(file.string());
        ASSERT_TRUE(digest.has_value()) << digest.error().message();
        EXPECT_EQ(*digest, c.digest);
    }
}

TEST(HashFile, MissingFileFailsWithTheSystemsError) {
    TempDir dir;
    auto missing = (dir / "absent.zip").string();
    auto digest = crypto::hashFile(missing);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().message(), "open " + missing + ": No such file or directory");
}

TEST(HashFile, AnOpenFileIsReadFromItsFirstByteAndAStopCancels) {
    TempDir dir;
    const auto path = (dir / "f").string();
    testing_support::writeFile(path, "abc");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char first = 0;
    ASSERT_EQ(::read(fd, &first, 1), 1);  // the descriptor's offset is not where hashing starts
    auto digest = crypto::hashOpenFile(fd, path);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    std::stop_source stop;
    stop.request_stop();
    auto canceled = crypto::hashOpenFile(fd, path, stop.get_token());
    ::close(fd);
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(canceled.error().is(core::ErrorKind::Canceled));
}

}  // namespace
