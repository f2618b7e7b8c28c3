// The secret in a file of the launcher's own, for when no credential store
// answers: readable and writable by the user only, as command-line tools
// without a keyring keep their tokens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "core/system_error.hpp"
#include "platform/credential_store.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Said once per process, the first time a secret is kept in or read from such a file.
void announceFileStore(const std::string& path) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    std::fprintf(stderr, "no credential store was found: secrets are kept in files readable only by you, such as %s\n",
                 path.c_str());
}

// Each missing level with 0755 less the umask, as the settings directory is made.
core::Status makeParents(const fs::path& path) {
    fs::path partial;
    for (const auto& part : path.parent_path()) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return core::fail(core::systemError("mkdir", partial.string(), errno));
    }
    return {};
}

core::Status writeAll(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(core::systemError("write", path, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

class FileStore final : public CredentialStore {
public:
    // `announce`: the file stands in for a store that did not answer, and says so.
    FileStore(std::string path, bool announce) : path_(std::move(path)), announce_(announce) {}

    core::Result<std::optional<std::string>> get() override {
        std::lock_guard lock(mutex_);
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT) return std::optional<std::string>();
            return core::fail(core::systemError("open", path_, errno));
        }
        // A file someone else can read is closed to them before it is used.
        struct stat st{};
        if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
        std::string secret;
        std::vector<char> buffer(4096);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                return core::fail(core::systemError("read", path_, error));
            }
            if (n == 0) break;
            secret.append(buffer.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (secret.empty()) return std::optional<std::string>();
        if (announce_) announceFileStore(path_);
        return std::optional<std::string>(std::move(secret));
    }

    // Written beside and renamed into place: the file is 0600 from its first
    // byte (mkstemp creates it so), and a reader never sees half a key.
    core::Status set(const std::string& secret) override {
        std::lock_guard lock(mutex_);
        if (auto made = makeParents(path_); !made) return made;
        std::string temporary = path_ + ".tmp-XXXXXX";
        const int fd = ::mkstemp(temporary.data());
        if (fd < 0) return core::fail(core::systemError("create", temporary, errno));
        auto abandon = [&](core::Error error) -> core::Status {
            ::close(fd);
            ::unlink(temporary.c_str());
            return core::fail(std::move(error));
        };
        if (::fchmod(fd, 0600) != 0) return abandon(core::systemError("chmod", temporary, errno));
        if (auto written = writeAll(fd, secret, temporary); !written) return abandon(written.error());
        if (::fsync(fd) != 0) return abandon(core::systemError("sync", temporary, errno));
        if (::close(fd) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            return core::fail(core::systemError("close", temporary, error));
        }
        if (::rename(temporary.c_str(), path_.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            return core::fail(core::systemError("rename", path_, error));
        }
        if (announce_) announceFileStore(path_);
        return {};
    }

    core::Status erase() override {
        std::lock_guard lock(mutex_);
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return core::fail(core::systemError("remove", path_, errno));
        return {};
    }

    std::string kind() const override { return "file"; }
    bool persistent() const override { return true; }

private:
    std::mutex mutex_;
    std::string path_;
    bool announce_;
};

// The system's store first; its file when the store fails to take a secret,
// so a key is never held by this process alone. A key in the file was set
// after the store last took one, so it is the newer of the two.
class StoreWithFileFallback final : public CredentialStore {
public:
    StoreWithFileFallback(std::unique_ptr<CredentialStore> system, std::unique_ptr<CredentialStore> file)
        : system_(std::move(system)), file_(std::move(file)) {}

    core::Result<std::optional<std::string>> get() override {
        auto fromFile = file_->get();
        if (fromFile && *fromFile) return fromFile;
        return system_->get();
    }

    core::Status set(const std::string& secret) override {
        if (system_->set(secret)) {
            (void)file_->erase();
            return {};
        }
        return file_->set(secret);
    }

    core::Status erase() override {
        auto fromSystem = system_->erase();
        auto fromFile = file_->erase();
        return fromSystem ? fromFile : fromSystem;
    }

    std::string kind() const override { return system_->kind(); }
    bool persistent() const override { return true; }

private:
    std::unique_ptr<CredentialStore> system_;
    std::unique_ptr<CredentialStore> file_;
};

}  // namespace

std::unique_ptr<CredentialStore> makeFileStore(std::string path) {
    return std::make_unique<FileStore>(std::move(path), false);
}

std::unique_ptr<CredentialStore> makeCredentialStore(const CredentialEntry& entry, const std::string& fallbackPath) {
    auto file = std::make_unique<FileStore>(fallbackPath, true);
    auto system = makeSystemStore(entry);
    if (!system || !system->get()) return file;

    // A store that answers now takes the key an earlier run had to keep in
    // the file; the file goes only once the store holds the key.
    FileStore earlier(fallbackPath, false);
    if (auto kept = earlier.get(); kept && *kept) {
        if (system->set(**kept)) (void)earlier.erase();
    }
    return std::make_unique<StoreWithFileFallback>(std::move(system), std::move(file));
}

}  // namespace platform
