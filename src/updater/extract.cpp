#include "updater/extract.hpp"

#include <zip.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "updater/entry_target.hpp"
#include "updater/extract_workers.hpp"
#include "updater/file_entry.hpp"
#include "archive/entry_mode.hpp"

namespace updater {

namespace {

struct ArchiveCloser {
    void operator()(zip_t* zip) const { zip_discard(zip); }  // read-only: nothing to write back
};

// Two targets where one is the other or lies inside it: writing them out of
// order could give a different result than writing them in archive order.
bool overlaps(const std::string& a, const std::string& b) {
    if (a.size() == b.size()) return a == b;
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    return longer.starts_with(shorter) && longer[shorter.size()] == '/';
}

struct Pending {
    std::unique_ptr<ExtractWorkers::Job> job;
    std::int64_t position = 0;
};

}  // namespace

core::Status extractWithThreads(std::stop_token stop, const std::string& archivePath, const std::string& destination,
                                const ProgressCallback& onProgress, unsigned threads) {
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &code));
    if (!archive) return core::fail(zipErrorText(code));
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);

    // Entries are handed to the writers in archive order and settled in the
    // same order, so progress records, failures and cancellation read as if
    // the entries had been written one after another. `pending` outlives the
    // writers, which may still hold its jobs while they shut down, and the
    // archive outlives both.
    std::deque<Pending> pending;
    ExtractWorkers writers(threads);
    const std::size_t window = threads == 0 ? 1 : 2 * static_cast<std::size_t>(threads);

    std::optional<core::Error> failure;
    auto settleOldest = [&]() -> bool {
        Pending& oldest = pending.front();
        if (auto written = writers.finish(*oldest.job); !written) {
            failure = written.error();
            // Entries already handed out are completed, so that no writer is
            // left half way through a file.
            for (auto& p : pending) (void)writers.finish(*p.job);
            return false;
        }
        if (onProgress) {
            Progress p;
            p.Stage = "extracting";
            p.BytesDownloaded = oldest.position;
            p.TotalBytes = count;
            p.Percent = static_cast<double>(oldest.position) / static_cast<double>(count) * 100.0;
            p.Speed = 0;
            onProgress(p);
        }
        pending.pop_front();
        return true;
    };

    std::optional<core::Error> stopped;  // why the walk over the entries ended early
    for (zip_int64_t i = 0; i < count; ++i) {
        if (stop.stop_requested()) {
            stopped = core::canceled();
            break;
        }
        const auto index = static_cast<zip_uint64_t>(i);

        zip_stat_t st;
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &st) != 0) {
            stopped = core::Error(zip_strerror(archive.get()));
            break;
        }
        const std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
        auto target = entryTarget(destination, name);
        if (!target) {
            stopped = core::Error("archive entry \"" + name + "\" would be written outside the install directory");
            break;
        }

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) != 0) {
            stopped = core::Error(zip_strerror(archive.get()));
            break;
        }
        const archive::EntryMode mode = archive::entryMode(system, attributes, name);

        while (!pending.empty() && std::any_of(pending.begin(), pending.end(), [&](const Pending& p) {
                   return overlaps(p.job->entry.target, *target);
               })) {
            if (!settleOldest()) return core::fail(*failure);
        }

        if (mode.directory) {
            makeDirectories(*target);  // a directory that cannot be made is not an error
            continue;
        }

        auto job = std::make_unique<ExtractWorkers::Job>();
        job->entry.index = index;
        job->entry.target = std::move(*target);
        job->entry.mode = mode;
        job->entry.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : ZIP_CM_STORE;
        job->entry.info = EntryInfo{job->entry.method == ZIP_CM_DEFLATE, st.size, (st.valid & ZIP_STAT_CRC) ? st.crc : 0u};
        ExtractWorkers::Job& started = *job;
        pending.push_back(Pending{std::move(job), i + 1});
        if (auto source = openEntry(archive.get(), started.entry)) {
            writers.start(started, *source);
        } else {
            ExtractWorkers::failed(started, source.error());
        }

        while (!pending.empty() && (pending.size() >= window || writers.finished(*pending.front().job))) {
            if (!settleOldest()) return core::fail(*failure);
        }
    }

    while (!pending.empty()) {
        if (!settleOldest()) return core::fail(*failure);
    }
    if (stopped) return core::fail(*stopped);
    return {};
}

core::Status Extract(std::stop_token stop, const std::string& archivePath, const std::string& destination,
                     const ProgressCallback& onProgress) {
    // Decompression is CPU-bound; on more than one core entries are written
    // side by side, which is bounded to a few threads since disks do not
    // scale with them.
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned threads = cores <= 1 ? 0 : std::min(cores, 4u);
    return extractWithThreads(stop, archivePath, destination, onProgress, threads);
}

}  // namespace updater
