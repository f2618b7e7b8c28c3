// Writing file entries side by side. The thread that walks the archive is the
// only one that touches the libzip handle: it reads each entry's raw contents
// into a few bounded queues, and writer threads inflate, check and write
// them. One handle keeps memory at one copy of the central directory however
// many threads write.
#pragma once

#include <zip.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "updater/extract.hpp"
#include "updater/file_entry.hpp"

namespace updater {

class ExtractWorkers {
public:
    class Job {
    public:
        Job() = default;
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;
        ~Job();

        FileEntryJob entry;

    private:
        friend class ExtractWorkers;
        struct Chunk {
            std::unique_ptr<unsigned char[]> data;
            std::size_t size = 0;
        };
        zip_file_t* source_ = nullptr;  // walking thread only; null once read to the end
        // Guarded by the workers' mutex:
        std::deque<Chunk> chunks_;
        bool inputEnded_ = false;
        std::optional<core::Error> readError_;
        bool done_ = false;
        core::Status result_;
    };

    // `threads` 0: every job is written on the calling thread within start().
    explicit ExtractWorkers(unsigned threads);
    // Wakes and joins the threads; a job still being written ends with an error.
    ~ExtractWorkers();
    ExtractWorkers(const ExtractWorkers&) = delete;
    ExtractWorkers& operator=(const ExtractWorkers&) = delete;

    // Hands over an entry opened with openEntry(); `job` must outlive the
    // workers or be finished. Calling thread only, like everything below.
    void start(Job& job, zip_file_t* source);
    // Records a job that failed before it could start.
    static void failed(Job& job, core::Error error);
    // Feeds the unfinished jobs and waits until `job` is written.
    core::Status finish(Job& job);
    // Whether `job` is written, after feeding what can be fed without waiting.
    bool finished(Job& job);

private:
    class QueuedInput;
    using Chunk = Job::Chunk;

    bool feed();  // true when anything was read
    void run();
    core::Result<std::span<const unsigned char>> take(Job& job, Chunk& current);

    static constexpr std::size_t kChunkSize = 128 * 1024;  // stored entries are written in these pieces
    static constexpr std::size_t kQueueDepth = 4;

    std::deque<Job*> feeding_;  // calling thread only: jobs whose source is still open
    std::mutex mutex_;
    std::condition_variable workAvailable_;  // for writers: a job or a chunk arrived
    std::condition_variable workDone_;       // for the calling thread: see `generation_`
    std::uint64_t generation_ = 0;           // bumped when a writer frees queue space or ends a job
    std::deque<Job*> queue_;                 // jobs not yet taken by a writer
    std::vector<std::unique_ptr<unsigned char[]>> spare_;  // recycled chunk buffers
    bool stopping_ = false;
    EntryWriter inlineWriter_;
    std::unique_ptr<unsigned char[]> inlineBuffer_;
    std::vector<std::jthread> threads_;
};

// Extract with a chosen number of writer threads (0: everything on the
// caller's thread). Extract picks the number from the machine's cores.
core::Status extractWithThreads(std::stop_token stop, const std::string& archivePath, const std::string& destination,
                                const ProgressCallback& onProgress, unsigned threads);

}  // namespace updater
