// Putting a build's changed files together in the staging directory from
// their chunks: those the install holds are read from the installed files
// (at the offsets the record gives), the others from the store of fetched
// chunks. Every chunk is checked before it is written, and every file as a
// whole before it takes its staged name.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "chunks/manifest.hpp"
#include "core/error.hpp"
#include "updater/beneath.hpp"
#include "updater/chunk_plan.hpp"
#include "updater/chunk_store.hpp"
#include "updater/extract.hpp"

namespace updater {

struct AssembleOutcome {
    std::vector<std::string> digests;  // per plan target; empty when not staged
    // Chunks that were not where the plan said, or not as they should be
    // there (an installed file changed since, a fetched chunk damaged on
    // disk): the files that need them are not staged until they are fetched.
    std::vector<std::uint32_t> unavailable;
    std::vector<std::size_t> waiting;  // the targets left unstaged for want of them
};

// The bytes of files staged so far, of all the plan's: what the
// "extracting" records count across the batches of an installation.
struct AssembleCount {
    std::int64_t done = 0;
    std::int64_t total = 0;
};

// Stages the `targets` of `plan` not already staged by an earlier attempt.
// Reports "extracting" records counting the bytes of the files staged on
// `count`. Fails for a file its chunks do not make (the manifest is at fault)
// and for a file that cannot be written.
core::Result<AssembleOutcome> assembleStaged(std::stop_token stop, const InstallRoot& root,
                                             const chunks::BuildManifest& manifest, const ChunkPlan& plan,
                                             std::span<const std::size_t> targets, const FetchedChunks& store,
                                             int stagingFd, const ProgressCallback& onProgress, AssembleCount& count);

}  // namespace updater
