// The server's streaming form reader: the same parts whatever the pieces the
// body arrives in, bounded headers, and the malformed bodies it refuses.
#include "multipart_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using distserver::MultipartReader;

// One run of the reader, flattened for comparison. fed and finished are separate because a body
// cut short is accepted piece by piece and still never completes. fed starts as true so that the
// feeding loop can begin.
struct Parsed {
    std::vector<std::string> parts;  // "name|filename|content", filename "-" when absent
    bool fed = true;
    bool finished = false;
    std::string problem;
};

// Each part opens a new "name|filename|" entry and its data is appended to the last entry. This
// relies on onPart being called before any data of that part, since back() needs an entry to
// exist.
Parsed parse(const std::string& body, std::size_t piece, const std::string& boundary = "XyZ") {
    Parsed out;
    MultipartReader reader(boundary, {
                                         .onPart =
                                             [&](const MultipartReader::Part& p) {
                                                 out.parts.push_back(p.name + "|" + p.filename.value_or("-") + "|");
                                                 return true;
                                             },
                                         .onData =
                                             [&](std::string_view data) {
                                                 out.parts.back().append(data);
                                                 return true;
                                             },
                                     });
    // The loop stops at the first refused piece. substr shortens the last piece by itself: a body
    // of 10 bytes in pieces of 3 is read at 0, 3, 6 and 9, the last time with one byte.
    for (std::size_t at = 0; at < body.size() && out.fed; at += piece)
        out.fed = reader.feed(std::string_view(body).substr(at, piece));
    out.finished = reader.finished();
    out.problem = reader.problem();
    return out;
}

// The form mixes what a reader must accept: quoted and bare names, a header name in lower case,
// blanks after a boundary, and escaped quotes in a file name. The file's content holds near misses
// such as "\r\n--XyNot", which begin like the boundary "\r\n--XyZ" but are data.
const std::string kForm =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"version\"\r\n\r\n"
    "1.4.2\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=platform\r\n\r\n"
    "macos\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".zip\"\r\n"
    "Content-Type: application/zip\r\n\r\n"
    "PK\r\n--XyNot\r\n-the-end\r\n--Xy\r\r\n-"
    "\r\n--XyZ--\r\n";

TEST(MultipartReaderTest, ReadsTheSamePartsWhateverPiecesTheBodyArrivesIn) {
    // The near misses come back whole. The line break just before each boundary belongs to the
    // boundary, so "1.4.2" has none and the file's content ends in "-".
    const std::vector<std::string> expected = {
        "version|-|1.4.2",
        "platform|-|macos",
        "file|a \"b\".zip|PK\r\n--XyNot\r\n-the-end\r\n--Xy\r\r\n-",
    };
    // Pieces of one byte split every boundary and header at every possible place, while the last
    // size feeds the whole form in a single call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                              kForm.size()}) {
        SCOPED_TRACE(piece);
        const Parsed parsed = parse(kForm, piece);
        EXPECT_TRUE(parsed.fed) << parsed.problem;
        EXPECT_TRUE(parsed.finished);
        EXPECT_EQ(parsed.parts, expected);
    }
}

TEST(MultipartReaderTest, PreambleAndEpilogueAreIgnored) {
    // With pieces of 5 the first boundary, at offset 18, is split after its two dashes. The bytes
    // after the closing boundary must neither add to the part nor undo the finished state.
    const Parsed parsed = parse("ignored preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
                                "x\r\n--XyZ--\r\nepilogue bytes",
                                5);
    EXPECT_TRUE(parsed.fed) << parsed.problem;
    EXPECT_TRUE(parsed.finished);
    EXPECT_EQ(parsed.parts, std::vector<std::string>{"a|-|x"});
}

TEST(MultipartReaderTest, RefusesMalformedBodies) {
    struct Case {
        const char* what;
        std::string body;
        const char* problem;
    };
    // Each body breaks one rule and names the exact message expected. The first never reaches the
    // blank line that ends a header, and its 20,000 spaces must be refused instead of being
    // collected without limit.
    const std::vector<Case> cases = {
        {"header without end", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"" + std::string(20000, ' '),
         "a form part's header is too long"},
        {"no disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--", "a form part has no Content-Disposition"},
        {"not form-data", "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XyZ--",
         "a form part is not form-data"},
        {"header line without colon", "--XyZ\r\nbogus\r\n\r\nx\r\n--XyZ--", "a form part's header is malformed"},
        {"junk after boundary", "--XyZjunk\r\n\r\n", "the form's boundary line is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Parsed parsed = parse(c.body, 3);
        // A malformed body makes feed itself return false, unlike the body cut short below.
        EXPECT_FALSE(parsed.fed);
        EXPECT_FALSE(parsed.finished);
        EXPECT_EQ(parsed.problem, c.problem);
    }

    // The closing boundary with its line breaks takes 11 bytes, so cutting 12 also removes the
    // last byte of the file's content. What is left breaks no rule, and only finished() tells that
    // the end is missing.
    const Parsed cut = parse(kForm.substr(0, kForm.size() - 12), 4);
    EXPECT_TRUE(cut.fed);
    EXPECT_FALSE(cut.finished) << "a body cut short is not a whole form";
}

TEST(MultipartReaderTest, AHandlerCanStopTheReading) {
    int calls = 0;
    // The first part gives 1 < 2 and goes on; the second gives 2 < 2, which is false and stops the
    // reader. The form's third part is never reported, so the count stays at 2.
    MultipartReader reader("XyZ", {.onPart = [&](const MultipartReader::Part&) { return ++calls < 2; },
                                   .onData = [](std::string_view) { return true; }});
    EXPECT_FALSE(reader.feed(kForm));
    EXPECT_EQ(calls, 2);
    // An empty problem tells a stop asked for by the handler from a malformed body, since feed
    // returns false for both.
    EXPECT_EQ(reader.problem(), "");
    EXPECT_FALSE(reader.feed("more")) << "nothing is read after a stop";
}

TEST(MultipartReaderTest, FindsTheBoundaryInTheContentType) {
    struct Case {
        const char* contentType;
        std::optional<std::string> boundary;
    };
    // The type and the parameter name match in any letter case, and a quoted boundary may hold
    // blanks and semicolons. An empty boundary, one ending in a blank, or a type other than
    // multipart/form-data gives no value.
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json; boundary=abc", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"trailing \"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MultipartReader::boundaryOf(c.contentType), c.boundary) << c.contentType;
    // The two sides of the length limit: MIME allows a boundary of at most 70 characters, so 71 is
    // refused and 70 is returned whole.
    EXPECT_EQ(MultipartReader::boundaryOf("multipart/form-data; boundary=" + std::string(71, 'b')), std::nullopt);
    EXPECT_EQ(MultipartReader::boundaryOf("multipart/form-data; boundary=" + std::string(70, 'b')), std::string(70, 'b'));
}

}  // namespace
