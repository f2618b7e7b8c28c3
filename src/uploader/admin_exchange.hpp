// One request to an admin route whose body sits in memory (a chunk question,
// a manifest), sent again on the retry policy while the failure is a passing
// one: a dropped connection, a busy server. The key never follows a redirect.
#pragma once

#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "net/retry.hpp"

namespace uploader {

struct AdminPost {
    std::string url;
    std::string adminKey;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the key and the content type
    std::size_t maxAnswerBytes = 0;  // of a 200 answer; a refusal keeps kMaxExplanationBytes
    net::RetryWake* wake = nullptr;
    // Whether this server has answered before. Until it has, a server that
    // cannot be reached is a wrong address, not a passing failure, and is
    // reported at once, as the first request of any upload is.
    bool answeredBefore = true;
};

// The server's last answer (its status may be any but a passing one, which
// is retried until the retry window closes); an error only when no answer came.
core::Result<net::BufferedResponse> postToAdminRoute(std::stop_token stop, const AdminPost& post);

}  // namespace uploader
