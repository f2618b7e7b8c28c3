// Which addresses count as the launcher's own page: the rule behind the
// window's navigation policy, its asset serving and its bridge handler.
#include "shell/page_origin.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// The expected path doubles as the verdict: a value means own page, nullopt means foreign. The
// views are enough because the table is built from string literals, which live as long as the
// program.
struct Case {
    std::string_view url;
    std::optional<std::string_view> path;  // nothing: a foreign address
};

TEST(PageOrigin, OnlyThePagesSchemeAndHostAreOwn) {
    const Case cases[] = {
        {"tarvine://app/index.html", "/index.html"},
        {"tarvine://app/assets/index-3f2a.js", "/assets/index-3f2a.js"},
        {"tarvine://app", "/"},
        {"tarvine://app/", "/"},
        {"tarvine://app?token=1", "/"},
        {"tarvine://app/index.html?x=1#top", "/index.html"},
        {"tarvine://app/index.html#/admin?tab=1", "/index.html"},
        {"TARVINE://app/index.html", "/index.html"},  // schemes are case-insensitive
        // Foreign: other schemes, hosts, look-alikes and authority tricks.
        {"", std::nullopt},
        {"tarvine:", std::nullopt},
        {"tarvine:/app/index.html", std::nullopt},
        {"tarvine://", std::nullopt},
        {"tarvine:///index.html", std::nullopt},
        {"tarvine://APP/index.html", std::nullopt},
        {"tarvine://apps/index.html", std::nullopt},
        {"tarvine://ap/index.html", std::nullopt},
        {"tarvine://app.evil.example/index.html", std::nullopt},
        {"tarvine://app@evil.example/index.html", std::nullopt},
        {"tarvine://evil.example@app/index.html", std::nullopt},
        {"tarvine://app:8080/index.html", std::nullopt},
        {"tarvinex://app/index.html", std::nullopt},
        {"xtarvine://app/index.html", std::nullopt},
        {"https://app/index.html", std::nullopt},
        {"file:///Users/me/Downloads/page.html", std::nullopt},
        {"about:blank", std::nullopt},
        {"data:text/html,<p>hi</p>", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"blob:tarvine://app/1234", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        EXPECT_EQ(shell::isOwnPageUrl(c.url), c.path.has_value());
        // This compares optionals, so a foreign address must give nullopt; an empty path would
        // fail.
        EXPECT_EQ(shell::ownPagePath(c.url), c.path);
    }
}

TEST(PageOrigin, TheStartPageIsOwn) {
    // The constant is checked against the same rule as the table: a start address with another
    // scheme, host or path would fail here.
    EXPECT_EQ(shell::ownPagePath(shell::kStartPageUrl), "/index.html");
}

}  // namespace
