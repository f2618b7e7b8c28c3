// The chunks fetched for an installation, kept decoded and checked in the
// download folder (".download/chunks/<digest>") until the build is
// committed: a cut transfer, a cancel or a restart keeps every chunk that
// arrived, and the next attempt fetches only the rest.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chunks/digest.hpp"
#include "core/error.hpp"
#include "updater/beneath.hpp"
#include "updater/file_ops.hpp"

namespace updater {

class FetchedChunks {
public:
    // The store of the install directory; without `create` a store that
    // is not there holds nothing.
    static core::Result<FetchedChunks> open(const InstallRoot& root, bool create);
    static FetchedChunks none() { return FetchedChunks(FileDescriptor()); }

    bool holds(const chunks::Digest& digest) const;
    // Keeps a chunk whose bytes have been checked; the name appears only
    // once every byte is written.
    core::Status put(const chunks::Digest& digest, std::span<const std::uint8_t> bytes) const;
    // The chunk's `size` bytes into `out`, when held and still matching its
    // digest; one that does not match is removed.
    bool read(const chunks::Digest& digest, std::uint32_t size, std::vector<std::uint8_t>& out) const;

    // A chunk no longer needed; nothing when it is not held.
    void remove(const chunks::Digest& digest) const;

private:
    explicit FetchedChunks(FileDescriptor dir) : dir_(std::move(dir)) {}
    FileDescriptor dir_;
};

}  // namespace updater
