// Conversions between the page's JSON and C++ arguments and results, and the
// error texts for everything the page can get wrong.
#include "bridge/binding_table.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/event_payload.hpp"

namespace {

using nlohmann::json;
using bridge::BindingTable;

struct Record {
    std::string Name;
    std::int64_t Size = 0;
};
void to_json(json& j, const Record& r) { j = json{{"name", r.Name}, {"size", r.Size}}; }

class Service {
public:
    std::string Join(const std::string& a, bool flag, std::int64_t n, double x) const {
        return a + "|" + (flag ? "T" : "F") + "|" + std::to_string(n) + "|" + json(x).dump();
    }
    void Store(const std::string& v) { stored = v; }
    Record Describe() const { return {"pack", 42}; }
    core::Result<Record> Found(bool ok) const {
        if (!ok) return core::wrapped("find", core::Error("missing"));
        return Record{"found", 1};
    }
    core::Status Check(bool ok) const { return ok ? core::Status{} : core::fail("check failed"); }
    core::Result<std::string> Text() const { return std::string("t"); }
    int Throws() const { throw std::runtime_error("boom"); }
    std::vector<std::string> List() const { return {"a", "b"}; }

    std::string stored;
};

class BindingTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        table.bind("Join", service, &Service::Join);
        table.bind("Store", service, &Service::Store);
        table.bind("Describe", service, &Service::Describe);
        table.bind("Found", service, &Service::Found);
        table.bind("Check", service, &Service::Check);
        table.bind("Text", service, &Service::Text);
        table.bind("Throws", service, &Service::Throws);
        table.bind("List", service, &Service::List);
        table.bindFunction("Small", [](int v) { return v * 2; });
    }
    Service service;
    BindingTable table;
};

TEST_F(BindingTableTest, ResultsTakeTheirJsonForm) {
    struct Case {
        const char* name;
        const char* args;
        json expected;
    };
    const std::vector<Case> cases = {
        {"Join", R"(["x", true, -7, 2.5])", "x|T|-7|2.5"},
        {"Join", R"(["", false, 9007199254740993, 3])", "|F|9007199254740993|3.0"},
        {"Join", R"(["y", true, 4.0, 1e2])", "y|T|4|100.0"},
        {"Store", R"(["kept"])", nullptr},
        {"Describe", "[]", json{{"name", "pack"}, {"size", 42}}},
        {"Found", "[true]", json{{"name", "found"}, {"size", 1}}},
        {"Check", "[true]", nullptr},
        {"Text", "[]", "t"},
        {"List", " [ ] ", json::array({"a", "b"})},
        {"Small", "[21]", 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        const auto outcome = table.invoke(c.name, c.args);
        ASSERT_TRUE(outcome.ok) << outcome.error;
        EXPECT_EQ(outcome.result, c.expected);
    }
    EXPECT_EQ(service.stored, "kept");
}

TEST_F(BindingTableTest, FaultsBecomeErrorTexts) {
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"Nope", "[]", "unknown operation \"Nope\""},
        {"Store", "[\"unterminated", "Store: the arguments are not valid JSON"},
        {"Store", "", "Store: the arguments are not valid JSON"},
        {"Store", R"({"0": "x"})", "Store: the arguments must be a JSON array"},
        {"Store", R"("x")", "Store: the arguments must be a JSON array"},
        {"Store", "[]", "Store expects 1 argument, got 0"},
        {"Store", R"(["a", "b"])", "Store expects 1 argument, got 2"},
        {"Describe", "[null]", "Describe expects 0 arguments, got 1"},
        {"Store", "[null]", "Store: argument 1 must be a string, got null"},
        {"Join", R"(["x", 1, 2, 3])", "Join: argument 2 must be a boolean, got number"},
        {"Join", R"(["x", true, "2", 3])", "Join: argument 3 must be an integer, got string"},
        {"Join", R"(["x", true, 2.5, 3])", "Join: argument 3 must be an integer, got number"},
        {"Join", R"(["x", true, 9223372036854775808, 3])", "Join: argument 3 must be an integer, got number"},
        {"Join", R"(["x", true, 1, "3"])", "Join: argument 4 must be a number, got string"},
        {"Small", "[4294967296]", "Small: argument 1 must be an integer, got number"},
        {"Found", "[false]", "find: missing"},
        {"Check", "[false]", "check failed"},
        {"Throws", "[]", "Throws failed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        const auto outcome = table.invoke(c.name, c.args);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, c.error);
    }
    EXPECT_EQ(service.stored, "") << "a rejected call must not run";
}

TEST(CallOutcome, WireForm) {
    EXPECT_EQ(bridge::CallOutcome::success(nullptr).toJson(), R"({"result":null})");
    EXPECT_EQ(bridge::CallOutcome::success(json{{"a", 1}}).toJson(), R"({"result":{"a":1}})");
    EXPECT_EQ(bridge::CallOutcome::failure("bad \"x\"\n").toJson(), R"({"error":"bad \"x\"\n"})");
    // Text that is not UTF-8 must still give valid JSON rather than throw.
    EXPECT_EQ(bridge::CallOutcome::success(std::string("a\xFF")).toJson(), "{\"result\":\"a\xEF\xBF\xBD\"}");
}

TEST(EventPayload, ArgumentsOrDropped) {
    EXPECT_EQ(shell::eventArguments(nullptr), "[]");
    const json text = "v1";
    EXPECT_EQ(shell::eventArguments(&text), R"(["v1"])");
    const json record{{"percent", 12.5}, {"bytes", 3}};
    EXPECT_EQ(shell::eventArguments(&record), R"([{"bytes":3,"percent":12.5}])");
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const json nested{{"speed", bad}};
        EXPECT_EQ(shell::eventArguments(&nested), std::nullopt);
    }
}

}  // namespace
