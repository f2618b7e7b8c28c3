// How the choosers' filters are read: split into patterns for choosers that
// take patterns, reduced to extensions for the one that takes extensions.
#include "shell/file_filters.hpp"

#include <gtest/gtest.h>

namespace {

using bridge::FileFilter;
using Strings = std::vector<std::string>;

TEST(FileFilters, PatternsSplitAtSemicolonsWithoutBlanks) {
    EXPECT_EQ(shell::filterPatterns({"ZIP Files", "*.zip"}), (Strings{"*.zip"}));
    // Cutting at the semicolons gives four pieces: " *.txt ", a tab with "*.text", an empty one
    // and a single blank. Trimming leaves two patterns, and the pieces that end up empty are
    // dropped.
    EXPECT_EQ(shell::filterPatterns({"Text", " *.txt ;\t*.text;; "}), (Strings{"*.txt", "*.text"}));
    EXPECT_EQ(shell::filterPatterns({"None", ""}), Strings{});
}

TEST(FileFilters, ExtensionsOrAnyFile) {
    struct Case {
        const char* what;
        std::vector<FileFilter> filters;
        Strings extensions;  // empty: any file
    };
    // An empty result means no restriction, so a single pattern that is not "*." plus a literal
    // extension empties the whole list. Keeping just "zip" from "*.zip" and "*" would hide files
    // the second filter allows. Otherwise extensions keep the order of their first appearance.
    const Case cases[] = {
        {"the build chooser", {{"ZIP Files", "*.zip"}}, {"zip"}},
        {"the version file chooser", {{"Text Files", "*.txt"}}, {"txt"}},
        {"several filters, duplicates once", {{"A", "*.zip;*.txt"}, {"B", "*.zip"}}, {"zip", "txt"}},
        {"a two-part extension", {{"Archives", "*.tar.gz"}}, {"tar.gz"}},
        {"no filters", {}, {}},
        {"a filter with no pattern", {{"Nothing", ""}}, {}},
        {"everything", {{"All", "*"}}, {}},
        {"everything with a dot", {{"All", "*.*"}}, {}},
        {"a whole name", {{"Version", "Version.txt"}}, {}},
        {"a character class", {{"Zips", "*.[zZ]ip"}}, {}},
        {"one inexpressible pattern among good ones", {{"ZIP Files", "*.zip"}, {"All", "*"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shell::allowedExtensions(c.filters), c.extensions);
    }
}

}  // namespace
