// Background tasks of the service. Each runs on its own thread; the group's
// destructor requests every task to stop and waits for them, so no task
// outlives the object that started it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace app {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() {
        std::list<Task> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t.thread.request_stop();
        tasks.clear();  // joins
    }

    // The task receives the group's stop token (fired when the group is destroyed).
    void spawn(std::function<void(std::stop_token)> task) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        // Threads that have finished are joined here so the list does not grow.
        tasks_.remove_if([](const Task& t) { return t.done->load(); });
        tasks_.push_back(Task{done, std::jthread([task = std::move(task), done](std::stop_token stop) {
                                  task(stop);
                                  done->store(true);
                              })});
    }

private:
    struct Task {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex mutex_;
    std::list<Task> tasks_;
};

}  // namespace app
