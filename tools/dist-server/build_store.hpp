// The server's data directory: the published builds, their archives and
// their chunks.
//
//   DIR/manifest.json     every published build, in publication order, and
//                         what each release channel points at (channel_pointers.hpp)
//   DIR/archives/H.zip    the archive whose SHA-256 is H (content-addressed, so a
//                         version text never becomes a file name)
//   DIR/archives/I.index.json
//                         a build's index, whose own SHA-256 is I (the index
//                         names its version, so builds sharing an archive each
//                         have their own)
//   DIR/manifests/M.manifest
//                         a build's chunk manifest, whose SHA-256 is M
//   DIR/manifests/M-from-O.manifest-patch
//                         manifest M coded against O, the manifest of the build
//                         it replaced as its platform's newest, for launchers
//                         that hold O; it goes with M
//   DIR/packs/P.pack      stored chunks, named by the SHA-256 of the pack; a
//                         chunk is stored once, whatever builds use it
//   DIR/static/           the same files at the paths of their addresses (StaticTree)
//   DIR/tmp/upload-*      uploads being received
//   DIR/.lock             held while a server uses the directory
//
// A build becomes visible only by replacing the manifest with a rename after
// its files are on disk and synced, so a crash or a cut connection leaves
// the previous state whole. Leftovers of a crash are removed on the next open.
// Packs stay while the server runs, since the catalogue may lead a publish to
// any chunk it has seen; at the next start those no build uses are removed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_record.hpp"
#include "channel_pointers.hpp"
#include "chunk_catalogue.hpp"
#include "chunks/manifest.hpp"
#include "core/error.hpp"
#include "crypto/sha256.hpp"
#include "release_target.hpp"
#include "static_tree.hpp"

namespace distserver {

// An open file descriptor, closed on destruction.
class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_;
};

// One upload on its way to disk: written through a buffer while its SHA-256 is
// computed. The temporary file is removed on destruction unless it was published.
class StagedUpload {
public:
    ~StagedUpload();
    StagedUpload(const StagedUpload&) = delete;
    StagedUpload& operator=(const StagedUpload&) = delete;

    core::Status write(std::span<const char> bytes);
    std::int64_t size() const { return size_; }
    // Flushes, syncs and closes the file once; the digest in lower-case hex.
    // Nothing can be written after it.
    core::Result<std::string> seal();
    // The SHA-256 of everything written so far, in lower-case hex; writing may go on.
    std::string digestSoFar() const;

    // Remembers the end of what was written so far; rollBack() returns there,
    // file and digest alike, forgetting what was written since. So a piece
    // can go to disk as it arrives and still be taken whole or not at all.
    void mark();
    core::Status rollBack();

private:
    friend class BuildStore;
    StagedUpload() = default;
    core::Status flush();

    std::filesystem::path path_;
    FileHandle file_;
    crypto::Sha256 digest_;
    std::vector<char> buffer_;
    std::size_t buffered_ = 0;
    std::int64_t size_ = 0;
    std::int64_t markedSize_ = 0;
    std::optional<crypto::Sha256> markedDigest_;
    std::optional<std::string> sealed_;
    bool published_ = false;
};

class BuildStore {
public:
    // Opens (creating if needed) a data directory and takes its lock. Builds
    // published before chunks existed are chunked later, in the background
    // (startChunkingEarlierBuilds). `publicChannels`: the channels whose
    // latest answers the static tree holds (a private one's never are).
    static core::Result<std::unique_ptr<BuildStore>> open(
        const std::filesystem::path& dataDir,
        std::vector<std::string> publicChannels = {std::string(core::kDefaultChannel)});
    ~BuildStore();

    // The build the live channel serves for a platform.
    std::optional<Build> latest(std::string_view platform) const;
    std::vector<Build> builds() const;

    // ---- release channels ----
    // The build `channel` serves for `platform`, carrying the channel's statement.
    std::optional<Build> latestOn(const std::string& channel, const std::string& platform) const;
    // The builds and the channels at one moment.
    struct Snapshot {
        std::vector<Build> builds;
        ChannelPointers channels;
    };
    Snapshot snapshot() const;
    // Re-points `channel` of `platform` at the held build (version, sha256),
    // with a statement for it on that channel (base64, both empty for none:
    // the build's own statement is kept when it names that channel). With
    // `from`, only while that channel points at the build. Replaces the
    // manifest with a rename, so the move survives a restart whole or not at all.
    struct Move {
        std::string platform;
        std::string version;
        std::string sha256;
        std::string channel;
        std::optional<std::string> from;
        std::string statement;
        std::string signature;
    };
    struct MoveOutcome {
        enum class Kind { Moved, NoSuchBuild, NotOnSource } kind = Kind::Moved;
        ChannelChange change;
    };
    core::Result<MoveOutcome> move(const Move& move);
    // Called after each channel change (publish or move), for the log; under
    // the store's lock, so it must not call back into the store.
    std::function<void(const ChannelChange&)> onChannelChange;

    // A published build with its archive opened. The descriptor stays readable
    // even if the build is replaced while it is being sent.
    struct OpenArchive {
        Build build;
        std::shared_ptr<FileHandle> file;
    };
    // Nothing when no such build is published or it has no archive (it was
    // published from chunks); an error when its archive cannot be opened.
    core::Result<std::optional<OpenArchive>> openArchive(std::string_view version, std::string_view platform) const;
    std::optional<Build> find(std::string_view version, std::string_view platform) const;

    core::Result<std::unique_ptr<StagedUpload>> stage();
    // Makes the staged archive the newest build of `platform`, replacing an
    // earlier build of the same version and platform. A signed statement, when
    // one came with the upload, is kept with the build (base64 texts). The
    // archive is indexed and chunked before the build becomes visible.
    // `target`: the channel it goes live on, and its notes.
    core::Result<Build> publish(StagedUpload& upload, const std::string& version, const std::string& platform,
                                const std::string& statement = {}, const std::string& signature = {},
                                const ReleaseTarget& target = {});
    // Publishes a build from its chunk manifest alone, whose every pack is
    // held and every chunk checked (checkSentManifest), onto `target`'s
    // channel. Its sha256, size and index_sha256 are the manifest's.
    core::Result<Build> publishManifest(std::string_view bytes, const chunks::BuildManifest& manifest,
                                        const std::string& statement = {}, const std::string& signature = {},
                                        const ReleaseTarget& target = {});
    // Stores a pack whose bytes arrived whole as DIR/packs/<sha256>.pack; the
    // upload's digest must be `sha256` (lower-case hex).
    core::Status storePack(StagedUpload& upload, const std::string& sha256);

    // A published build's stored index, opened; nothing when no such build is
    // published or it has no index. Like an archive, it stays readable even if
    // the build is replaced while it is being sent.
    core::Result<std::optional<FileHandle>> openIndex(std::string_view version, std::string_view platform) const;

    // What "<hex>.zip", "<hex>.index.json", "<hex>.manifest", "<hex>.pack" or
    // "<hex>-from-<hex>.manifest-patch" names, opened, when a published build
    // uses it; nothing for any other name.
    core::Result<std::optional<FileHandle>> openPublishedFile(std::string_view name) const;

    // A file in DIR/tmp that is gone once its descriptor is closed.
    core::Result<FileHandle> scratchFile();

    const ChunkCatalogue& catalogue() const { return catalogue_; }

    // Chunks, one after the other on a thread of its own, every build that
    // lacks a manifest; each gains one as soon as its chunks are stored.
    // Then each platform's newest build gains its manifest patch, if it
    // lacks one and the build before it has a manifest.
    void startChunkingEarlierBuilds();
    // Returns once every build that lacked a manifest at start has been
    // chunked (or found not to be a zip) and the newest builds have their
    // patches, or the store is being closed.
    void waitForEarlierBuilds() const;

    // Runs on the publishing thread as each publish begins, before the build
    // is sealed, indexed and chunked; tests hold a publish there.
    std::function<void()> onPublish;
    // Whether zip builds are cut into chunks, as they are published and at
    // start; set before the first publish.
    bool chunkBuilds = true;

    // Name of a build's archive inside archiveDir().
    static std::string archiveName(const Build& build) { return build.sha256 + ".zip"; }
    // Name of a build's index inside archiveDir(); only for a build that has one.
    static std::string indexName(const Build& build) { return build.indexSha256 + ".index.json"; }
    static std::string manifestName(const std::string& sha256) { return sha256 + ".manifest"; }
    // Name of a build's manifest patch inside manifestDir(); only for a build that has one.
    static std::string patchName(const Build& build);
    std::filesystem::path archiveDir() const { return dir_ / "archives"; }
    std::filesystem::path manifestDir() const { return dir_ / "manifests"; }
    std::filesystem::path packDir() const { return dir_ / "packs"; }
    std::filesystem::path staticDir() const { return dir_ / "static"; }

private:
    BuildStore() : tree_({}) {}
    core::Status load();
    core::Status writeManifest(const std::vector<Build>& builds, const ChannelPointers& channels) const;
    // Gives every build lacking a sound index one; true when any changed.
    bool indexEarlierBuilds();
    // Reads the chunk manifests of the builds into the catalogue; a zip build
    // whose manifest is lost is chunked again. True when any record changed.
    core::Result<bool> loadChunkManifests();
    void removeUnreferencedFiles() const;
    // Stores a manifest's bytes under its digest.
    core::Status storeManifest(const std::string& sha256, std::string_view bytes) const;
    // Stores the patch from the manifest `from` to `to`, whose bytes are
    // `toBytes`, unless it would not be smaller than they are. Whether it did;
    // a patch that cannot be made leaves the build without one.
    bool storeManifestPatch(const std::string& from, const std::string& to, std::string_view toBytes) const;
    // The manifest launchers on `channel` hold, which a build published there
    // now replaces: that of the build the channel serves for `platform`, or
    // the platform's newest while it serves none; empty when there is none.
    std::string newestManifest(std::string_view platform, const std::string& channel) const;
    // `from` when a patch from it was stored for `to` and the build `channel`
    // serves for `platform` (or the platform's newest) still has that
    // manifest; otherwise the patch is removed and the answer is empty. Runs
    // under mutex_.
    std::string patchStillFits(std::string_view platform, const std::string& channel, const std::string& to,
                               const std::string& from) const;
    // Per platform, the newest build that has a manifest but no patch, and
    // the different manifest of the build before it. Runs under mutex_.
    std::vector<std::pair<Build, std::string>> patchesWanted() const;
    void patchNewestBuilds(std::stop_token stop);

    // The names StaticTree keeps in its files directory, and their stored files.
    std::vector<std::pair<std::string, std::filesystem::path>> storedFilesOf(const Build& build) const;
    std::set<std::string> publishedFileNames(const std::vector<Build>& builds) const;
    // Makes `next` the published builds, `added` (whose files are stored)
    // among them, and `channels` what the channels point at: its files into
    // the static tree, manifest.json replaced, its chunks into the catalogue,
    // then what no build uses any more removed. Nothing is visible when it
    // fails. Runs under mutex_.
    core::Status install(std::vector<Build> next, ChannelPointers channels, const Build& added,
                         const chunks::BuildManifest* manifest);
    // The static tree's latest answers of every public channel, as the
    // builds and channels now are; a failure is logged, and put right by
    // the next change or start. Runs under mutex_.
    void writeLatestAnswers() const;
    void chunkEarlierBuilds(std::stop_token stop);

    std::filesystem::path dir_;
    FileHandle lock_;
    StaticTree tree_;
    std::vector<std::string> publicChannels_;
    ChunkCatalogue catalogue_;
    mutable std::mutex mutex_;
    std::vector<Build> builds_;  // guarded by mutex_
    ChannelPointers channels_;   // guarded by mutex_
    // The packs each published manifest names (by the manifest's digest).
    std::map<std::string, std::vector<std::string>> packsOf_;  // guarded by mutex_
    mutable std::condition_variable chunkedEarlier_;
    bool earlierBuildsDone_ = true;  // guarded by mutex_
    // Last: stopped and joined before anything it uses goes.
    std::jthread chunker_;
};

}  // namespace distserver
