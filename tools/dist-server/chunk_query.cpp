#include "chunk_query.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace distserver {

namespace {

constexpr std::size_t kAnswerBuffer = 64 * 1024;

template <typename T>
void appendBigEndian(std::vector<std::uint8_t>& out, T value) {
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

ChunkQuery::Outcome ChunkQuery::feed(std::string_view bytes) {
    received_ += bytes.size();
    if (received_ > kMaxQueryBytes) return Outcome::TooMany;
    if (!partial_.empty()) {
        const std::size_t n = std::min(bytes.size(), chunks::kDigestSize - partial_.size());
        partial_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (partial_.size() < chunks::kDigestSize) return Outcome::Taken;
        chunks::Digest digest;
        std::memcpy(digest.data(), partial_.data(), digest.size());
        partial_.clear();
        if (!answer(digest)) return Outcome::Failed;
    }
    while (bytes.size() >= chunks::kDigestSize) {
        chunks::Digest digest;
        std::memcpy(digest.data(), bytes.data(), digest.size());
        bytes.remove_prefix(digest.size());
        if (!answer(digest)) return Outcome::Failed;
    }
    partial_.assign(bytes);
    return Outcome::Taken;
}

bool ChunkQuery::answer(const chunks::Digest& digest) {
    const auto location = catalogue_.find(digest);
    if (!location) {
        buffer_.push_back(0);
    } else {
        buffer_.push_back(1);
        buffer_.insert(buffer_.end(), location->pack.begin(), location->pack.end());
        appendBigEndian(buffer_, location->packLength);
        appendBigEndian(buffer_, location->offset);
        appendBigEndian(buffer_, location->storedSize);
        appendBigEndian(buffer_, location->size);
        buffer_.push_back(static_cast<std::uint8_t>(location->codec));
    }
    return buffer_.size() < kAnswerBuffer || flush();
}

bool ChunkQuery::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(answer_.get(), buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    written_ += buffer_.size();
    buffer_.clear();
    return true;
}

std::variant<ChunkQuery::Answer, ChunkQuery::Refusal> ChunkQuery::finish() {
    if (!partial_.empty()) return Refusal::NotWholeDigests;
    if (!flush()) return Refusal::Failed;
    return Answer{std::move(answer_), written_};
}

}  // namespace distserver
