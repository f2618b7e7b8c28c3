// Planning an installation from a build manifest: which files change (as
// for any build, from the install record), and for every chunk those files
// are made of whether the install already holds it (an installed file, at
// the offset the record's chunk list gives) or it must be fetched. Nothing is
// read to plan but the record, unless it lacks chunk lists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "chunks/manifest.hpp"
#include "chunks/pack_ranges.hpp"
#include "core/error.hpp"
#include "updater/beneath.hpp"
#include "updater/install_plan.hpp"
#include "updater/install_record.hpp"

namespace updater {

// Where an installed file holds a chunk's bytes.
struct LocalChunk {
    std::string path;  // recorded path, relative to the install directory
    std::uint64_t offset = 0;
};

// Reads chunks from the installed files, one file open at a time (ask in
// file and offset order to read each file once, front to back).
class LocalChunkReader {
public:
    explicit LocalChunkReader(const InstallRoot& root) : root_(root) {}

    // The chunk's bytes at `at`, into `out`, when they match its digest.
    bool read(const LocalChunk& at, const chunks::ChunkEntry& chunk, std::vector<std::uint8_t>& out);

private:
    const InstallRoot& root_;
    std::string path_;
    FileDescriptor fd_;
};

struct ChunkPlan {
    InstallPlan files;  // targets keyed to the manifest's files, removals as always
    // Per plan target: its file's index in the manifest's file list.
    std::vector<std::size_t> manifestFile;
    // Per chunk of the manifest's table: where the install holds it, if anywhere.
    std::vector<std::optional<LocalChunk>> local;
    // Chunks the staged targets need that the install does not hold, each once.
    std::vector<std::uint32_t> fetch;
};

// The manifest's entries as the install plan reads entries of a build.
std::vector<archive::IndexEntry> manifestEntries(const chunks::BuildManifest& manifest);

// Plans `manifest` over `installed`. Files whose folded path is in `damaged`
// are staged even when the record says they are current.
core::Result<ChunkPlan> planFromManifest(const InstallRoot& root, const chunks::BuildManifest& manifest,
                                         const InstallRecord* installed, const std::set<std::string>& damaged = {});

// The plan of an installation into a folder that does not exist yet.
core::Result<ChunkPlan> planFreshInstall(const chunks::BuildManifest& manifest);

// Recorded files without a chunk list that the new build changes: each is
// cut into chunks once (they hold most of the new build's bytes when only
// a few places changed) and given its list when its bytes are still the
// recorded ones. Returns whether any list was added.
core::Result<bool> chunkUnlistedFiles(std::stop_token stop, const InstallRoot& root,
                                      const chunks::BuildManifest& manifest, InstallRecord& installed);

// Reads every local chunk a staged target needs and moves those whose bytes
// no longer match to the chunks to fetch (a repair, where the files the
// chunks come from are the damaged ones).
core::Status checkLocalChunks(std::stop_token stop, const InstallRoot& root, const chunks::BuildManifest& manifest,
                              ChunkPlan& plan);

// Moves chunk `index` from the local ones to those to fetch.
void fetchInstead(ChunkPlan& plan, std::uint32_t index);

// Fetched chunks wait on disk, decoded, until the files made of them are
// staged: an installation fetches and assembles its files in batches, so
// that the chunks of one batch at most take room beside the staged files
// (a single file larger than this goes alone). A quarter of a GiB keeps a
// few requests' worth of work in each batch.
inline constexpr std::uint64_t kChunkBatchBytes = 256u << 20;

struct ChunkBatch {
    std::vector<std::size_t> targets;   // plan targets to assemble, in plan order
    std::vector<std::uint32_t> fetch;   // chunks to fetch for them that no earlier batch fetches
    std::uint64_t fetchSize = 0;        // those chunks' decoded bytes
};
// The Stage targets that `staged` does not report staged already, in batches.
std::vector<ChunkBatch> batchesOf(const chunks::BuildManifest& manifest, const ChunkPlan& plan,
                                  const std::function<bool(std::size_t target)>& staged,
                                  std::uint64_t batchBytes = kChunkBatchBytes);

// The range requests for the chunks of `wanted` that `held` does not
// already have, and the bytes they carry (the gaps between chunks included).
// A long run is split at chunk boundaries until there are `parallel`
// requests (a fresh install is one run per pack), so that they go side by
// side; a split where chunks lie back to back fetches the same bytes.
struct PackFetch {
    std::vector<chunks::PackRange> ranges;
    std::uint64_t bytes = 0;
};
PackFetch packFetchOf(const chunks::BuildManifest& manifest, const std::vector<std::uint32_t>& wanted,
                      const std::function<bool(const chunks::Digest&)>& held,
                      std::uint64_t mergeGap = chunks::kRangeMergeGap, std::size_t parallel = 4);

}  // namespace updater
