/*
 * Checks, from a table of start paths and working directories, which argument list would start the
 * launcher again; no process is run.
 */
#include <gtest/gtest.h>

#include "selfupdate/restart.hpp"

TEST(RestartCommand, OpensTheOutermostBundleOrStartsTheExecutable) {
    using Command = std::vector<std::string>;
    // `startDir` matters for relative paths only: when it is an error, "./launcher" yields an
    // empty command while an absolute path still works. A folder counts as a bundle when its name
    // ends in ".app", so "tarvine.application" does not. The first such folder wins, hence
    // Outer.app over Inner.app.
    struct Case {
        std::string startedAs;
        core::Result<std::string> startDir;
        Command command;
    } cases[] = {
        {"/Applications/Tarvine Launcher.app/Contents/MacOS/Tarvine Launcher", "/Users/ann",
         {"open", "-n", "/Applications/Tarvine Launcher.app"}},
        {"/Apps/Outer.app/Contents/Inner.app/Contents/MacOS/launcher", "/", {"open", "-n", "/Apps/Outer.app"}},
        {"/opt/tarvine/launcher", "/home/ann", {"/opt/tarvine/launcher"}},
        {"/opt/tarvine.application/launcher", "/", {"/opt/tarvine.application/launcher"}},
        {"/opt/.app/launcher", "/", {"open", "-n", "/opt/.app"}},
        {"./launcher", "/home/ann", {"/home/ann/launcher"}},
        {"launcher", "/home/ann", {"/home/ann/launcher"}},
        {"bin/launcher", "/home/ann", {"/home/ann/bin/launcher"}},
        {"Tarvine.app/Contents/MacOS/launcher", "/Users/ann", {"open", "-n", "/Users/ann/Tarvine.app"}},
        {"./", "/home/ann", {"/home/ann/./"}},
        {"", "/home/ann", {}},
        {"./launcher", core::fail("getwd: No such file or directory"), {}},
        {"/opt/tarvine/launcher", core::fail("getwd: No such file or directory"), {"/opt/tarvine/launcher"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startedAs);
        EXPECT_EQ(selfupdate::restartCommand(c.startedAs, c.startDir), c.command);
    }
}
