#include "uploader/admin_exchange.hpp"

#include <algorithm>
#include <cstring>

#include "net/time_limits.hpp"
#include "uploader/uploader.hpp"

namespace uploader {
namespace {

// Keeps the head and the body up to a bound that depends on the status: an
// acceptance may be as large as the caller expects, a refusal is an
// explanation and no more.
class BoundedAnswer final : public net::ResponseSink {
public:
    explicit BoundedAnswer(std::size_t acceptedLimit) : acceptedLimit_(acceptedLimit) {}
    core::Status onResponse(const net::Response& response) override {
        head = response;
        limit_ = response.status == 200 ? acceptedLimit_ : kMaxExplanationBytes;
        return {};
    }
    core::Status onBody(std::span<const char> bytes) override {
        if (bytes.size() > limit_ - body.size()) {
            if (head && head->status != 200) {
                body.append(bytes.data(), limit_ - body.size());
                return core::fail(net::answerRead());
            }
            return core::fail("the server's answer is larger than " + std::to_string(limit_) + " bytes");
        }
        body.append(bytes.data(), bytes.size());
        return {};
    }
    std::optional<net::Response> head;
    std::string body;

private:
    std::size_t acceptedLimit_;
    std::size_t limit_ = 0;
};

}  // namespace

core::Result<net::BufferedResponse> postToAdminRoute(std::stop_token stop, const AdminPost& post) {
    std::optional<net::BufferedResponse> last;
    bool answeredBefore = post.answeredBefore;
    auto attempt = [&]() -> net::AttemptOutcome {
        net::Request request;
        request.method = "POST";
        request.url = post.url;
        request.headers = {{"X-Admin-Key", post.adminKey}, {"Content-Type", "application/octet-stream"}};
        request.headers.insert(request.headers.end(), post.headers.begin(), post.headers.end());
        request.followRedirects = false;
        std::size_t sent = 0;
        request.bodySize = static_cast<std::int64_t>(post.body.size());
        request.body = [&](std::span<char> out) -> core::Result<std::size_t> {
            const std::size_t n = std::min(out.size(), post.body.size() - sent);
            std::memcpy(out.data(), post.body.data() + sent, n);
            sent += n;
            return n;
        };
        BoundedAnswer answer(post.maxAnswerBytes);
        net::FailureKind why{};
        auto head = net::perform(request, answer, stop, &why);
        const bool explained = !head && head.error().is(core::ErrorKind::AnswerRead);
        if (answer.head) answeredBefore = true;
        if (answer.head && (head || explained)) {
            last = net::BufferedResponse{*answer.head, std::move(answer.body)};
            const auto decision = net::decideAttempt({&*answer.head});
            if (decision.step == net::AttemptStep::Retry)
                return net::AttemptOutcome::decided(core::Error("the server answered " + std::to_string(answer.head->status)),
                                                    decision);
            return net::AttemptOutcome::success();
        }
        last.reset();
        if (!answeredBefore) return net::AttemptOutcome::permanent(head.error());
        return net::AttemptOutcome::decided(head.error(), net::decideAttempt({nullptr, false, why}));
    };
    net::RetryWake ownWake;
    auto outcome = net::retryTransfer(stop, post.wake ? *post.wake : ownWake, attempt, [](std::int64_t) {});
    // A passing refusal that outlasted the retry window is still the server's answer.
    if (last) return std::move(*last);
    if (!outcome) return std::unexpected(outcome.error());
    return core::fail("no answer from the server");
}

}  // namespace uploader
