#include "selfupdate/bundle_update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "crypto/sha256.hpp"
#include "core/file_sync.hpp"
#include "core/platform_word.hpp"
#include "core/system_error.hpp"
#include "net/content_length.hpp"
#include "net/http_client.hpp"
#include "selfupdate/update_files.hpp"
#include "selfupdate/update_statement.hpp"
#include "updater/extract.hpp"
#include "updater/file_ops.hpp"
#include "updater/install_layout.hpp"

namespace selfupdate {
namespace {

namespace fs = std::filesystem;

std::string mismatch(const BundleStatement& statement) {
    return "launcher update does not match its signed statement: expected " + std::to_string(statement.size) +
           " bytes with SHA-256 " + statement.sha256;
}

// The archive, written to a file as it arrives, hashed on the way, and never
// longer than the statement says.
class ArchiveSink : public net::ResponseSink {
public:
    // The sink borrows both the descriptor and the statement: applyBundle closes the first and
    // must keep the second alive as long as the sink. The progress callback is copied into the
    // reader.
    ArchiveSink(int fd, std::string path, const BundleStatement& statement, const ProgressFn& onProgress)
        : fd_(fd), path_(std::move(path)), statement_(statement) {
        reader.onProgress = onProgress;
    }

    core::Status onResponse(const net::Response& response) override {
        answered = true;
        if (response.status != 200) return core::fail("download server returned " + std::to_string(response.status));
        if (auto declared = net::declaredLength(response)) reader.setTotal(*declared);
        if (reader.total() >= 0 && reader.total() != statement_.size) return core::fail(mismatch(statement_));
        return {};
    }

    core::Status onBody(std::span<const char> bytes) override {
        // Tested before writing, so the file never grows past the stated size. With a size of 100
        // and 90 bytes written, a chunk of 20 would make 110 and is refused whole.
        if (written_ + static_cast<std::int64_t>(bytes.size()) > statement_.size) return core::fail(mismatch(statement_));
        std::size_t accepted = 0;
        if (auto wrote = updater::writeAll(fd_, bytes, path_, accepted); !wrote) return wrote;
        // The digest and the count advance only after the write succeeded, so both describe what
        // went into the file.
        digest_.update(bytes);
        written_ += static_cast<std::int64_t>(bytes.size());
        reader.onRead(bytes.size());
        return {};
    }

    // For use after the last onBody. A body that came up short fails on the count alone, without
    // the digest being asked for.
    bool matches() { return written_ == statement_.size && digest_.finishHex() == statement_.sha256; }

    bool answered = false;
    progressReader reader;

private:
    int fd_;
    std::string path_;
    const BundleStatement& statement_;
    crypto::Sha256 digest_;
    std::int64_t written_ = 0;
};

// The folder beside the bundle that holds the download and the unpacked
// bundle; removed with whatever is in it when the update is over.
class TemporaryFolder {
public:
    static core::Result<TemporaryFolder> beside(const fs::path& bundle) {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string, and afterwards it holds the real path of the new folder.
        std::string pattern = (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return core::fail(core::systemError("cannot update " + bundle.string() + ": mkdir", pattern, errno));
        return TemporaryFolder(pattern);
    }
    // The source's path is emptied so that its destructor does not delete the folder that now
    // belongs to the new object.
    TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// The one application bundle at the top of the unpacked archive.
core::Result<fs::path> unpackedBundle(const fs::path& unpacked) {
    std::optional<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(unpacked, ec)) {
        const std::string name = entry.path().filename().string();
        if (updater::isReservedName(name)) continue;
        // The length test rules out a directory named just ".app". is_directory follows links, so
        // a link to a directory has to be excluded separately.
        const bool bundle = name.size() > 4 && name.ends_with(".app") && entry.is_directory() && !entry.is_symlink() &&
                            fs::is_directory(entry.path() / "Contents");
        // Stops at the first entry that is not a bundle, and also at a second bundle, since there
        // would be no telling which one to install.
        if (!bundle || found) return core::fail("the launcher update archive must hold one application bundle and nothing else");
        found = entry.path();
    }
    // If the folder cannot be opened the loop runs zero times, so the error is looked at before
    // the absence of a bundle; otherwise a read failure would be blamed on the archive.
    if (ec) return core::fail("cannot read the unpacked launcher update: " + ec.message());
    if (!found) return core::fail("the launcher update archive must hold one application bundle and nothing else");
    return *found;
}

}  // namespace

core::Status applyBundle(std::stop_token stop, const std::string& baseURL, const ProgressFn& onProgress,
                         const ApplyOptions& options, std::int64_t current, const platform::SwapOps& swapOps) {
    // The bytes come back only once their signature has been verified, so the parser below and
    // every decision after it work on signed data.
    auto bytes = fetchSignedStatement(stop, baseURL, kBundleStatementName, kBundleStatementSignatureName, options.publicKey);
    if (!bytes) return core::fail(bytes.error());
    auto statement = parseBundleStatement(*bytes);
    if (!statement) return core::wrapped("malformed launcher update statement", statement.error());
    if (statement->platform != core::kPlatformWord)
        return core::fail("the launcher update is for " + statement->platform + ", not " + core::kPlatformWord);
    if (auto newer = checkNewer(statement->version, current); !newer) return newer;
    if (statement->size > options.maxBundleArchiveBytes)
        return core::fail("launcher update is larger than the limit of " + std::to_string(options.maxBundleArchiveBytes) +
                          " bytes");

    // The bundle itself, never a link to it.
    std::error_code ec;
    const fs::path bundle = fs::canonical(options.bundle, ec);
    if (ec) return core::fail("resolve " + options.bundle + ": " + ec.message());
    // Lives until the function returns, so each return below also removes the download and
    // whatever was unpacked.
    auto folder = TemporaryFolder::beside(bundle);
    if (!folder) return core::fail(folder.error());

    const fs::path archivePath = folder->path() / "update.zip";
    {
        // O_EXCL makes the call fail if the name already exists, so the descriptor refers to a
        // file created here.
        const int fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return core::fail(core::systemError("open", archivePath.string(), errno));
        ArchiveSink sink(fd, archivePath.string(), *statement, onProgress);
        net::Request request;
        request.url = baseURL + "/" + statement->archive;
        auto head = net::perform(request, sink, stop);
        // Only a complete transfer is synced. errno is saved at once because close may overwrite
        // it before the error is reported.
        const int synced = head ? core::syncData(fd) : 0;
        const int syncError = errno;
        ::close(fd);
        if (!head) {
            if (sink.answered) return core::fail(head.error());
            return core::wrapped("failed to download launcher update", head.error());
        }
        if (synced != 0) return core::fail(core::systemError("sync", archivePath.string(), syncError));
        sink.reader.onEnd();
        // Nothing is unpacked unless the bytes are those the studio signed for.
        if (!sink.matches()) return core::fail(mismatch(*statement));
    }

    const fs::path unpacked = folder->path() / "unpacked";
    if (auto st = updater::Extract(stop, archivePath.string(), unpacked.string(), nullptr); !st)
        return core::wrapped("cannot unpack the launcher update", st.error());
    auto replacement = unpackedBundle(unpacked);
    if (!replacement) return core::fail(replacement.error());
    // The last point at which a stop request is honoured; the swap below is not given the token.
    if (stop.stop_requested()) return core::fail(core::canceled());

    // From here the old bundle is at `replacement`, and goes with the folder.
    return platform::swapDirectories(bundle.string(), replacement->string(), swapOps);
}

}  // namespace selfupdate
