// An installation from a build manifest: the chunks the install lacks are
// fetched, the changed files assembled in the staging directory, and the
// build committed through the journal like any other. A fresh install is
// the case where no chunk is local.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "chunks/manifest.hpp"
#include "core/error.hpp"
#include "updater/beneath.hpp"
#include "updater/chunk_plan.hpp"
#include "updater/install_transaction.hpp"

namespace updater {

struct ChunkBuild {
    const chunks::BuildManifest* manifest = nullptr;
    std::string manifestSha256;
    // The manifest's bytes, kept with the record for the next update's patch.
    std::string_view manifestBytes;
    std::string filesUrl;  // "<dist>/files/"
    // What the install record names besides the manifest, as the latest answer gave them.
    std::string indexSha256;
    std::string archiveSha256;
    std::int64_t archiveSize = 0;
    std::int64_t releaseSequence = 0;
    std::uint64_t batchBytes = kChunkBatchBytes;  // see kChunkBatchBytes
};

// The bytes `plan` will still fetch: the ranges, batch by batch, of the
// chunks that neither the store of fetched chunks holds nor a file staged
// by an earlier attempt needed. What the download's progress counts.
// Without `root` (nothing installed yet) nothing is held.
std::uint64_t chunkBytesToFetch(const InstallRoot* root, const chunks::BuildManifest& manifest, const ChunkPlan& plan,
                                std::uint64_t batchBytes = kChunkBatchBytes);

// Fetches, assembles and commits `plan`, one batch of files after the
// other (the chunks of a batch leave the store once its files are staged
// and no later batch needs them). Returns the bytes fetched. A chunk
// that the plan counted on but that is not as it should be (an installed
// file changed since it was recorded) is fetched in one more round; what is
// still missing then fails the installation naming the file. Nothing is
// committed unless every staged file has its digest.
core::Result<std::uint64_t> installFromChunks(std::stop_token stop, const InstallRoot& root, const ChunkBuild& build,
                                              ChunkPlan& plan, const InstallHooks& hooks);

}  // namespace updater
