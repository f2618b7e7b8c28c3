#include "chunks/chunker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include "chunks/chunk_limits.hpp"
#include "core/system_error.hpp"

namespace chunks {

namespace {

constexpr std::uint64_t kGearSeed = 0x5461727669'6e6543;  // "TarvineC"
// The hash forgets a byte after this many more: h shifts left once per byte.
constexpr std::uint32_t kWindow = 64;

constexpr std::array<std::uint64_t, 256> makeGear() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = kGearSeed;
    for (auto& value : table) {
        state += 0x9e3779b97f4a7c15;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        value = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> kGear = makeGear();

// The top `bits` bits: every one of them depends on the whole 64-byte window,
// unlike the low bits, of which bit k sees only the last k + 1 bytes.
constexpr std::uint64_t topBits(int bits) {
    return bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
}

}  // namespace

const std::array<std::uint64_t, 256>& gearTable() { return kGear; }

core::Status checkParams(const ChunkerParams& p) {
    if (p.minSize == 0) return core::fail("the minimum chunk size is 0");
    if (!std::has_single_bit(p.averageSize)) return core::fail("the average chunk size is not a power of two");
    if (p.normalisation < 0 || p.normalisation > 8) return core::fail("the normalisation is not 0 to 8 bits");
    if (std::countr_zero(p.averageSize) <= p.normalisation) return core::fail("the average chunk size is too small");
    if (p.minSize >= p.averageSize || p.averageSize >= p.maxSize)
        return core::fail("the chunk sizes are not minimum < average < maximum");
    if (p.maxSize > kMaxChunkSize)
        return core::fail("the maximum chunk size is over " + std::to_string(kMaxChunkSize) + " bytes");
    return {};
}

Chunker::Chunker(ChunkerParams params)
    : params_(params),
      hashFrom_(params.minSize > kWindow ? params.minSize - kWindow : 0),
      maskSmall_(topBits(std::countr_zero(params.averageSize) + params.normalisation)),
      maskLarge_(topBits(std::countr_zero(params.averageSize) - params.normalisation)) {}

std::pair<std::size_t, bool> Chunker::scan(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* b = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::uint64_t h = hash_;
    std::uint32_t len = length_;
    // Each phase takes bytes while the chunk, with the next byte, stays below
    // its limit; `len` counts the bytes taken.
    if (len < hashFrom_) {
        const std::size_t step = std::min<std::size_t>(n, hashFrom_ - len);
        i += step;
        len += static_cast<std::uint32_t>(step);
    }
    for (; i < n && len + 1 < params_.minSize; ++i, ++len) h = (h << 1) + kGear[b[i]];
    for (; i < n && len + 1 < params_.averageSize; ++i) {
        h = (h << 1) + kGear[b[i]];
        ++len;
        if ((h & maskSmall_) == 0) return {i + 1, true};
    }
    for (; i < n; ++i) {
        h = (h << 1) + kGear[b[i]];
        ++len;
        if ((h & maskLarge_) == 0 || len == params_.maxSize) return {i + 1, true};
    }
    hash_ = h;
    length_ = len;
    return {n, false};
}

core::Status Chunker::emit(std::span<const std::uint8_t> bytes, const ChunkSink& sink) {
    ChunkRef ref{.offset = chunkStart_, .length = static_cast<std::uint32_t>(bytes.size()), .sha256 = crypto::sha256(bytes)};
    chunkStart_ += bytes.size();
    hash_ = 0;
    length_ = 0;
    return sink(ref, bytes);
}

core::Status Chunker::feed(std::span<const std::uint8_t> bytes, const ChunkSink& sink) {
    while (!bytes.empty()) {
        const auto [taken, cut] = scan(bytes);
        if (!cut) {
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
            return {};
        }
        core::Status sent;
        if (pending_.empty()) {
            sent = emit(bytes.first(taken), sink);
        } else {
            pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
            sent = emit(pending_, sink);
            pending_.clear();
        }
        if (!sent) return sent;
        bytes = bytes.subspan(taken);
    }
    return {};
}

core::Status Chunker::finish(const ChunkSink& sink) {
    core::Status sent;
    if (!pending_.empty()) sent = emit(pending_, sink);
    pending_.clear();
    chunkStart_ = 0;
    hash_ = 0;
    length_ = 0;
    return sent;
}

std::vector<ChunkRef> chunkBytes(std::span<const std::uint8_t> bytes, ChunkerParams params) {
    std::vector<ChunkRef> out;
    const ChunkSink keep = [&](const ChunkRef& ref, std::span<const std::uint8_t>) -> core::Status {
        out.push_back(ref);
        return {};
    };
    Chunker chunker(params);
    (void)chunker.feed(bytes, keep);
    (void)chunker.finish(keep);
    return out;
}

core::Status chunkFile(const std::string& path, const ChunkSink& sink, std::stop_token stop, ChunkerParams params,
                       std::size_t bufferSize) {
    if (auto ok = checkParams(params); !ok) return ok;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(core::systemError("open", path, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
#ifdef POSIX_FADV_SEQUENTIAL  // macOS has no read-ahead advice
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    Chunker chunker(params);
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(bufferSize, 1));
    for (;;) {
        if (stop.stop_requested()) return core::fail(core::canceled());
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(core::systemError("read", path, errno));
        if (n == 0) break;
        if (auto ok = chunker.feed(std::span(buffer.data(), static_cast<std::size_t>(n)), sink); !ok) return ok;
    }
    return chunker.finish(sink);
}

}  // namespace chunks
