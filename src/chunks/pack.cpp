#include "chunks/pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "chunks/chunk_limits.hpp"
#include "core/file_sync.hpp"
#include "core/system_error.hpp"

namespace chunks {

namespace {

// Appended chunks are gathered into writes of this size.
constexpr std::size_t kWriteBuffer = 1 << 20;

core::Status writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(core::systemError("write", path, errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::string packFileName(const Digest& name) { return crypto::toHex(name) + ".pack"; }

PackWriter::PackWriter(std::string directory, std::string tempPath, int fd)
    : directory_(std::move(directory)), tempPath_(std::move(tempPath)), fd_(fd) {
    buffer_.reserve(kWriteBuffer);
}

core::Result<std::unique_ptr<PackWriter>> PackWriter::create(const std::string& directory) {
    std::string path = directory + "/.pack-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return core::fail(core::systemError("create", path, errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<PackWriter>(new PackWriter(directory, std::move(path), fd));
}

PackWriter::~PackWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!finished_) ::unlink(tempPath_.c_str());
}

core::Status PackWriter::flush() {
    auto ok = writeAll(fd_, buffer_.data(), buffer_.size(), tempPath_);
    buffer_.clear();
    return ok;
}

core::Result<std::uint64_t> PackWriter::append(std::span<const std::uint8_t> stored) {
    if (finished_ || fd_ < 0) return core::fail("the pack is finished");
    const std::uint64_t offset = size_;
    hash_.update(stored);
    if (buffer_.size() + stored.size() > kWriteBuffer)
        if (auto ok = flush(); !ok) return core::fail(ok.error());
    if (stored.size() >= kWriteBuffer) {
        if (auto ok = writeAll(fd_, stored.data(), stored.size(), tempPath_); !ok) return core::fail(ok.error());
    } else {
        buffer_.insert(buffer_.end(), stored.begin(), stored.end());
    }
    size_ += stored.size();
    return offset;
}

core::Result<PackWriter::Finished> PackWriter::finish() {
    if (finished_ || fd_ < 0) return core::fail("the pack is finished");
    if (auto ok = flush(); !ok) return core::fail(ok.error());
    if (core::syncData(fd_) != 0) return core::fail(core::systemError("sync", tempPath_, errno));
    ::close(fd_);
    fd_ = -1;
    Finished done;
    done.name = hash_.finish();
    done.length = size_;
    done.path = directory_ + "/" + packFileName(done.name);
    if (::rename(tempPath_.c_str(), done.path.c_str()) != 0)
        return core::fail(core::systemError("rename", tempPath_, errno));
    finished_ = true;
    const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const int synced = core::syncFile(dir);
        const int error = errno;
        ::close(dir);
        if (synced != 0) return core::fail(core::systemError("sync", directory_, error));
    }
    return done;
}

core::Result<PackReader> PackReader::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(core::systemError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return core::fail(core::systemError("stat", path, error));
    }
    return PackReader(path, fd, static_cast<std::uint64_t>(st.st_size));
}

PackReader::PackReader(PackReader&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

PackReader& PackReader::operator=(PackReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

PackReader::~PackReader() {
    if (fd_ >= 0) ::close(fd_);
}

core::Result<std::vector<std::uint8_t>> PackReader::read(std::uint64_t offset, std::uint32_t length) const {
    if (length > kMaxChunkSize)
        return core::fail(path_ + ": " + std::to_string(length) + " bytes are more than a stored chunk can hold");
    if (offset > size_ || length > size_ - offset)
        return core::fail(path_ + ": bytes " + std::to_string(offset) + " to " + std::to_string(offset + length) +
                          " lie past its end (" + std::to_string(size_) + ")");
    std::vector<std::uint8_t> out(length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(core::systemError("read", path_, errno));
        if (n == 0) return core::fail(path_ + ": the file ends early");
        got += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace chunks
