#include "chunks/manifest_patch.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "crypto/hex.hpp"

namespace chunks {

namespace {

constexpr std::string_view kFrom = "-from-";
// The window must reach from the end of the new manifest back over the whole
// old one; two manifests of the largest size need 2^27 bytes.
constexpr int kMinWindowLog = 10;
constexpr int kMaxWindowLog = 27;
static_assert((std::size_t{1} << kMaxWindowLog) >= 2 * kMaxManifestSize);
// Beyond what the regular match finder of the level keeps in view, long
// distance matching finds the old manifest's runs again.
constexpr std::size_t kLongMatchingFrom = std::size_t{1} << 22;

std::unexpected<core::Error> bad(std::string message) { return core::fail("manifest patch: " + std::move(message)); }

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

bool failed(std::size_t code) { return ZSTD_isError(code) != 0; }

}  // namespace

std::string manifestPatchName(std::string_view toHex, std::string_view fromHex) {
    return std::string(toHex) + std::string(kFrom) + std::string(fromHex) + std::string(kManifestPatchSuffix);
}

std::optional<ManifestPatchName> parseManifestPatchName(std::string_view name) {
    if (name.size() != 64 + kFrom.size() + 64 + kManifestPatchSuffix.size()) return std::nullopt;
    const std::string_view to = name.substr(0, 64), from = name.substr(64 + kFrom.size(), 64);
    if (name.substr(64, kFrom.size()) != kFrom || !name.ends_with(kManifestPatchSuffix) || !crypto::isSha256Hex(to) ||
        !crypto::isSha256Hex(from))
        return std::nullopt;
    return ManifestPatchName{std::string(to), std::string(from)};
}

core::Result<std::string> makeManifestPatch(std::string_view from, std::string_view to, int level) {
    if (from.size() > kMaxManifestSize || to.size() > kMaxManifestSize) return bad("a manifest is too large");
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return bad("out of memory");
    const std::size_t reach = std::max<std::size_t>(from.size() + to.size(), 1);
    const int windowLog = std::clamp(static_cast<int>(std::bit_width(reach - 1)), kMinWindowLog, kMaxWindowLog);
    auto set = [&](ZSTD_cParameter p, int value) { return !failed(ZSTD_CCtx_setParameter(cctx.get(), p, value)); };
    if (!set(ZSTD_c_compressionLevel, level) || !set(ZSTD_c_windowLog, windowLog) ||
        !set(ZSTD_c_contentSizeFlag, 1) ||
        (from.size() >= kLongMatchingFrom && !set(ZSTD_c_enableLongDistanceMatching, 1)))
        return bad("cannot set up the coder");
    if (failed(ZSTD_CCtx_refPrefix(cctx.get(), from.data(), from.size()))) return bad("cannot take the old manifest");
    std::string out(ZSTD_compressBound(to.size()), '\0');
    const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), to.data(), to.size());
    if (failed(n)) return bad(std::string("cannot compress: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

core::Result<std::string> applyManifestPatch(std::string_view from, std::string_view patch, std::size_t limit) {
    if (ZSTD_findFrameCompressedSize(patch.data(), patch.size()) != patch.size()) return bad("not one zstd frame");
    const unsigned long long declared = ZSTD_getFrameContentSize(patch.data(), patch.size());
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR)
        return bad("the frame does not declare its size");
    if (declared > limit) return bad("it makes more than " + std::to_string(limit) + " bytes");
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return bad("out of memory");
    if (failed(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog)) ||
        failed(ZSTD_DCtx_refPrefix(dctx.get(), from.data(), from.size())))
        return bad("cannot set up the decoder");
    // Decoded in one piece into the size it declares, checked above: no window
    // buffer beyond it, whatever the frame asks for.
    std::string out(static_cast<std::size_t>(declared), '\0');
    const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), patch.data(), patch.size());
    if (failed(n)) return bad(std::string("corrupt: ") + ZSTD_getErrorName(n));
    if (n != out.size()) return bad("the frame holds fewer bytes than it declares");
    return out;
}

}  // namespace chunks
