#include "shell/event_hub.hpp"

#include <algorithm>
#include <cstring>

namespace shell {

namespace {

bool isProgress(std::string_view name) { return name.ends_with(":progress"); }

}  // namespace

EventStream::Take EventStream::take(char* out, std::size_t capacity, std::size_t& taken,
                                    const std::function<void()>& park) {
    taken = 0;
    std::lock_guard lock(mutex_);
    if (cut_) return Take::Cut;
    while (!queue_.empty() && taken < capacity) {
        const std::string& text = queue_.front().text;
        const std::size_t n = std::min(capacity - taken, text.size() - sentOfFront_);
        std::memcpy(out + taken, text.data() + sentOfFront_, n);
        taken += n;
        sentOfFront_ += n;
        bytes_ -= n;
        if (sentOfFront_ == text.size()) {
            queue_.pop_front();
            sentOfFront_ = 0;
        }
    }
    if (taken > 0) return Take::Data;
    if (closed_) return Take::End;
    parked_ = true;
    park();
    return Take::Wait;
}

bool EventStream::push(Message message, std::size_t maxMessages, std::size_t maxBytes) {
    std::lock_guard lock(mutex_);
    if (cut_) return false;
    // The message is dropped, but true keeps the stream listed until release().
    if (closed_) return true;
    // Only the newest progress counts: a waiting one of the same name is
    // replaced, unless part of it has already gone out.
    if (isProgress(message.name)) {
        const auto first = queue_.begin() + (sentOfFront_ > 0 ? 1 : 0);
        const auto stale = std::find_if(first, queue_.end(), [&](const Message& m) { return m.name == message.name; });
        if (stale != queue_.end()) {
            bytes_ -= stale->text.size();
            queue_.erase(stale);
        }
    }
    bytes_ += message.text.size();
    queue_.push_back(std::move(message));
    // Exactly maxMessages still fits; one more cuts the stream, as does a single message larger
    // than maxBytes.
    if (queue_.size() > maxMessages || bytes_ > maxBytes) {
        cut_ = true;
        queue_.clear();
        bytes_ = 0;
        if (cutConnection_) cutConnection_();
    }
    // Runs after a cut too, so that a parked reader wakes and take() answers cut.
    if (parked_) {
        parked_ = false;
        if (wake_) wake_();
    }
    return !cut_;
}

void EventStream::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (parked_) {
        parked_ = false;
        if (wake_) wake_();
    }
}

std::shared_ptr<EventStream> EventHub::open(std::string greeting, std::function<void()> wake,
                                            std::function<void()> cut) {
    auto stream = std::make_shared<EventStream>();
    stream->wake_ = std::move(wake);
    stream->cutConnection_ = std::move(cut);
    stream->bytes_ = greeting.size();
    stream->queue_.push_back({std::string(), std::move(greeting)});
    std::lock_guard lock(mutex_);
    if (closed_) stream->closed_ = true;
    else streams_.push_back(stream);
    return stream;
}

void EventHub::release(const std::shared_ptr<EventStream>& stream) {
    std::lock_guard lock(mutex_);
    streams_.remove(stream);
}

void EventHub::publish(std::string_view name, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto it = streams_.begin(); it != streams_.end();) {
        // A cut stream takes nothing more; its connection ends on its own.
        const bool kept = (*it)->push({std::string(name), text}, limits_.maxMessages, limits_.maxBytes);
        it = kept ? std::next(it) : streams_.erase(it);
    }
}

void EventHub::keepAlive() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto& s : streams_) {
        bool idle;
        {
            // push() takes this lock itself, so it is let go first; the hub's lock keeps other
            // messages out meanwhile.
            std::lock_guard streamLock(s->mutex_);
            idle = s->queue_.empty();
        }
        if (idle) s->push({std::string(), ": keep-alive\n\n"}, limits_.maxMessages, limits_.maxBytes);
    }
}

void EventHub::closeAll() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& s : streams_) s->close();
}

}  // namespace shell
