/*
 * Checks the exchange of two bundle directories and the search for the bundle around an
 * executable, on small directory trees in a temporary directory. The swap tests label one tree
 * "old" and one "new", call swapDirectories() and read the labels back to see which tree ended up
 * where. Substituted system calls steer the swap onto its rename path or make a chosen step fail.
 * Directory listings then show whether a temporary name was left behind.
 */
#include "platform/bundle_swap.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/app_bundle.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// A directory standing for an application bundle, told apart by one file.
void makeBundle(const fs::path& path, const std::string& label) {
    // The directories must exist first, as std::ofstream creates only the file.
    fs::create_directories(path / "Contents" / "MacOS");
    std::ofstream(path / "Contents" / "MacOS" / "tarvine-launcher") << label;
}

// A missing file gives an empty string, so a bundle that vanished shows up as a wrong label and
// not as an exception.
std::string labelOf(const fs::path& path) {
    std::ifstream in(path / "Contents" / "MacOS" / "tarvine-launcher");
    std::string text;
    std::getline(in, text);
    return text;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(SwapDirectories, PutsTheNewBundleInPlaceAndTheOldWhereTheNewWas) {
    // The system's exchange, a volume without one, and the exchange refused.
    struct Case {
        const char* what;
        // Holds the exchange call first and the rename call second; one left empty means the
        // system's own.
        platform::SwapOps ops;
    } cases[] = {
        {"the system's exchange, or renames where the volume has none", {}},
        {"renames aside", {[](const char*, const char*) { errno = ENOTSUP; return -1; }, {}}},
        {"renames aside after EINVAL", {[](const char*, const char*) { errno = EINVAL; return -1; }, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir dir;
        const fs::path target = dir / "Tarvine Launcher.app";
        // Lies under the same temporary directory as the target, so plain renames between the two
        // can work.
        const fs::path replacement = dir / ".update" / "Tarvine Launcher.app";
        makeBundle(target, "old");
        makeBundle(replacement, "new");

        auto swapped = platform::swapDirectories(target.string(), replacement.string(), c.ops);
        ASSERT_TRUE(swapped) << swapped.error().message();
        EXPECT_EQ(labelOf(target), "new");
        EXPECT_EQ(labelOf(replacement), "old");
        // The full listings matter here: a bundle moved aside under a temporary name and forgotten
        // would appear as an extra entry.
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{".update", "Tarvine Launcher.app"}));
        EXPECT_EQ(namesIn(dir / ".update"), std::vector<std::string>{"Tarvine Launcher.app"});
    }
}

TEST(SwapDirectories, AFailedSwapLeavesTheOldBundleInPlace) {
    // Makes the exchange look unavailable, which sends the swap on to its renames. EACCES in the
    // first row is different: it is final, and the error names the swap and not a rename.
    const auto unsupported = [](const char*, const char*) {
        errno = ENOTSUP;
        return -1;
    };
    int renames = 0;
    struct Case {
        const char* what;
        platform::SwapOps ops;
        std::string error;
    } cases[] = {
        {"the exchange fails for good", {[](const char*, const char*) { errno = EACCES; return -1; }, {}}, "swap "},
        {"the old bundle cannot be moved aside",
         {unsupported, [](const char*, const char*) { errno = EACCES; return -1; }},
         "rename "},
        // The second rename fails: the first is undone.
        {"the new bundle cannot be moved in",
         {unsupported,
          [&renames](const char* from, const char* to) {
              // Call 1 moves the old bundle aside and succeeds, call 2 should move the new one in
              // and fails with EIO, and call 3 is let through so that the old bundle can go back.
              if (++renames == 2) {
                  errno = EIO;
                  return -1;
              }
              return ::rename(from, to);
          }},
         "rename "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda in the table counts through a reference, so the count must start at 0 for the
        // case that relies on it.
        renames = 0;
        testing_support::TempDir dir;
        const fs::path target = dir / "Tarvine Launcher.app";
        const fs::path replacement = dir / ".update" / "Tarvine Launcher.app";
        makeBundle(target, "old");
        makeBundle(replacement, "new");

        auto swapped = platform::swapDirectories(target.string(), replacement.string(), c.ops);
        ASSERT_FALSE(swapped);
        // rfind() with position 0 matches only at the start, so this asks whether the message
        // begins with the expected word.
        EXPECT_EQ(swapped.error().message().rfind(c.error, 0), 0u) << swapped.error().message();
        EXPECT_EQ(labelOf(target), "old");
        EXPECT_EQ(labelOf(replacement), "new");
        EXPECT_EQ(namesIn(dir / ".update"), std::vector<std::string>{"Tarvine Launcher.app"});
    }
}

TEST(AppBundle, FoundAroundAnExecutableInContentsMacOSWithItsSealAndTranslocation) {
    testing_support::TempDir dir;
    const fs::path plain = dir / "Plain.app";
    const fs::path sealed = dir / "Sealed.app";
    // The AppTranslocation directory in the path is what marks this bundle as translocated; its
    // contents are the same as those of the plain one.
    const fs::path moved = dir / "AppTranslocation" / "D1F0" / "d" / "Tarvine Launcher.app";
    for (const auto& bundle : {plain, sealed, moved}) makeBundle(bundle, "x");
    fs::create_directories(sealed / "Contents" / "_CodeSignature");
    // The CodeResources file is the only difference from Plain.app, so it decides signedWhole. The
    // content is a mere stub.
    std::ofstream(sealed / "Contents" / "_CodeSignature" / "CodeResources") << "<plist/>";
    fs::create_directories(dir / "tools");
    std::ofstream(dir / "tools" / "tarvine-launcher") << "x";

    auto exe = [](const fs::path& bundle) { return (bundle / "Contents" / "MacOS" / "tarvine-launcher").string(); };
    auto found = platform::bundleAround(exe(plain));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, plain.string());
    EXPECT_FALSE(found->signedWhole);
    EXPECT_FALSE(found->translocated);

    found = platform::bundleAround(exe(sealed));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->signedWhole);

    found = platform::bundleAround(exe(moved));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->translocated);

    // An executable outside Contents/MacOS belongs to no bundle, and neither does one under a
    // directory called just ".app".
    EXPECT_FALSE(platform::bundleAround((dir / "tools" / "tarvine-launcher").string()));
    EXPECT_FALSE(platform::bundleAround((dir / ".app" / "Contents" / "MacOS" / "x").string()));
}
