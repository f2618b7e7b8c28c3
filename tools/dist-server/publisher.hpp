#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace distserver {

// Publishing - sealing a build and indexing it - reads the whole archive, and
// takes as long as that does. It runs here, on a thread of its own, never on
// the HTTP library's threads, each of which serves many connections: the
// request that brought the last byte waits with its connection suspended and
// is answered when its build is published.
class Publisher {
public:
    Publisher() : thread_([this] { serve(); }) {}
    ~Publisher() { stop(); }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Queues `job`; `before` runs first, under the queue's lock, so that a job
    // cannot start (and resume a connection) before its caller has suspended
    // it. False, with nothing run and `job` left to the caller, once stopping.
    bool submit(std::function<void()>& job, const std::function<void()>& before = {}) {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        if (before) before();
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return true;
    }

    // Runs every job queued so far, then ends the thread: no connection is
    // left suspended, and no build that arrived whole is left unpublished.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            wake_.notify_one();
        }
        thread_.join();
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception&) {
                // Jobs answer their own failures; this one had nobody left to tell.
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::thread thread_;
};

}  // namespace distserver
