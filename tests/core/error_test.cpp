// An error's kind is what callers decide on; it must survive the context
// every layer adds on the way up, while the text stays the one people read.
#include <cerrno>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/system_error.hpp"

namespace {

using core::Error;
using core::ErrorKind;

TEST(ErrorKind, SurvivesWrapping) {
    struct Case {
        const char* name;
        Error error;
        ErrorKind kind;
        const char* message;
    };
    const Error canceledTwice =
        Error::wrap("download interrupted", Error::wrap("download request failed", core::canceled()));
    const Case cases[] = {
        {"a plain error", Error("disk full"), ErrorKind::Other, "disk full"},
        {"canceled", core::canceled(), ErrorKind::Canceled, "context canceled"},
        {"canceled, wrapped twice", canceledTwice, ErrorKind::Canceled,
         "download interrupted: download request failed: context canceled"},
        {"a wrapper's own kind over a cause without one",
         Error::wrap("refused", Error("status 200"), ErrorKind::RangesRefused), ErrorKind::RangesRefused,
         "refused: status 200"},
        {"the innermost kind wins over the wrapper's",
         Error::wrap("refused", core::canceled(), ErrorKind::RangesRefused), ErrorKind::Canceled,
         "refused: context canceled"},
        {"a missing file", Error::wrap("failed to verify download", core::systemError("open", "/x", ENOENT)),
         ErrorKind::NotFound, "failed to verify download: open /x: No such file or directory"},
        {"another system error", core::systemError("open", "/x", EACCES), ErrorKind::Other,
         "open /x: Permission denied"},
        {"through fail()", core::fail(Error::wrap("upload failed", core::canceled())).error(), ErrorKind::Canceled,
         "upload failed: context canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_TRUE(c.error.is(c.kind));
        EXPECT_EQ(c.error.message(), c.message);
    }
}

TEST(ErrorKind, ACancellationWithoutContextIsTheBareOne) {
    EXPECT_TRUE(core::canceledWithoutContext(core::canceled()));
    EXPECT_FALSE(core::canceledWithoutContext(Error::wrap("download request failed", core::canceled())));
    // The text alone does not make a cancellation.
    EXPECT_FALSE(core::canceledWithoutContext(Error(core::kCanceledText)));
    EXPECT_FALSE(core::canceledWithoutContext(Error("disk full")));
}

}  // namespace
