// Packs: the files chunks are stored in on the server. A publish appends the
// build's new chunks to one new pack and names it by the SHA-256 of its
// bytes, so a pack never changes once it has a name and a cache or CDN may
// keep it forever. A pack is the stored chunks back to back, nothing else:
// the manifest says where each one lies, and a byte range of a pack is a run
// of chunks a launcher can fetch in one request.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chunks/digest.hpp"
#include "core/error.hpp"

namespace chunks {

// "<64 hexadecimal digits>.pack"
std::string packFileName(const Digest& name);

class PackWriter {
public:
    // Writes into a temporary file in `directory` until finish.
    static core::Result<std::unique_ptr<PackWriter>> create(const std::string& directory);
    // Removes the temporary file of a pack that was not finished.
    ~PackWriter();
    PackWriter(const PackWriter&) = delete;
    PackWriter& operator=(const PackWriter&) = delete;

    // Appends one stored chunk (as ChunkEncoder made it) and gives its offset.
    core::Result<std::uint64_t> append(std::span<const std::uint8_t> stored);
    std::uint64_t size() const { return size_; }

    struct Finished {
        Digest name{};
        std::uint64_t length = 0;
        std::string path;
    };
    // Puts the bytes on disk and renames the file to packFileName of their
    // digest in the directory. A pack already there under that name holds
    // these very bytes, so replacing it changes nothing. Nothing may be
    // appended after.
    core::Result<Finished> finish();

private:
    PackWriter(std::string directory, std::string tempPath, int fd);
    core::Status flush();

    std::string directory_, tempPath_;
    int fd_;
    std::uint64_t size_ = 0;
    crypto::Sha256 hash_;
    std::vector<std::uint8_t> buffer_;
    bool finished_ = false;
};

// A local pack file, read one stored chunk at a time.
class PackReader {
public:
    static core::Result<PackReader> open(const std::string& path);
    PackReader(PackReader&& other) noexcept;
    PackReader& operator=(PackReader&& other) noexcept;
    ~PackReader();

    std::uint64_t size() const { return size_; }
    // The `length` stored bytes at `offset`; fails when they do not lie
    // inside the pack or are more than any stored chunk can be.
    core::Result<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint32_t length) const;

private:
    PackReader(std::string path, int fd, std::uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace chunks
