#include "updater/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/digest.hpp"
#include "updater/install_layout.hpp"

namespace updater {
namespace {
// A link's target is a path; anything longer is not one.
constexpr std::size_t kLinkTextLimit = 4096;
}  // namespace

bool isStaged(int stagingFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(stagingFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

core::Result<FileDescriptor> openStagingDirectory(const InstallRoot& root) {
    return root.openDirectory(std::string(kLauncherDir) + "/" + std::string(kStagingDir), true);
}

core::Error StagedFile::named(const core::Error& cause) const {
    return core::Error::wrap("\"" + path_ + "\"", cause);
}

core::Status StagedFile::begin(int stagingFd, const PlanTarget& target) {
    abandon();
    dataFailure_ = false;
    stagingFd_ = stagingFd;
    path_ = target.path;
    name_ = target.stagedName;
    expected_ = target.entry.sha256;
    mode_ = target.entry.mode;
    link_ = target.entry.kind == archive::EntryKind::Symlink;
    linkText_.clear();
    digest_.emplace();
    decoder_.reset(target.entry.method, target.entry.size, target.entry.crc32);
    const std::string part = name_ + ".part";
    // Created fresh with the entry's own bits (less the umask): a descriptor
    // opened for writing keeps writing whatever the bits say, and a file the
    // build gives no permission bits at all gets the default for files.
    ::unlinkat(stagingFd_, part.c_str(), 0);
    const mode_t mode = link_ ? 0644 : (mode_ & 0777) ? (mode_ & 07777) : 0666;
    file_ = FileDescriptor(
        ::openat(stagingFd_, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file_) return core::fail(named(systemError("open", part)));
    open_ = true;
    return {};
}

core::Status StagedFile::put(std::span<const unsigned char> bytes) {
    std::span<const char> chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    digest_->update(chars);
    if (link_) {
        if (linkText_.size() + bytes.size() > kLinkTextLimit) return core::fail("symbolic link target too long");
        linkText_.append(chars.data(), chars.size());
    }
    std::size_t accepted = 0;
    auto written = writeAll(file_.get(), chars, path_, accepted);
    if (!written) writeFailed_ = true;
    return written;
}

core::Status StagedFile::feed(std::span<const unsigned char> raw) {
    writeFailed_ = false;
    auto fed = decoder_.feed(raw, [this](std::span<const unsigned char> out) { return put(out); });
    if (!fed) {
        dataFailure_ = !writeFailed_;
        return core::fail(named(fed.error()));
    }
    return {};
}

core::Result<std::string> StagedFile::finish() {
    dataFailure_ = true;
    if (auto done = decoder_.finish(); !done) return core::fail(named(done.error()));
    std::string actual = digest_->finishHex();
    if (!expected_.empty() && !sameDigest(expected_, actual))
        return core::fail(named(core::Error("SHA-256 mismatch: expected " + expected_ + ", got " + actual)));
    dataFailure_ = false;
#ifdef __linux__
    // Start writing the file out now, while other entries are still coming,
    // so the commit's flush finds little left to wait for.
    ::sync_file_range(file_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (link_ && !linkTargetAllowed(path_, linkText_))
        return core::fail(core::Error("archive entry \"" + path_ + "\" is a symbolic link to \"" + linkText_ +
                                      "\", which is not a relative path inside the install directory"));
    file_.reset();
    const std::string part = name_ + ".part";
    if (::renameat(stagingFd_, part.c_str(), stagingFd_, name_.c_str()) != 0)
        return core::fail(named(systemError("rename", part)));
    open_ = false;
    return actual;
}

void StagedFile::abandon() {
    if (!open_) return;
    file_.reset();
    ::unlinkat(stagingFd_, (name_ + ".part").c_str(), 0);
    open_ = false;
}

}  // namespace updater
