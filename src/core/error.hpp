// Error values shared by every layer: an operation returns its value or an Error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace core {

// A message with an optional cause. A wrapping error's message is
// "context: cause", and the cause stays reachable for callers that inspect it.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    static Error wrap(const std::string& context, Error cause) {
        Error e(context + ": " + cause.message_);
        e.cause_ = std::make_shared<Error>(std::move(cause));
        return e;
    }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // The innermost error of a chain.
    const Error& root() const {
        const Error* e = this;
        while (e->cause_) e = e->cause_.get();
        return *e;
    }

    bool operator==(const Error& other) const { return message_ == other.message_; }

private:
    std::string message_;
    std::shared_ptr<Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> wrapped(const std::string& context, Error cause) {
    return std::unexpected<Error>(Error::wrap(context, std::move(cause)));
}

// The text every cancelled operation reports as its cause.
inline constexpr const char* kCanceledText = "context canceled";
inline Error canceled() { return Error(kCanceledText); }

}  // namespace core
