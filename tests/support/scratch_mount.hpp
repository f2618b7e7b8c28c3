// Volumes a test makes for itself: a small tmpfs to fill up, and a directory
// whose volume ignores letter case. Where it can, the test process first
// takes a mount namespace of its own, so that its mounts are seen by nothing
// else and go with it even if it dies; in every case the object unmounts
// what it mounted when it goes.
//
//   std::string why;
//   auto volume = ScratchMount::caseInsensitive(dir / "ci", dir / "backing", why);
//   if (!volume) GTEST_SKIP() << why;
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

class ScratchMount {
public:
    // A tmpfs at `dir` (made if missing) with the mount options `options`
    // ("size=4m,nr_inodes=64"). Nothing, and `why` says why, when this
    // process may not mount one.
    static std::unique_ptr<ScratchMount> tmpfs(const std::filesystem::path& dir, const std::string& options,
                                               std::string& why);

    // A directory at `dir` (made if missing) on a volume that ignores letter
    // case in names and keeps the case they were made with: `dir` itself when
    // its volume already behaves so (a Mac's), else the test FUSE file
    // system passing through to `backing`. Nothing, and `why` says why, when
    // neither is possible here.
    static std::unique_ptr<ScratchMount> caseInsensitive(const std::filesystem::path& dir,
                                                         const std::filesystem::path& backing, std::string& why);

    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    const std::filesystem::path& path() const { return dir_; }

private:
    explicit ScratchMount(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::filesystem::path dir_;
    bool mounted_ = false;
    pid_t helper_ = -1;  // the FUSE file system's process
};

// Whether names that differ only in letter case are one file in `dir`.
bool ignoresLetterCase(const std::filesystem::path& dir);

}  // namespace testing_support
