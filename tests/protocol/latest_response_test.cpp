// Reading the latest-build answer: types are strict, names and trailing bytes lenient.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "protocol/latest_response.hpp"

namespace {

using protocol::LatestInfo;
using protocol::parseLatestResponse;

struct Accepted {
    const char* name;
    std::string body;
    std::string status;
    std::string version;
    std::int64_t size;
    std::string sha256;
};

class LatestResponseAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(LatestResponseAccepted, Decodes) {
    const auto& c = GetParam();
    auto r = parseLatestResponse(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Data.Version, c.version);
    EXPECT_EQ(r->Data.Size, c.size);
    EXPECT_EQ(r->Data.SHA256, c.sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatestResponseAccepted,
    ::testing::Values(
        Accepted{"full", R"({"status":"success","data":{"version":"1.4.2","platform":"macos","size":1234,
                 "sha256":"ab12","uploaded_at":"2024-01-01"}})", "success", "1.4.2", 1234, "ab12"},
        Accepted{"other_letter_case", R"({"STATUS":"ok","Data":{"Version":"2","SIZE":7,"Sha256":"ff"}})", "ok", "2",
                 7, "ff"},
        Accepted{"exact_key_wins_over_folded_before", R"({"data":{"version":"exact","VERSION":"folded"}})", "",
                 "exact", 0, ""},
        Accepted{"exact_key_wins_over_folded_after", R"({"data":{"VERSION":"folded","version":"exact"}})", "",
                 "exact", 0, ""},
        Accepted{"last_of_repeated_keys", R"({"data":{"version":"1","version":"2"}})", "", "2", 0, ""},
        Accepted{"long_s_folds_onto_s", "{\"data\":{\"\xC5\xBFha256\":\"aa\"}}", "", "", 0, "aa"},
        Accepted{"nulls_leave_zero_values", R"({"status":null,"data":{"version":null,"size":null,"sha256":null}})",
                 "", "", 0, ""},
        Accepted{"null_does_not_undo_an_earlier_value", R"({"data":{"version":"3","version":null}})", "", "3", 0, ""},
        Accepted{"missing_data", R"({"status":"error"})", "error", "", 0, ""},
        Accepted{"null_data", R"({"status":"x","data":null})", "x", "", 0, ""},
        Accepted{"top_level_null", "null", "", "", 0, ""},
        Accepted{"unknown_keys_of_any_type_ignored",
                 R"({"extra":[1,{"version":"inner"}],"data":{"details":{"version":"nested","size":"x"},
                 "version":"5","tags":[true,null,1.5]},"n":1e99})",
                 "", "5", 0, ""},
        Accepted{"largest_size", R"({"data":{"size":9223372036854775807}})", "", "", INT64_MAX, ""},
        Accepted{"negative_size", R"({"data":{"size":-5}})", "", "", -5, ""},
        Accepted{"only_first_value_read", R"({"data":{"version":"1"}} {"data":{"version":"2"}} garbage)", "", "1", 0,
                 ""},
        Accepted{"whitespace_before_value", " \n\t{\"data\":{\"version\":\"1\"}}", "", "1", 0, ""},
        // Decoded while parsing, so a deep value that no field takes costs no stack.
        Accepted{"deeply_nested_unknown_value",
                 R"({"data":{"version":"9"},"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}", "",
                 "9", 0, ""},
        Accepted{"escapes_in_strings", R"({"data":{"version":"a\"b\u00e9"}})", "", "a\"b\xC3\xA9", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct Rejected {
    const char* name;
    std::string body;
    std::string messagePart;  // some text the failure must carry
};

class LatestResponseRejected : public ::testing::TestWithParam<Rejected> {};

TEST_P(LatestResponseRejected, FailsWholeAnswer) {
    const auto& c = GetParam();
    auto r = parseLatestResponse(c.body);
    ASSERT_FALSE(r.has_value()) << "decoded version " << r->Data.Version;
    EXPECT_NE(r.error().message().find(c.messagePart), std::string::npos) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatestResponseRejected,
    ::testing::Values(Rejected{"size_as_string", R"({"data":{"size":"1234"}})", "\"size\""},
                      Rejected{"size_with_fraction", R"({"data":{"size":12.5}})", "12.5"},
                      Rejected{"size_with_exponent", R"({"data":{"size":1e3}})", "1e3"},
                      Rejected{"size_written_as_float", R"({"data":{"size":1.0}})", "1.0"},
                      Rejected{"size_beyond_64_bits", R"({"data":{"size":9223372036854775808}})",
                               "9223372036854775808"},
                      Rejected{"size_as_boolean", R"({"data":{"size":true}})", "\"size\""},
                      Rejected{"status_as_number", R"({"status":1,"data":{"version":"1"}})", "\"status\""},
                      Rejected{"version_as_number", R"({"data":{"version":1}})", "\"version\""},
                      Rejected{"version_as_object", R"({"data":{"version":{}}})", "\"version\""},
                      Rejected{"statement_as_number", R"({"data":{"statement":5}})", "\"statement\""},
                      Rejected{"signature_as_object", R"({"data":{"signature":{}}})", "\"signature\""},
                      Rejected{"channel_as_number", R"({"data":{"channel":1}})", "\"channel\""},
                      Rejected{"notes_as_object", R"({"data":{"notes":{"text":"x"}}})", "\"notes\""},
                      Rejected{"folded_key_of_wrong_type", R"({"data":{"version":"1","VERSION":2}})", "\"version\""},
                      Rejected{"data_as_string", R"({"data":"none"})", "\"data\""},
                      Rejected{"data_as_array", R"({"data":[]})", "\"data\""},
                      Rejected{"top_level_array", R"([{"data":{}}])", "array"},
                      Rejected{"top_level_string", R"("hello")", "string"},
                      Rejected{"empty_body", "", "unexpected end of input"},
                      Rejected{"truncated_object", R"({"data":{"version":"1")", "unexpected end of input"},
                      Rejected{"not_json", "<html>", "syntax error"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both digests (the format-1 index and the chunk manifest) are read alike.
TEST(LatestResponse, IndexAndManifestDigestsFollowTheRulesOfTheOtherFields) {
    struct Case {
        const char* name;
        std::string body;  // "KEY" stands for the field's name, "UPPER" for it in capitals
        std::optional<std::string> value;  // nothing: the answer is refused
    };
    const Case cases[] = {
        {"given", R"({"data":{"version":"2","KEY":"abc"}})", "abc"},
        {"absent, as from a server without them", R"({"data":{"version":"2"}})", ""},
        {"other letter case", R"({"data":{"UPPER":"def"}})", "def"},
        {"exact key wins", R"({"data":{"KEY":"exact","UPPER":"folded"}})", "exact"},
        {"null", R"({"data":{"KEY":null}})", ""},
        {"a number", R"({"data":{"KEY":12}})", std::nullopt},
        {"an object", R"({"data":{"KEY":{}}})", std::nullopt},
        {"outside data", R"({"KEY":"top","data":{}})", ""},
    };
    const std::pair<std::string, std::string LatestInfo::*> fields[] = {
        {"index_sha256", &LatestInfo::IndexSHA256},
        {"manifest_sha256", &LatestInfo::ManifestSHA256},
        {"manifest_patch_from", &LatestInfo::ManifestPatchFrom}};
    for (const auto& [key, member] : fields) {
        std::string upper = key;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (const Case& c : cases) {
            SCOPED_TRACE(key + ": " + c.name);
            std::string body = c.body;
            for (const auto& [from, to] : {std::pair{std::string("UPPER"), upper}, std::pair{std::string("KEY"), key}})
                for (std::size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
                    body.replace(at, from.size(), to);
            auto r = parseLatestResponse(body);
            if (!c.value) {
                ASSERT_FALSE(r.has_value());
                EXPECT_NE(r.error().message().find("\"" + key + "\""), std::string::npos) << r.error().message();
                continue;
            }
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->Data.*member, *c.value);
            // No digest is taken for another.
            for (const auto& [otherKey, other] : fields)
                if (other != member) EXPECT_EQ(r->Data.*other, "");
        }
    }
}

// The channel the answer speaks for and the build's notes, by the same rules.
TEST(LatestResponse, CarriesTheChannelAndTheNotes) {
    auto r = parseLatestResponse(
        R"({"data":{"version":"1","channel":"beta","Notes":"# What's new\n- <script>x</script>"},"notes":"outside"})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Data.Channel, "beta");
    EXPECT_EQ(r->Data.Notes, "# What's new\n- <script>x</script>");
    auto none = parseLatestResponse(R"({"data":{"version":"1","notes":null}})");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->Data.Notes, "");
    EXPECT_EQ(none->Data.Channel, "");
}

// The signed release statement travels in the same object as what it names.
TEST(LatestResponse, CarriesTheStatementAndItsSignature) {
    auto r = parseLatestResponse(
        R"({"data":{"version":"1","statement":"c3RhdGVtZW50","Signature":"c2ln"},"statement":"outside data"})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Data.Statement, "c3RhdGVtZW50");
    EXPECT_EQ(r->Data.Signature, "c2ln");

    auto unsignedBuild = parseLatestResponse(R"({"data":{"version":"1"}})");
    ASSERT_TRUE(unsignedBuild.has_value());
    EXPECT_EQ(unsignedBuild->Data.Statement, "");
    EXPECT_EQ(unsignedBuild->Data.Signature, "");
}

TEST(LatestResponse, LibraryIdentifierIsNotPartOfTheMessage) {
    auto r = parseLatestResponse("{");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
}

}  // namespace
