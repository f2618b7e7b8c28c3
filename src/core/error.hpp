// Error values shared by every layer: an operation returns its value or an Error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace core {

// What a caller may decide on. The message is for people: no code compares it.
enum class ErrorKind {
    Other,          // nothing a caller chooses a path by
    Canceled,       // the operation's stop token was requested
    NotFound,       // the file (or directory) is not there
    RangesRefused,  // a server answered a range request with the whole file
    AnswerRead,     // a response sink stopped the transfer on purpose: it has what it needs
    NotOffered,     // the server has no such route (an older server): the caller takes another way
};

// A message with an optional cause. A wrapping error's message is
// "context: cause", and the cause stays reachable for callers that inspect it.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
        : message_(std::move(message)), kind_(kind) {}

    // The wrapper reports the innermost meaningful kind: the cause's, unless
    // that is `other`, and then `kind`. Context added on the way up never
    // hides why an operation failed.
    static Error wrap(const std::string& context, Error cause, ErrorKind kind = ErrorKind::Other) {
        Error e(context + ": " + cause.message_, cause.kind_ != ErrorKind::Other ? cause.kind_ : kind);
        e.cause_ = std::make_shared<Error>(std::move(cause));
        return e;
    }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }

    // The innermost error of a chain.
    const Error& root() const {
        const Error* e = this;
        while (e->cause_) e = e->cause_.get();
        return *e;
    }

    bool operator==(const Error& other) const { return message_ == other.message_; }

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::Other;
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
inline Error canceled() { return Error(kCanceledText, ErrorKind::Canceled); }

// A cancellation no step has put in context yet: the caller that catches it
// names the phase it cut short.
inline bool canceledWithoutContext(const Error& error) { return error.is(ErrorKind::Canceled) && !error.cause(); }

}  // namespace core
