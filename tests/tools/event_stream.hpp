// The launcher's event stream (browser mode's server-sent events), for tests
// that drive the built launcher.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace tools_test {

// The launcher's event stream, read on a thread of its own.
class EventStream : public net::ResponseSink {
public:
    // The thread starts in the constructor's body, when all members exist, as it calls onBody() on
    // this object from then on. It owns its copy of the address, since the parameter is gone once
    // the constructor returns.
    explicit EventStream(std::string url) {
        reader_ = std::thread([this, url = std::move(url)] {
            net::Request request;
            request.url = url;
            net::perform(request, *this, stop_.get_token());
        });
    }
    // The thread uses the members, so it is asked to stop and joined before they are destroyed.
    ~EventStream() {
        stop_.request_stop();
        reader_.join();
    }

    core::Status onResponse(const net::Response&) override { return {}; }
    // Bytes may arrive split at any point. An event is taken out once its closing blank line is
    // there, and the rest waits in `pending_`: "event: a\ndata: 1\n" yields nothing until the next
    // "\n" comes.
    core::Status onBody(std::span<const char> bytes) override {
        std::lock_guard lock(mutex_);
        pending_.append(bytes.data(), bytes.size());
        for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
            const std::string block = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            std::smatch match;
            // A block without an event line directly followed by a data line is dropped.
            if (std::regex_search(block, match, std::regex("event: ([^\\n]*)\\ndata: ([^\\n]*)"))) {
                events_.push_back({match[1], nlohmann::json::parse(match[2].str())});
                arrived_.notify_all();
            }
        }
        return {};
    }

    // The next event of that name (earlier events of other names are passed over).
    std::optional<nlohmann::json> next(const std::string& name, std::chrono::seconds patience = std::chrono::seconds(120)) {
        auto found = nextOf({name}, patience);
        if (!found) return std::nullopt;
        return std::move(found->second);
    }
    // The next event whose name is one of `names`: its name and argument.
    std::optional<std::pair<std::string, nlohmann::json>> nextOf(const std::vector<std::string>& names,
                                                                 std::chrono::seconds patience = std::chrono::seconds(120)) {
        std::unique_lock lock(mutex_);
        std::optional<std::pair<std::string, nlohmann::json>> found;
        // The condition itself takes events off the queue, under the lock. It is tested first
        // without waiting, so events already queued are found at once; `patience` covers the whole
        // call, however many other events arrive.
        arrived_.wait_for(lock, patience, [&] {
            while (!events_.empty()) {
                auto event = std::move(events_.front());
                events_.pop_front();
                seen_.push_back(event.first);
                if (std::find(names.begin(), names.end(), event.first) != names.end()) {
                    found = std::move(event);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Names in the order they were taken from the queue; events that have arrived but not been
    // looked at are not among them.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Guards the buffer, the queue and the list of names, which the reader thread and the test
    // share.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string pending_;
    std::deque<std::pair<std::string, nlohmann::json>> events_;
    std::vector<std::string> seen_;
    std::stop_source stop_;
    std::thread reader_;
};

}  // namespace tools_test
