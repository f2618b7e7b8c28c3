// The script a window evaluates to deliver an event, run in a JavaScript engine
// (Node) with the page's own bridge module loaded: a subscriber must receive
// exactly the argument that was sent, whatever characters it and the event's
// name hold.
#include "shell/event_payload.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

bool haveNode() { return std::system("node --version >/dev/null 2>&1") == 0; }

std::string runNode(const std::string& program) {
    testing_support::TempDir dir;
    const auto file = dir / "deliver.mjs";
    std::ofstream(file) << program;
    const std::string command = "node " + file.string() + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// Loads the page's own bridge module, subscribes to `name`, evaluates `script`
// as the window would, and gives the argument lists the subscriber was called with.
json deliverToPage(const std::string& name, const std::string& script) {
    const std::string bridge = std::string(TARVINE_SOURCE_DIR) + "/frontend/src/lib/bridge.js";
    const std::string output = runNode("globalThis.window = {};\n"
                                       "const { on } = await import(" + json(bridge).dump() + ");\n"
                                       "const calls = [];\n"
                                       "on(" + json(name).dump() + ", (...args) => calls.push(args));\n" +
                                       script + "\nprocess.stdout.write(JSON.stringify(calls));\n");
    auto calls = json::parse(output, nullptr, false);
    EXPECT_FALSE(calls.is_discarded()) << output;
    return calls;
}

TEST(EventScript, DeliversNameAndArgumentUnchanged) {
    if (!haveNode()) GTEST_SKIP() << "node is not installed";
    struct Case {
        const char* what;
        std::string name;
        std::optional<json> arg;
    };
    const Case cases[] = {
        {"no argument", "game:started", std::nullopt},
        {"a text", "download:complete", json("1.4.2")},
        {"a record", "download:progress",
         json{{"bytesDownloaded", 1048576}, {"totalBytes", -1}, {"percent", 0.0}, {"speed", 12.5}}},
        {"quotes, backslashes and a closing script tag", "upload:error",
         json("server said \"no\" \\ </script><script>alert(1)</script>")},
        {"line and paragraph separators", "download:error", json("a\u2028b\u2029c\nd")},
        {"a name that tries to break out", "x\"); window.__tarvineDispatch(\"pwned", json(nullptr)},
        {"non-ASCII text", "upload:complete", json("Größe 版本 🚀")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto script = shell::eventScript(c.name, c.arg ? &*c.arg : nullptr);
        ASSERT_TRUE(script.has_value());
        const json expected = json::array({c.arg ? json::array({*c.arg}) : json::array()});
        EXPECT_EQ(deliverToPage(c.name, *script), expected);
    }
}

TEST(EventScript, InvalidUtf8IsReplacedNotFatal) {
    if (!haveNode()) GTEST_SKIP() << "node is not installed";
    const json arg = std::string("bad \xff byte");
    const auto script = shell::eventScript("upload:error", &arg);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(deliverToPage("upload:error", *script), json::parse(R"([["bad \ufffd byte"]])"));
}

TEST(EventScript, EventsWithoutJsonFormAreDropped) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        const json progress{{"bytesDownloaded", 1}, {"percent", bad}};
        EXPECT_FALSE(shell::eventScript("download:progress", &progress).has_value());
    }
}

TEST(EventScript, ADispatcherNotYetInstalledIsNoError) {
    if (!haveNode()) GTEST_SKIP() << "node is not installed";
    // Before the page's bridge module has run, an event must vanish quietly.
    const auto script = shell::eventScript("game:exited", nullptr);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(runNode("globalThis.window = {};\n" + *script + "\nprocess.stdout.write('ok');\n"), "ok");
}

}  // namespace
