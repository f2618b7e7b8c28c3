#include "updater/verify_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "crypto/sha256.hpp"
#include "updater/digest.hpp"

namespace updater {
namespace {

constexpr std::size_t kReadSize = 1u << 20;

// Whether the file at `path` holds exactly the recorded bytes.
bool matches(const InstallRoot& root, const RecordedFile& file, std::vector<char>& buffer,
             std::atomic<std::uint64_t>& hashed, const std::stop_token& stop) {
    crypto::Sha256 digest;
    if (file.symlink) {
        auto parent = root.openParent(file.path, false);
        if (!parent) return false;
        char target[4097];
        ssize_t n = ::readlinkat(parent->first.get(), parent->second.c_str(), target, sizeof target - 1);
        if (n < 0) return false;
        digest.update(std::span<const char>(target, static_cast<std::size_t>(n)));
        hashed.fetch_add(file.size, std::memory_order_relaxed);
        return sameDigest(file.sha256, digest.finishHex());
    }
    auto fd = root.openFile(file.path);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
        hashed.fetch_add(file.size, std::memory_order_relaxed);
        return false;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    for (;;) {
        if (stop.stop_requested()) return true;  // not judged; the caller reports the cancellation
        ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        digest.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
        hashed.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    return sameDigest(file.sha256, digest.finishHex());
}

}  // namespace

core::Result<VerifyOutcome> verifyInstalled(std::stop_token stop, const InstallRoot& root, const InstallRecord& record,
                                            const VerifyProgress& onBytes, unsigned threads) {
    std::uint64_t total = 0;
    for (const auto& f : record.files) total += f.size;

    std::atomic<std::uint64_t> hashed{0};
    std::atomic<std::size_t> next{0};
    // Set before any thread starts, so the wait below cannot see zero too early. It must equal the
    // number of workers started; zero threads become one in both places.
    std::atomic<unsigned> running{std::max(1u, threads)};
    std::mutex mutex;
    std::condition_variable finished;
    // Elements of char rather than bool, because vector<bool> packs neighbours into shared bytes
    // and two workers would then race.
    std::vector<char> bad(record.files.size(), 0);  // each slot written by one thread, read after the join

    auto worker = [&] {
        std::vector<char> buffer(kReadSize);
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= record.files.size() || stop.stop_requested()) {
                // The count drops under the mutex, so the waiting thread cannot miss the
                // notification between its check and its sleep.
                std::lock_guard lock(mutex);
                running.fetch_sub(1);
                finished.notify_all();
                return;
            }
            if (!matches(root, record.files[i], buffer, hashed, stop)) bad[i] = 1;
        }
    };
    {
        std::vector<std::jthread> pool;
        for (unsigned i = 0; i < std::max(1u, threads); ++i) pool.emplace_back(worker);
        if (onBytes) {
            // Reported from here while the workers hash.
            std::unique_lock lock(mutex);
            while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return running.load() == 0; })) {
                lock.unlock();
                onBytes(hashed.load(), total);
                lock.lock();
            }
        }
    }
    if (stop.stop_requested()) return core::fail(core::canceled());
    // Files that could not be opened added nothing to `hashed`, so the last report gives the total
    // itself.
    if (onBytes) onBytes(total, total);

    VerifyOutcome outcome;
    outcome.filesChecked = record.files.size();
    for (std::size_t i = 0; i < record.files.size(); ++i)
        if (bad[i]) outcome.damaged.push_back(record.files[i].path);
    return outcome;
}

}  // namespace updater
