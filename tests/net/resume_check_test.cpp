// What a resumed download must see before it appends: the validator kept
// beside the partial file and the answer's Content-Range.
#include <gtest/gtest.h>

#include "net/resume_check.hpp"
#include "support/temp_dir.hpp"

namespace {

// The headers go into the map exactly as given, so the cases spell the names in lower case, the
// form in which they are looked up.
net::Response answer(std::map<std::string, std::string> headers) {
    net::Response r;
    r.status = 206;
    r.headers = std::move(headers);
    return r;
}

TEST(ResumeCheck, ValidatorIsAStrongTagElseTheModificationDate) {
    EXPECT_EQ(net::validatorOf(answer({{"etag", "\"abc\""}, {"last-modified", "Mon, 01 Jan 2024 00:00:00 GMT"}})),
              "\"abc\"");
    // The W/ prefix marks a weak tag, which does not promise identical bytes. It is passed over
    // for the date, and without a date there is no validator at all.
    EXPECT_EQ(net::validatorOf(answer({{"etag", "W/\"abc\""}, {"last-modified", "Mon, 01 Jan 2024 00:00:00 GMT"}})),
              "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(net::validatorOf(answer({{"etag", "W/\"abc\""}})), std::nullopt);
    EXPECT_EQ(net::validatorOf(answer({})), std::nullopt);
}

TEST(ResumeCheck, ValidatorFileRoundTrip) {
    testing_support::TempDir dir;
    const std::string path = (dir / "a.partial.validator").string();
    // A file that does not exist reads as no validator, not as an error.
    EXPECT_EQ(net::readValidator(path), std::nullopt);
    ASSERT_TRUE(net::writeValidator(path, "\"d1\"").has_value());
    EXPECT_EQ(net::readValidator(path), "\"d1\"");
    ASSERT_TRUE(net::writeValidator(path, "\"d2\"").has_value());
    EXPECT_EQ(net::readValidator(path), "\"d2\"");
    // A value with a line break is refused, and the next check shows that the refusal leaves the
    // saved value as it was.
    EXPECT_FALSE(net::writeValidator(path, "two\nlines").has_value());
    EXPECT_EQ(net::readValidator(path), "\"d2\"");
}

TEST(ResumeCheck, RangeAnswersThatCannotBeAppended) {
    struct Case {
        std::map<std::string, std::string> headers;
        // What was saved beside the partial file; nullopt means that nothing was saved.
        std::optional<std::string> validator;
        bool appendable;
    };
    const Case cases[] = {
        {{{"content-range", "bytes 1000-1999/2000"}}, "\"d1\"", true},
        {{{"content-range", "bytes 1000-1999/2000"}, {"etag", "\"d1\""}}, "\"d1\"", true},
        // A server without Content-Range is taken at its word.
        {{}, std::nullopt, true},
        {{{"content-range", "bytes 0-1999/2000"}}, "\"d1\"", false},
        {{{"content-range", "bytes 999-1999/2000"}}, std::nullopt, false},
        {{{"content-range", "bytes */2000"}}, std::nullopt, false},
        {{{"content-range", "items 1000-1999/2000"}}, std::nullopt, false},
        // The server ignored If-Range but says which file it sends.
        {{{"content-range", "bytes 1000-1999/2000"}, {"etag", "\"d2\""}}, "\"d1\"", false},
        {{{"content-range", "bytes 1000-1999/2000"}, {"last-modified", "Tue"}}, "Mon", false},
        // A tag saved, a date answered: nothing to compare.
        {{{"content-range", "bytes 1000-1999/2000"}, {"last-modified", "Tue"}}, "\"d1\"", true},
    };
    for (const auto& c : cases) {
        // 1000 is the size of the partial file, so the answer must start at exactly that byte. A
        // start at 999 would write one byte twice, and a start at 0 would append the whole file
        // again.
        const auto mismatch = net::resumeMismatch(answer(c.headers), 1000, c.validator);
        // resumeMismatch() returns the reason for refusing, so an empty result means the answer
        // may be appended.
        EXPECT_EQ(!mismatch.has_value(), c.appendable)
            << (c.headers.count("content-range") ? c.headers.at("content-range") : "-") << " "
            << mismatch.value_or("appendable");
    }
}

}  // namespace
