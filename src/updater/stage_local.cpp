/*
 * Decodes the plan's Stage targets out of an archive on disk into the staging directory, one
 * target per worker at a time. Workers draw entries from a shared counter and read them through
 * one shared descriptor, while each keeps its own read buffer and StagedFile. Outcomes are
 * recorded under a single mutex and released in archive order, so a late entry holds back the
 * reports of those after it. Results are read only after the workers have joined.
 */
#include "updater/stage_local.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "updater/staged_file.hpp"

namespace updater {
namespace {

constexpr std::size_t kReadSize = 128 * 1024;

core::Status stageOne(int archiveFd, const std::string& archivePath, const PlanTarget& target, int stagingFd,
                      StagedFile& file, std::vector<unsigned char>& buffer, std::string& digest) {
    if (auto begun = file.begin(stagingFd, target); !begun) return begun;
    std::uint64_t offset = target.entry.dataOffset;
    std::uint64_t left = target.entry.compressedSize;
    // Reads may come back short, so both counters move by what arrived: 300 KiB read in full takes
    // 128, 128 and 44 KiB. An entry with no bytes skips the loop, yet finish() still checks it and
    // gives it its final name.
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        // pread takes its offset as an argument and leaves the descriptor's own position alone,
        // which lets several workers read through it at once.
        ssize_t n = ::pread(archiveFd, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(file.named(systemError("read", archivePath)));
        }
        if (n == 0) return core::fail(file.named(core::Error("unexpected end of archive")));
        if (auto fed = file.feed(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n))); !fed)
            return fed;
        offset += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    auto done = file.finish();
    if (!done) return core::fail(done.error());
    digest = std::move(*done);
    return {};
}

}  // namespace

core::Result<std::vector<std::string>> stageFromArchive(std::stop_token stop, const std::string& archivePath,
                                                        const InstallPlan& plan, int stagingFd,
                                                        const ProgressCallback& onProgress, unsigned threads,
                                                        bool* dataDamaged) {
    FileDescriptor archive(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive) return core::fail(systemError("open", archivePath));

    std::vector<std::string> digests(plan.targets.size());
    std::vector<std::size_t> work;  // targets to stage, in archive order
    for (std::size_t i = 0; i < plan.targets.size(); ++i)
        if (plan.targets[i].action == TargetAction::Stage) work.push_back(i);

    // Entries are taken in archive order and settled in the same order, so
    // progress and the first failure read as if they had been written one
    // after another.
    std::mutex mutex;
    std::size_t next = 0;                       // guarded: the next entry to take
    std::vector<char> finished(work.size(), 0);  // guarded
    std::vector<std::optional<core::Error>> errors(work.size());  // guarded
    std::vector<char> onData(work.size(), 0);                     // guarded
    std::size_t settled = 0;                    // guarded: entries reported so far
    bool failed = false;                        // guarded

    auto settle = [&] {  // with the lock held
        // If entry 2 finishes first, nothing is reported; once 0 and then 1 are done, the call for
        // 1 reports both 1 and 2. A failed entry stops the count for good. The callback runs under
        // the lock, so its calls never overlap, but a slow one holds up the workers.
        while (settled < work.size() && finished[settled]) {
            if (errors[settled]) return;
            const PlanTarget& t = plan.targets[work[settled]];
            if (onProgress && t.entry.kind != archive::EntryKind::Directory) {
                Progress p;
                p.Stage = "extracting";
                p.BytesDownloaded = t.position;
                p.TotalBytes = plan.entryCount;
                p.Percent = static_cast<double>(t.position) / static_cast<double>(plan.entryCount) * 100.0;
                onProgress(p);
            }
            ++settled;
        }
    };

    auto worker = [&] {
        StagedFile file;
        std::vector<unsigned char> buffer(kReadSize);
        for (;;) {
            std::size_t k;
            {
                std::lock_guard lock(mutex);
                // A stop request or a failure is noticed only between entries; one already taken
                // runs to its end.
                if (failed || next >= work.size() || stop.stop_requested()) return;
                k = next++;
            }
            std::string digest;
            auto staged = stageOne(archive.get(), archivePath, plan.targets[work[k]], stagingFd, file, buffer, digest);
            // Removes the partial file but keeps the failure's cause, which failedOnData() is
            // asked for below.
            if (!staged) file.abandon();
            std::lock_guard lock(mutex);
            finished[k] = 1;
            if (staged) {
                digests[work[k]] = std::move(digest);
            } else {
                errors[k] = staged.error();
                onData[k] = file.failedOnData();
                failed = true;
            }
            settle();
        }
    };

    if (threads == 0) {
        worker();
    } else {
        std::vector<std::jthread> pool;
        // The pool's destructor joins every thread at the closing brace, so the code below reads
        // the guarded state without the lock.
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
    }

    // The lowest failed index wins, not the earliest in time: if entry 5 fails while 3 is still
    // running and 3 then fails too, 3 is returned.
    for (std::size_t k = 0; k < work.size(); ++k) {
        if (!errors[k]) continue;
        if (dataDamaged) *dataDamaged = onData[k];
        return core::fail(*errors[k]);
    }
    // No error but unsettled entries means the workers left on a stop request. A stop that comes
    // after the last entry was taken does not undo a complete result.
    if (settled < work.size()) return core::fail(core::canceled());
    return digests;
}

}  // namespace updater
