// Serves the page's calls: each one runs on a thread of its own, so calls run
// concurrently and never on the UI thread, and none runs before start-up has
// finished.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "bridge/binding_table.hpp"

namespace shell {

class Bridge {
public:
    using Reply = std::function<void(const bridge::CallOutcome&)>;

    explicit Bridge(const bridge::BindingTable& table) : table_(table) {}
    // Fails calls still waiting for start-up and waits for those that run.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Start-up has finished: waiting and later calls may run.
    void open();
    // The launcher is going away: calls that have not started yet fail.
    void close();

    // Starts the call on a new thread and returns at once; `reply` runs on that
    // thread with the outcome (the caller moves it to its own thread if needed).
    void call(std::string name, std::string argumentsJson, Reply reply);

    // Blocks until no call is running or waiting (tests).
    void waitIdle();

private:
    enum class Gate { Waiting, Open, Closed };

    const bridge::BindingTable& table_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Gate gate_ = Gate::Waiting;
    std::size_t active_ = 0;
};

}  // namespace shell
