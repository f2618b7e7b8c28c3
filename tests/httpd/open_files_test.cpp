/*
 * Checks how the process chooses its open-file limit. One test feeds hard limits and optional
 * per-process caps to the function that lists candidate soft limits; the other lowers the real
 * limit, has it raised, and restores it at the end.
 */
#include "httpd/open_files.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

TEST(OpenFileLimit, NeverAsksForAnUnlimitedSoftLimitAndStaysUnderWhatAProcessMayOpen) {
    struct Case {
        const char* name;
        rlim_t hard;
        std::optional<rlim_t> cap;
        // The smaller of hard limit and cap comes first, then 10240 if that is lower: 2^20 with
        // cap 61440 gives {61440, 10240}, while 8192 stands alone.
        std::vector<rlim_t> targets;
    } cases[] = {
        {"a finite hard limit on Linux", 524288, std::nullopt, {524288, 10240}},
        {"a hard limit below the conservative one", 4096, std::nullopt, {4096}},
        {"unlimited on macOS, capped per process", RLIM_INFINITY, 245760, {245760, 10240}},
        {"unlimited and the cap unknown", RLIM_INFINITY, std::nullopt, {10240}},
        {"a hard limit above the per-process cap", 1u << 20, 61440, {61440, 10240}},
        {"a hard limit below the per-process cap", 8192, 61440, {8192}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(httpd::openFileTargets(c.hard, c.cap), c.targets);
    }
}

TEST(OpenFileLimit, RaisesALowSoftLimitAndAnswersTheLimitInForce) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const std::size_t answered = httpd::raiseOpenFileLimit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_GT(after.rlim_cur, rlim_t{64});
    EXPECT_NE(after.rlim_cur, RLIM_INFINITY);
    EXPECT_EQ(answered, static_cast<std::size_t>(after.rlim_cur));
    ::setrlimit(RLIMIT_NOFILE, &before);
}
