#include "updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "core/platform_word.hpp"
#include "net/http_client.hpp"
#include "updater/file_ops.hpp"
#include "updater/version_segment.hpp"

namespace updater {
namespace {

// A latest-build answer is a few hundred bytes; a body beyond this is cut off
// and only what arrived is parsed, so the first JSON value still counts when
// it fits.
constexpr std::size_t kLatestBodyLimit = 1u << 20;

class LatestSink : public net::ResponseSink {
public:
    core::Status onResponse(const net::Response& response) override {
        status = response.status;
        return {};
    }
    core::Status onBody(std::span<const char> bytes) override {
        // Only a 200 answer's body is read.
        if (status != 200) return {};
        const std::size_t room = kLatestBodyLimit - body.size();
        body.append(bytes.data(), std::min(room, bytes.size()));
        if (bytes.size() > room) {
            truncated = true;
            return core::fail("latest-build answer too long");
        }
        return {};
    }
    long status = 0;
    bool truncated = false;
    std::string body;
};

// Receives the build download answer into the partial file.
class PartialFileSink : public net::ResponseSink {
public:
    enum class Phase { Waiting, Rejected, Receiving };

    PartialFileSink(std::string path, std::int64_t offset, std::int64_t total, bool verify, ProgressCallback onProgress)
        : path_(std::move(path)), offset_(offset), total_(total), verify_(verify), onProgress_(std::move(onProgress)) {}

    core::Status onResponse(const net::Response& response) override {
        std::int64_t start = 0;
        int flags = 0;
        if (response.status == 206 && offset_ > 0) {
            // Appending to what is already there; the file must still exist.
            flags = O_WRONLY | O_APPEND;
            start = offset_;
        } else if (response.status == 200 || response.status == 206) {
            // A whole archive from byte 0, also when the server ignored our range.
            flags = O_RDWR | O_CREAT | O_TRUNC;
        } else {
            phase = Phase::Rejected;
            return core::fail("download failed: server returned status " + std::to_string(response.status));
        }
        file_ = FileDescriptor(::open(path_.c_str(), flags | O_CLOEXEC, 0666));
        if (!file_) {
            phase = Phase::Rejected;
            return core::fail(systemError("open", path_));
        }
        // The digest is taken while the file is written, from its first byte
        // (resumed bytes included), so verifying needs no second pass.
        if (verify_) hasher_.emplace(path_, start);
        writer_.emplace(file_.get(), path_, start, total_, onProgress_);
        phase = Phase::Receiving;
        return {};
    }

    core::Status onBody(std::span<const char> bytes) override {
        auto n = writer_->Write(bytes);
        if (!n) return core::fail(n.error());
        if (hasher_) hasher_->advance(writer_->written());
        return {};
    }

    void close() { file_.reset(); }

    // The digest of the whole file, when it was followed during the transfer.
    std::optional<core::Result<std::string>> digest() {
        if (!hasher_) return std::nullopt;
        return hasher_->finish();
    }

    Phase phase = Phase::Waiting;

private:
    std::string path_;
    std::int64_t offset_;
    std::int64_t total_;
    bool verify_;
    ProgressCallback onProgress_;
    FileDescriptor file_;
    std::optional<progressWriter> writer_;
    std::optional<FollowingHasher> hasher_;  // after writer_: stops reading before the file goes
};

}  // namespace

std::string archiveName(const std::string& version) {
    return version + "_" + core::kPlatformWord + ".zip";
}

Updater::Updater(std::shared_ptr<config::SharedConfig> config, ProgressCallback onProgress)
    : config(std::move(config)), onProgress(std::move(onProgress)) {}

void Updater::emit(const Progress& progress) const {
    if (onProgress) onProgress(progress);
}

core::Result<std::optional<LatestInfo>> Updater::CheckLatest() {
    const auto settings = config->get();
    net::Request request;
    request.url = settings.DistServerURL + "/api/v1/builds/latest?platform=" + core::kPlatformWord;

    LatestSink sink;
    auto head = net::perform(request, sink);
    if (!head && !sink.truncated) return core::wrapped("failed to check for updates", head.error());
    if (sink.status == 404) return std::optional<LatestInfo>();
    if (sink.status != 200) return core::fail("server returned status " + std::to_string(sink.status));

    auto parsed = parseLatestResponse(sink.body);
    if (!parsed) return core::wrapped("failed to parse response", parsed.error());
    return std::optional<LatestInfo>(std::move(parsed->Data));
}

core::Status Updater::Download(std::stop_token stop, const std::string& version, const std::string& sha256,
                               std::int64_t size) {
    const auto settings = config->get();
    const std::string installDir = settings.InstallPath;
    const std::string stagingDir = (std::filesystem::path(installDir) / kStagingDirName).string();

    if (auto made = makeDirectories(stagingDir, 0755); !made)
        return core::wrapped("failed to create download directory", made.error());

    // The version names files in the staging directory and one segment of the
    // address; a separator (or a NUL, which ends a path early) would let the
    // server's text reach elsewhere.
    if (version.find('/') != std::string::npos || version.find('\0') != std::string::npos)
        return core::fail("invalid build version \"" + version + "\": a version must not contain \"/\"");

    const std::string stagedArchive = stagingDir + "/" + archiveName(version);
    const std::string partialFile = stagedArchive + ".partial";

    if (pathExists(stagedArchive)) return install(stop, stagingDir, stagedArchive, installDir, version, size);

    const std::int64_t offset = fileSize(partialFile).value_or(0);
    const bool verify = !sha256.empty();
    std::optional<core::Result<std::string>> computed;

    // A partial file that already holds the whole archive needs no transfer: a
    // range from its end could only be answered with 416, at every start.
    if (size <= 0 || offset < size) {
        net::Request request;
        request.url = settings.DistServerURL + "/api/v1/builds/download/" + versionSegment(version) + "/" +
                      core::kPlatformWord;
        if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

        PartialFileSink sink(partialFile, offset, size, verify, onProgress);
        auto answer = net::perform(request, sink, stop);
        sink.close();
        if (!answer) {
            switch (sink.phase) {
                case PartialFileSink::Phase::Waiting:
                    return core::wrapped("download request failed", answer.error());
                case PartialFileSink::Phase::Rejected:
                    return core::fail(answer.error());
                case PartialFileSink::Phase::Receiving:
                    return core::wrapped("download interrupted", answer.error());
            }
        }
        emit(Progress{"verifying", size, size, 100, 0});
        computed = sink.digest();
    } else {
        emit(Progress{"verifying", size, size, 100, 0});
    }

    if (verify) {
        if (!computed) computed = hashFile(partialFile);
        if (!*computed) return core::wrapped("failed to verify download", computed->error());
        if (!sameDigest(sha256, **computed)) {
            ::unlink(partialFile.c_str());
            return core::fail("SHA256 mismatch: expected " + sha256 + ", got " + **computed);
        }
    }

    if (std::rename(partialFile.c_str(), stagedArchive.c_str()) != 0)
        return core::fail(systemError("rename", partialFile + " " + stagedArchive));

    return install(stop, stagingDir, stagedArchive, installDir, version, size);
}

core::Status Updater::install(std::stop_token stop, const std::string& stagingDir, const std::string& stagedArchive,
                              const std::string& installDir, const std::string& version, std::int64_t size) {
    emit(Progress{"extracting", size, size, 0, 0});
    if (auto extracted = Extract(stop, stagedArchive, installDir, onProgress); !extracted)
        return core::wrapped("extraction failed", extracted.error());

    // Clean-up failures leave only stale files behind; the build is installed.
    ::unlink(stagedArchive.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(stagingDir, ignored);

    // A failed save keeps the new version in memory for the rest of the run.
    (void)config->update([&](config::LauncherConfig& c) { c.CurrentVersion = version; });
    return {};
}

}  // namespace updater
