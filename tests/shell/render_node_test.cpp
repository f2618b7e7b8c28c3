// The window gives up GL compositing only where GL would be drawn by the CPU:
// a device directory without a render node, or none at all.
#include "shell/render_node.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(RenderNode, FoundOnlyAmongRenderNodes) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        bool expected;
    };
    const Case cases[] = {
        {"a GPU with display and render nodes", {"card0", "renderD128", "by-path"}, true},
        {"a second GPU's render node only", {"renderD129"}, true},
        {"a display-only device", {"card0", "by-path"}, false},
        {"an empty directory", {}, false},
    };
    const fs::path base = fs::path(::testing::TempDir()) / "tarvine-render-node";
    for (const auto& c : cases) {
        // Rows share one directory, so it is emptied first; a renderD128 left from the first row
        // would give the display-only row a render node.
        fs::remove_all(base);
        fs::create_directories(base);
        // Plain files take the place of device nodes, so the expected results rest on the entry
        // names. The temporary stream closes at the end of the statement, before the check runs.
        for (const auto& name : c.entries) std::ofstream(base / name).put('\0');
        EXPECT_EQ(shell::hasGpuRenderNode(base), c.expected) << c.what;
    }
    fs::remove_all(base);
}

TEST(RenderNode, MissingOrNonDirectoryMeansNone) {
    const fs::path base = fs::path(::testing::TempDir()) / "tarvine-render-node-missing";
    fs::remove_all(base);
    // The parent was just removed too, so the whole path is absent.
    EXPECT_FALSE(shell::hasGpuRenderNode(base / "dri"));
    fs::create_directories(base);
    // The same path now exists but is a regular file. Its parent had to be created first, since
    // ofstream makes no directories.
    std::ofstream(base / "dri").put('\0');
    EXPECT_FALSE(shell::hasGpuRenderNode(base / "dri"));
    fs::remove_all(base);
}

}  // namespace
