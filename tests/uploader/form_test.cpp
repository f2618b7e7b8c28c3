#include "uploader/form.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using uploader::FormBody;
using uploader::progressReader;

uploader::ReadFunction textReader(std::string text, std::size_t* largestRequest = nullptr) {
    auto offset = std::make_shared<std::size_t>(0);
    // The offset sits behind a shared_ptr, so copies of the returned function go on from the same
    // place. Once the text is used up n is 0, which stands for the end of the input.
    return [text = std::move(text), offset, largestRequest](std::span<char> out) -> core::Result<std::size_t> {
        if (largestRequest) *largestRequest = std::max(*largestRequest, out.size());
        const std::size_t n = std::min(out.size(), text.size() - *offset);
        std::copy_n(text.data() + *offset, n, out.data());
        *offset += n;
        return n;
    };
}

// Drains the body through buffers of `step` bytes.
std::string drain(FormBody& body, std::size_t step) {
    std::string out;
    std::vector<char> buffer(step);
    // The bound ends the loop even if fill() never returns 0; with one-byte buffers it still
    // allows ten million bytes.
    for (int guard = 0; guard < 10'000'000; ++guard) {
        auto got = body.fill(buffer);
        EXPECT_TRUE(got.has_value());
        if (!got || *got == 0) break;
        out.append(buffer.data(), *got);
    }
    return out;
}

TEST(Form, DocumentIsTheSameWhateverTheBufferSize) {
    const std::string boundary(60, 'a');
    // File bytes that look like framing must pass through untouched.
    const std::string content = std::string("\r\n--") + boundary + "--\r\n" + std::string(3000, '\0') + "end";
    const std::string expected =
        "--" + boundary + "\r\n"
        "Content-Disposition: form-data; name=\"version\"\r\n\r\n"
        "1.0 beta\r\n"
        "--" + boundary + "\r\n"
        "Content-Disposition: form-data; name=\"platform\"\r\n\r\n"
        "macos\r\n"
        "--" + boundary + "\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"Build.zip\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        content + "\r\n--" + boundary + "--\r\n";

    for (std::size_t step : {1u, 7u, 64u, 4096u, 1u << 22}) {
        progressReader file;
        file.reader = textReader(content);
        file.setTotal(static_cast<std::int64_t>(content.size()));
        FormBody body(boundary, "1.0 beta", "macos", "Build.zip", file);
        EXPECT_EQ(drain(body, step), expected) << "buffer of " << step << " bytes";
        EXPECT_EQ(file.read(), static_cast<std::int64_t>(content.size()));
    }
}

TEST(Form, FileIsCopiedAtMostOneCopyBufferAtATime) {
    std::size_t largest = 0;
    progressReader file;
    // There is data for three copy buffers and room for four, so only a limit inside FormBody can
    // keep a request down to one.
    file.reader = textReader(std::string(3 * uploader::kCopyBufferSize, 'x'), &largest);
    FormBody body("b", "v", "p", "f", file);
    drain(body, 4 * uploader::kCopyBufferSize);
    EXPECT_EQ(largest, uploader::kCopyBufferSize);
}

TEST(Form, ReadFailureEndsTheBodyWithThatError) {
    progressReader file;
    file.reader = [](std::span<char>) -> core::Result<std::size_t> { return core::fail("read f: Is a directory"); };
    FormBody body("b", "v", "p", "f", file);
    std::vector<char> buffer(1 << 16);
    // The framing before the file bytes comes out first, so the source's error shows only in the
    // second fill().
    auto head = body.fill(buffer);
    ASSERT_TRUE(head.has_value());
    auto failed = body.fill(buffer);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "read f: Is a directory");
}

TEST(Form, QuotedParameterEscaping) {
    struct Case {
        std::string in;
        std::string out;
    };
    // In the fourth row two characters, a backslash and a quote, become four, as each gets a
    // backslash of its own. Bytes above 0x7f pass unchanged.
    const std::vector<Case> cases = {
        {"Build.zip", "Build.zip"},
        {"a\"b.zip", "a\\\"b.zip"},
        {"a\\b.zip", "a\\\\b.zip"},
        {"\\\"", "\\\\\\\""},
        // A line break would end the header and start another one.
        {"x.zip\r\nContent-Type: text/html", "x.zip%0D%0AContent-Type: text/html"},
        {"caf\xc3\xa9 build.zip", "caf\xc3\xa9 build.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(uploader::escapeQuoted(c.in), c.out) << c.in;
}

TEST(Form, BoundaryIsSixtyLowerCaseHexDigitsAndFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto b = uploader::randomBoundary();
        ASSERT_TRUE(b.has_value());
        EXPECT_THAT(*b, ::testing::MatchesRegex("[0-9a-f]{60}"));
        seen.insert(*b);
    }
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
