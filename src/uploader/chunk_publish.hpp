// Publishing a build from its chunks: only the chunks the server lacks travel,
// in one new pack, and then the build's manifest is published.
//
//   1. the archive is chunked here (chunkArchive)
//   2. the server is asked which of its chunks it holds (queryChunks)
//   3. the others are compressed into one pack in a temporary directory and
//      sent as a resumable upload with kind=pack (nothing when none is new)
//   4. the manifest, made from the server's locations and the new pack's, is
//      sent to POST /api/v1/builds/publish-manifest with its signed statement,
//      its channel (X-Channel) and its notes (X-Release-Notes, base64)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "net/rate_limiter.hpp"
#include "net/retry.hpp"
#include "uploader/archive_chunks.hpp"
#include "uploader/progress.hpp"
#include "uploader/progress_reader.hpp"
#include "uploader/resume_records.hpp"
#include "uploader/uploader.hpp"

namespace uploader {

// What a publish moves and what it leaves on the server.
struct ChunkPlan {
    std::size_t chunks = 0;       // distinct chunks of the build
    std::size_t newChunks = 0;    // of those, the ones the server lacks
    std::uint64_t bytes = 0;      // of every file of the build, uncompressed
    std::uint64_t newBytes = 0;   // of the new chunks, uncompressed
    std::uint64_t packBytes = 0;  // the pack that carries them; 0 when nothing is new
};

// The signed statement for a manifest of `size` bytes whose SHA-256 is `sha256` (hex).
using ManifestSigner = std::function<core::Result<ReleaseSignature>(const std::string& sha256, std::int64_t size)>;

// Signs with the Ed25519 release key in `privateKeyPem` the statement
// launchers check a chunk build against: the manifest's digest as the
// build's digest and its index's, its length as the size, and the channel
// and notes' digest of `target`.
ManifestSigner signManifestWith(std::string privateKeyPem, std::string platform, std::string version,
                                ReleaseTarget target = {});

struct ChunkPublishJob {
    std::string distUrl;  // the settings' DistServerURL
    std::string adminKey;
    std::string archivePath;
    std::string version;
    std::string platform;
    std::string workDirectory;  // the pack is written in a directory made inside and removed after
    ManifestSigner sign;        // empty: the build goes unsigned
    // The channel and notes, sent only when not the defaults, so that a
    // server that knows no channels still takes a live build.
    ReleaseTarget target;
};

struct ChunkPublishContext {
    ProgressCallback onProgress;                  // the pack's upload
    std::function<void(const ChunkPlan&)> onPlan;  // once the pack is made, before it is sent
    net::RetryWake* wake = nullptr;
    net::RateLimiter* limiter = nullptr;
    const ResumeRecords* records = nullptr;
};

struct ChunkPublished {
    ChunkPlan plan;
    std::string manifestSha256;
    std::uint64_t manifestSize = 0;
    std::string answer;  // the server's record of the published build (JSON)
};

// A server without the chunk routes fails with ErrorKind::NotOffered before
// anything is sent but the question. Other errors read
// "chunk query failed...", "upload failed..." (the pack) and
// "publish failed with status %d: %s".
core::Result<ChunkPublished> publishChunks(std::stop_token stop, const ChunkPublishJob& job,
                                           const ArchiveChunks& build, const ChunkPublishContext& context);

}  // namespace uploader
