#include "chunks/manifest_patch.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace {

std::string text(const chunks_test::Bytes& b) { return std::string(b.begin(), b.end()); }

// Two byte strings alike but for a few scattered changes and an insertion,
// as two manifests of successive builds are.
struct Pair {
    std::string from, to;
};
Pair nearlyAlike(std::size_t size) {
    Pair p{text(chunks_test::randomBytes(size, 1)), {}};
    p.to = p.from;
    for (std::size_t at = size / 10; at + 40 < size; at += size / 10) p.to.replace(at, 36, text(chunks_test::randomBytes(36, at)));
    p.to.insert(size / 3, text(chunks_test::randomBytes(500, 9)));
    return p;
}

TEST(ManifestPatch, GivesTheNewBytesBackFromTheOldAndIsSmall) {
    for (std::size_t size : {std::size_t{0}, std::size_t{700}, std::size_t{300'000}, std::size_t{6u << 20}}) {
        SCOPED_TRACE(size);
        const Pair p = nearlyAlike(size);
        auto patch = chunks::makeManifestPatch(p.from, p.to);
        ASSERT_TRUE(patch) << patch.error().message();
        if (size >= 300'000) {
            EXPECT_LT(patch->size(), 3000u);  // the changes, not the bytes
        }
        auto back = chunks::applyManifestPatch(p.from, *patch);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, p.to);
    }
}

TEST(ManifestPatch, RefusesWhatDoesNotMakeABoundedResult) {
    const Pair p = nearlyAlike(200'000);
    const std::string patch = *chunks::makeManifestPatch(p.from, p.to);
    std::string flipped = patch;
    flipped[flipped.size() / 2] ^= 0x40;
    struct Case {
        std::string what;
        std::string from, patch;
        std::size_t limit;
    };
    for (const Case& c : std::vector<Case>{
             {"more bytes than the limit", p.from, patch, p.to.size() - 1},
             {"a cut frame", p.from, patch.substr(0, patch.size() - 3), chunks::kMaxManifestSize},
             {"two frames", p.from, patch + patch, chunks::kMaxManifestSize},
             {"not zstd", p.from, "hello, this is not a frame", chunks::kMaxManifestSize},
             {"nothing", p.from, "", chunks::kMaxManifestSize},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(chunks::applyManifestPatch(c.from, c.patch, c.limit));
    }
    // Against other old bytes, or damaged, a patch may decode to something
    // else: what the caller's digest check is there for. It never makes
    // other than the size it declares.
    for (const std::string& damaged : {flipped, patch}) {
        auto other = chunks::applyManifestPatch(text(chunks_test::randomBytes(200'000, 5)), damaged);
        if (other) {
            EXPECT_EQ(other->size(), p.to.size());
            EXPECT_NE(*other, p.to);
        }
    }
}

TEST(ManifestPatch, NamesHoldBothDigestsAndNothingElse) {
    const std::string a(64, 'a'), b(64, 'b');
    const std::string name = chunks::manifestPatchName(a, b);
    EXPECT_EQ(name, a + "-from-" + b + ".manifest-patch");
    auto parsed = chunks::parseManifestPatchName(name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->to, a);
    EXPECT_EQ(parsed->from, b);
    for (const std::string& bad : {a + "-from-" + b + ".manifest", a + "-to-" + b + ".manifest-patch",
                                   a.substr(1) + "-from-" + b + "0.manifest-patch", "A" + a.substr(1) + "-from-" + b + ".manifest-patch",
                                   a + "-from-" + b + ".manifest-patch.tmp", "../" + name.substr(3), std::string()})
        EXPECT_FALSE(chunks::parseManifestPatchName(bad)) << bad;
}

}  // namespace
