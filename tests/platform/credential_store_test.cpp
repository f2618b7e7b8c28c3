// Runs against the real Secret Service of the session bus (the test command
// starts a private bus with an unlocked keyring daemon).
#include "platform/credential_store.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::CredentialEntry;

// An entry no other test (or process) uses.
CredentialEntry uniqueEntry(const std::string& what) {
    // The process id keeps parallel runs apart, while the same word gives the same entry again
    // within one process.
    return {"net.tarvine.Launcher.test", what + "-" + std::to_string(::getpid())};
}

// Separates a failed read from an empty entry: a failure is recorded here and then also returned
// as nullopt, so callers can compare the result directly.
std::optional<std::string> stored(platform::CredentialStore& store) {
    auto got = store.get();
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    return got ? *got : std::nullopt;
}

bool anyFileContains(const fs::path& root, const std::string& needle) {
    // Errors go into ec instead of being thrown, so an unreadable place does not abort the search.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || !it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        // Reads the whole file as raw bytes, so a secret inside a binary file is found too.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

TEST(CredentialStore, SecretServiceKeepsOneEntryAcrossStoreObjects) {
    const CredentialEntry entry = uniqueEntry("roundtrip");
    auto store = platform::makeCredentialStore(entry);
    // makeCredentialStore() can fall back to memory, so the test stops here unless it really talks
    // to the service.
    ASSERT_EQ(store->kind(), "secret-service") << "is the test running inside the private session bus?";
    EXPECT_TRUE(store->persistent());
    // Process ids are reused, so an entry left by an earlier run is removed before the empty state
    // is checked.
    ASSERT_TRUE(store->erase().has_value());

    EXPECT_EQ(stored(*store), std::nullopt);

    // Two-byte UTF-8 characters, a tab and a trailing space would reveal any trimming or recoding
    // on the way.
    const std::string first = "p\xc3\xa4ss w\xc3\xb6rd\twith spaces ";
    ASSERT_TRUE(store->set(first).has_value());
    EXPECT_EQ(stored(*store), first);

    // A new object (as in the next run of the launcher) finds what the service holds.
    auto again = platform::makeSystemStore(entry);
    EXPECT_EQ(stored(*again), first);

    // Setting replaces; there is still one entry.
    ASSERT_TRUE(again->set("second").has_value());
    // Read through the first object although the second one wrote, so a value cached from the
    // earlier set would fail.
    EXPECT_EQ(stored(*store), "second");

    ASSERT_TRUE(store->erase().has_value());
    EXPECT_EQ(stored(*again), std::nullopt);
    EXPECT_TRUE(store->erase().has_value()) << "erasing a missing entry is no error";
}

TEST(CredentialStore, EntriesWithDifferentNamesAreSeparate) {
    auto a = platform::makeSystemStore(uniqueEntry("a"));
    auto b = platform::makeSystemStore(uniqueEntry("b"));
    // Has the same account as a and differs only in the service name, which shows that both parts
    // make up the key.
    auto otherService = platform::makeSystemStore({"net.tarvine.Other.test", uniqueEntry("a").account});
    ASSERT_TRUE(a->set("alpha").has_value());
    ASSERT_TRUE(b->set("beta").has_value());

    EXPECT_EQ(stored(*a), "alpha");
    EXPECT_EQ(stored(*b), "beta");
    EXPECT_EQ(stored(*otherService), std::nullopt);

    // The service outlives the test, so the entries must be removed by hand.
    a->erase();
    b->erase();
}

// The checks run in a child process, where GoogleTest expectations would not reach the parent.
// They are folded into one flag instead: exit code 0 with "fallback ok" on stderr passes, 1 means
// a check failed and 2 that no temporary home could be made.
TEST(CredentialStore, UnreachableServiceFallsBackToThisProcessOnly) {
    // The threadsafe style runs the test binary anew for the statement, where the default style
    // would only fork and keep the parent's state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the session bus connection of this one would be reused.
    EXPECT_EXIT(
        {
            char pattern[] = "/tmp/tarvine-credentials-XXXXXX";
            if (!mkdtemp(pattern)) std::exit(2);
            setenv("HOME", pattern, 1);
            setenv("XDG_DATA_HOME", (std::string(pattern) + "/.local/share").c_str(), 1);
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvine-bus", 1);

            auto store = platform::makeCredentialStore(uniqueEntry("fallback"));
            const std::string secret = "fallback-secret-4b1d";
            bool ok = store->kind() == "memory" && !store->persistent();
            ok = ok && store->set(secret).has_value();
            auto got = store->get();
            ok = ok && got && *got == std::optional<std::string>(secret);
            // Nothing under HOME carries the secret in the clear.
            ok = ok && !anyFileContains(pattern, secret);
            ok = ok && store->erase().has_value() && store->get() && !store->get()->has_value();
            fs::remove_all(pattern);
            std::cerr << (ok ? "fallback ok" : "fallback broken") << std::endl;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "fallback ok");
}

TEST(CredentialStore, SystemStoreReportsAnUnreachableServiceWithoutTheSecret) {
    // A fresh process, as above, so the bus really is gone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // makeSystemStore() has no memory fallback, so set and get must both fail. The child prints
    // the error of set for the parent to match, and exits with 0 only if that message does not
    // contain the secret.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvine-bus", 1);
            auto store = platform::makeSystemStore(uniqueEntry("errors"));
            const std::string secret = "secret-in-error-9x";
            auto st = store->set(secret);
            auto got = store->get();
            const bool failed = !st && !got;
            const bool clean = failed && st.error().message().find(secret) == std::string::npos;
            std::cerr << (failed ? st.error().message() : std::string("did not fail")) << std::endl;
            std::exit(clean ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "secret service: store: ");
}

}  // namespace
