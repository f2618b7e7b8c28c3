#include "updater/extract_workers.hpp"

#include <algorithm>

namespace updater {

ExtractWorkers::Job::~Job() {
    if (source_) zip_fclose(source_);
}

// A writer's view of one job's chunk queue.
class ExtractWorkers::QueuedInput : public RawInput {
public:
    QueuedInput(ExtractWorkers& workers, Job& job) : workers_(workers), job_(job) {}
    ~QueuedInput() override {
        if (current_.data) {
            std::lock_guard lock(workers_.mutex_);
            workers_.spare_.push_back(std::move(current_.data));
        }
    }
    core::Result<std::span<const unsigned char>> next() override { return workers_.take(job_, current_); }

private:
    ExtractWorkers& workers_;
    Job& job_;
    Chunk current_;
};

ExtractWorkers::ExtractWorkers(unsigned threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ExtractWorkers::~ExtractWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    workAvailable_.notify_all();
    threads_.clear();  // joins
}

void ExtractWorkers::start(Job& job, zip_file_t* source) {
    if (threads_.empty()) {
        if (!inlineBuffer_) inlineBuffer_.reset(new unsigned char[kChunkSize]);
        ZipFileInput input(source, std::span<unsigned char>(inlineBuffer_.get(), kChunkSize));
        job.result_ = writeFileEntry(inlineWriter_, job.entry, input);
        zip_fclose(source);
        job.done_ = true;
        return;
    }
    job.source_ = source;
    feeding_.push_back(&job);
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(&job);
    }
    workAvailable_.notify_all();
    feed();
}

void ExtractWorkers::failed(Job& job, core::Error error) {
    job.result_ = core::fail(std::move(error));
    job.done_ = true;
}

bool ExtractWorkers::feed() {
    bool fed = false;
    // Oldest first: the job settled next is never starved by later ones.
    for (auto it = feeding_.begin(); it != feeding_.end();) {
        Job& job = **it;
        for (;;) {
            std::unique_ptr<unsigned char[]> buffer;
            {
                std::lock_guard lock(mutex_);
                if (job.done_) {
                    // Its writer gave up early; the rest of the entry is not wanted.
                    zip_fclose(job.source_);
                    job.source_ = nullptr;
                    break;
                }
                if (job.chunks_.size() >= kQueueDepth) break;
                if (!spare_.empty()) {
                    buffer = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            if (!buffer) buffer.reset(new unsigned char[kChunkSize]);
            zip_int64_t n = zip_fread(job.source_, buffer.get(), kChunkSize);
            std::optional<core::Error> error;
            if (n < 0) error = core::Error(zip_error_strerror(zip_file_get_error(job.source_)));
            {
                std::lock_guard lock(mutex_);
                if (n > 0) {
                    job.chunks_.push_back(Chunk{std::move(buffer), static_cast<std::size_t>(n)});
                } else {
                    spare_.push_back(std::move(buffer));
                    job.inputEnded_ = true;
                    job.readError_ = std::move(error);
                }
            }
            workAvailable_.notify_all();
            fed = true;
            if (n <= 0) {
                zip_fclose(job.source_);
                job.source_ = nullptr;
                break;
            }
        }
        it = job.source_ ? it + 1 : feeding_.erase(it);
    }
    return fed;
}

core::Status ExtractWorkers::finish(Job& job) {
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(mutex_);
            seen = generation_;
            if (job.done_) {
                // A writer may end at the end of the deflate stream, before the
                // source has reported its end; the job must not be fed again.
                std::erase(feeding_, &job);
                if (job.source_) {
                    zip_fclose(job.source_);
                    job.source_ = nullptr;
                }
                return job.result_;
            }
        }
        if (!feed()) {
            std::unique_lock lock(mutex_);
            workDone_.wait(lock, [&] { return generation_ != seen; });
        }
    }
}

bool ExtractWorkers::finished(Job& job) {
    feed();
    std::lock_guard lock(mutex_);
    return job.done_;
}

core::Result<std::span<const unsigned char>> ExtractWorkers::take(Job& job, Chunk& current) {
    std::unique_lock lock(mutex_);
    if (current.data) spare_.push_back(std::move(current.data));
    workAvailable_.wait(lock, [&] { return stopping_ || !job.chunks_.empty() || job.inputEnded_; });
    if (!job.chunks_.empty()) {
        current = std::move(job.chunks_.front());
        job.chunks_.pop_front();
        ++generation_;
        lock.unlock();
        workDone_.notify_one();
        return std::span<const unsigned char>(current.data.get(), current.size);
    }
    if (job.readError_) return core::fail(*job.readError_);
    if (job.inputEnded_) return std::span<const unsigned char>();
    return core::fail("extraction stopped");
}

void ExtractWorkers::run() {
    EntryWriter writer;
    for (;;) {
        Job* job;
        {
            std::unique_lock lock(mutex_);
            workAvailable_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = queue_.front();
            queue_.pop_front();
        }
        core::Status result;
        {
            QueuedInput input(*this, *job);
            result = writeFileEntry(writer, job->entry, input);
        }
        {
            std::lock_guard lock(mutex_);
            // A writer that stopped early leaves unread chunks behind.
            for (auto& chunk : job->chunks_) spare_.push_back(std::move(chunk.data));
            job->chunks_.clear();
            job->result_ = std::move(result);
            job->done_ = true;
            ++generation_;
        }
        workDone_.notify_one();
    }
}

}  // namespace updater
