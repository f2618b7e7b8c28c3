#include "uploader/chunk_query.hpp"

#include <algorithm>

#include "uploader/admin_exchange.hpp"

namespace uploader {
namespace {

template <class T>
T readBigEndian(std::string_view& in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | static_cast<std::uint8_t>(in[i]));
    in.remove_prefix(sizeof(T));
    return value;
}

chunks::Digest readDigest(std::string_view& in) {
    chunks::Digest d{};
    std::copy_n(in.begin(), d.size(), d.begin());
    in.remove_prefix(d.size());
    return d;
}

}  // namespace

std::string encodeChunkQuery(std::span<const chunks::Digest> digests) {
    std::string out;
    out.reserve(digests.size() * chunks::kDigestSize);
    for (const chunks::Digest& d : digests) out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return out;
}

core::Result<std::vector<std::optional<HeldChunk>>> parseChunkAnswer(std::string_view in, std::size_t asked) {
    std::vector<std::optional<HeldChunk>> out;
    out.reserve(asked);
    for (std::size_t i = 0; i < asked; ++i) {
        const auto record = [&] { return "the chunk answer's record " + std::to_string(i); };
        if (in.empty()) return core::fail("the chunk answer ends after " + std::to_string(i) + " of " + std::to_string(asked) + " records");
        const auto mark = static_cast<std::uint8_t>(in.front());
        in.remove_prefix(1);
        if (mark == 0) {
            out.emplace_back();
            continue;
        }
        if (mark != 1) return core::fail(record() + " starts with " + std::to_string(mark) + ", neither 0 nor 1");
        if (in.size() < kHeldRecordSize - 1) return core::fail("the chunk answer ends inside " + record());
        HeldChunk held;
        held.where.pack = readDigest(in);
        held.where.packLength = readBigEndian<std::uint64_t>(in);
        held.where.offset = readBigEndian<std::uint64_t>(in);
        held.where.storedSize = readBigEndian<std::uint32_t>(in);
        held.size = readBigEndian<std::uint32_t>(in);
        const auto codec = static_cast<std::uint8_t>(in.front());
        in.remove_prefix(1);
        if (codec != static_cast<std::uint8_t>(chunks::Codec::Raw) && codec != static_cast<std::uint8_t>(chunks::Codec::Zstd))
            return core::fail(record() + " names codec " + std::to_string(codec) + ", which is unknown");
        held.where.codec = static_cast<chunks::Codec>(codec);
        out.push_back(held);
    }
    if (!in.empty()) return core::fail("the chunk answer holds more than " + std::to_string(asked) + " records");
    return out;
}

core::Result<std::vector<std::optional<HeldChunk>>> queryChunks(std::stop_token stop, const std::string& distUrl,
                                                                const std::string& adminKey,
                                                                std::span<const chunks::Digest> digests) {
    std::vector<std::optional<HeldChunk>> out;
    out.reserve(digests.size());
    for (std::size_t from = 0; from < digests.size(); from += kQueryBatch) {
        const auto batch = digests.subspan(from, std::min(kQueryBatch, digests.size() - from));
        AdminPost post;
        post.url = distUrl + "/api/v1/chunks/query";
        post.adminKey = adminKey;
        post.body = encodeChunkQuery(batch);
        post.maxAnswerBytes = batch.size() * kHeldRecordSize;
        post.answeredBefore = from > 0;
        auto answer = postToAdminRoute(stop, post);
        if (!answer) return core::wrapped("chunk query failed", answer.error());
        // An older server has no such route (404, 405), and one that knows
        // no admin route taking a body refuses any body (413), as does a
        // proxy in front of it that lets only small bodies through; no batch
        // is large enough for the server's own limit.
        const long status = answer->head.status;
        if (status == 404 || status == 405 || status == 413)
            return core::fail(core::Error("the server takes no chunks (the chunk query answered " + std::to_string(status) + ")",
                                          core::ErrorKind::NotOffered));
        if (answer->head.status != 200)
            return core::fail("chunk query failed with status " + std::to_string(answer->head.status) + ": " + answer->body);
        auto records = parseChunkAnswer(answer->body, batch.size());
        if (!records) return std::unexpected(records.error());
        out.insert(out.end(), records->begin(), records->end());
    }
    return out;
}

}  // namespace uploader
