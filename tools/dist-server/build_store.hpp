// The server's data directory: the published builds and their archives.
//
//   DIR/manifest.json     every published build, in publication order, and
//                         what each release channel points at (channel_pointers.hpp)
//   DIR/archives/H.zip    the archive whose SHA-256 is H (content-addressed, so a
//                         version text never becomes a file name)
//   DIR/archives/I.index.json
//                         a build's index, whose own SHA-256 is I (the index
//                         names its version, so builds sharing an archive each
//                         have their own)
//   DIR/tmp/upload-*      uploads being received
//   DIR/.lock             held while a server uses the directory
//
// A build becomes visible only by replacing the manifest with a rename after
// its archive is on disk and synced, so a crash or a cut connection leaves
// the previous state whole. Leftovers of a crash are removed on the next open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel_pointers.hpp"
#include "core/error.hpp"
#include "release_target.hpp"

namespace distserver {

struct Build {
    std::string version;
    std::string platform;
    std::int64_t size = 0;
    std::string sha256;
    std::string uploadedAt;
    std::string indexSha256;  // empty when the archive is not a readable zip
    // The studio's signed release statement, both base64, kept exactly as
    // uploaded; empty for a build published without one.
    std::string statement;
    std::string signature;
    std::string notes;  // the build's patch notes (UTF-8); empty when it has none
};

void to_json(nlohmann::json& j, const Build& build);

inline constexpr std::string_view kPlatforms[] = {"windows", "macos", "linux", "webgl"};
bool isKnownPlatform(std::string_view platform);
// Why `version` cannot be published, or nothing when it can.
std::optional<std::string> versionProblem(std::string_view version);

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
    struct Digest;
    std::unique_ptr<Digest> digest_;
    std::vector<char> buffer_;
    std::size_t buffered_ = 0;
    std::int64_t size_ = 0;
    std::int64_t markedSize_ = 0;
    std::unique_ptr<Digest> markedDigest_;
    std::optional<std::string> sealed_;
    bool published_ = false;
};

class BuildStore {
public:
    // Opens (creating if needed) a data directory and takes its lock.
    static core::Result<std::unique_ptr<BuildStore>> open(const std::filesystem::path& dataDir);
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
        enum class Kind { moved, noSuchBuild, notOnSource } kind = Kind::moved;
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
    // Nothing when no such build is published; an error when its archive cannot be opened.
    core::Result<std::optional<OpenArchive>> openArchive(std::string_view version, std::string_view platform) const;
    std::optional<Build> find(std::string_view version, std::string_view platform) const;

    core::Result<std::unique_ptr<StagedUpload>> stage();
    // Makes the staged archive the newest build of `platform`, replacing an
    // earlier build of the same version and platform. A signed statement, when
    // one came with the upload, is kept with the build (base64 texts).
    // `target`: the channel it goes live on, and its notes.
    core::Result<Build> publish(StagedUpload& upload, const std::string& version, const std::string& platform,
                                const std::string& statement = {}, const std::string& signature = {},
                                const ReleaseTarget& target = {});

    // A published build's stored index, opened; nothing when no such build is
    // published or it has no index. Like an archive, it stays readable even if
    // the build is replaced while it is being sent.
    core::Result<std::optional<FileHandle>> openIndex(std::string_view version, std::string_view platform) const;

    // Runs on the publishing thread as each publish begins, before the build
    // is sealed and indexed; tests hold a publish there.
    std::function<void()> onPublish;

    // Name of a build's archive inside archiveDir().
    static std::string archiveName(const Build& build) { return build.sha256 + ".zip"; }
    // Name of a build's index inside archiveDir(); only for a build that has one.
    static std::string indexName(const Build& build) { return build.indexSha256 + ".index.json"; }
    std::filesystem::path archiveDir() const { return dir_ / "archives"; }

private:
    BuildStore() = default;
    core::Status load();
    core::Status writeManifest(const std::vector<Build>& builds, const ChannelPointers& channels) const;
    // Gives every build lacking a sound index one; true when any changed.
    bool indexEarlierBuilds();
    void removeUnreferencedArchives(const std::vector<Build>& builds) const;

    std::filesystem::path dir_;
    FileHandle lock_;
    mutable std::mutex mutex_;
    std::vector<Build> builds_;  // guarded by mutex_
    ChannelPointers channels_;   // guarded by mutex_
};

}  // namespace distserver
