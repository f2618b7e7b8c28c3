// The events on their way to browser-mode event streams. Each open stream has
// a queue of its own with a bound: a progress event replaces the one of the
// same name still waiting, and a stream whose client reads too slowly to keep
// within the bound even so is cut (the page's event source reconnects), so
// that no client can make the launcher hold an ever-growing queue.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace shell {

class EventStream {
public:
    enum class Take { Data, Wait, End, Cut };

    // Copies up to `capacity` bytes of what is pending into `out` (`taken`
    // says how many). With nothing pending it runs `park` while still holding
    // the stream's lock and answers wait; the stream's `wake` runs once
    // something arrives.
    Take take(char* out, std::size_t capacity, std::size_t& taken, const std::function<void()>& park);

private:
    friend class EventHub;
    struct Message {
        std::string name;  // empty for comments
        std::string text;
    };

    // Queues `message`; false when the stream is cut and takes nothing more.
    bool push(Message message, std::size_t maxMessages, std::size_t maxBytes);
    void close();

    std::mutex mutex_;
    std::deque<Message> queue_;
    std::size_t sentOfFront_ = 0;  // bytes of the front message already taken
    std::size_t bytes_ = 0;
    bool parked_ = false;
    bool closed_ = false;
    bool cut_ = false;
    std::function<void()> wake_;
    std::function<void()> cutConnection_;
};

class EventHub {
public:
    struct Limits {
        std::size_t maxMessages = 256;
        std::size_t maxBytes = std::size_t{1} << 20;
    };

    EventHub() = default;
    explicit EventHub(Limits limits) : limits_(limits) {}

    // A new stream that starts with `greeting`. `wake` is run (under the
    // stream's lock) when a parked stream has something to send; `cut` when
    // the stream fell too far behind and its connection should end.
    std::shared_ptr<EventStream> open(std::string greeting, std::function<void()> wake, std::function<void()> cut);
    void release(const std::shared_ptr<EventStream>& stream);

    // `text` is the whole formatted message; `name` chooses what it may
    // replace ("...:progress" events replace their own name's waiting one).
    void publish(std::string_view name, const std::string& text);
    // A comment for every stream that has nothing waiting, so that a client
    // that went away is noticed and idle connections show they are alive.
    void keepAlive();
    // Ends every stream once it has sent what it holds; later streams start closed.
    void closeAll();

private:
    Limits limits_;
    std::mutex mutex_;
    std::list<std::shared_ptr<EventStream>> streams_;
    bool closed_ = false;
};

}  // namespace shell
