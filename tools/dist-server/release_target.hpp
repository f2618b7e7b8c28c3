// Where a build is published: its channel, and the patch notes that go with
// it. Every publishing route (the form, the resumable uploads, a chunked
// publish) reads them from its own fields and checks them here, before any
// byte of the build is stored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel_name.hpp"
#include "core/error.hpp"

namespace distserver {

class ChannelSet;

inline constexpr std::size_t kMaxNotesBytes = 8192;

struct ReleaseTarget {
    std::string channel{core::kDefaultChannel};
    std::string notes;  // UTF-8 text; empty when the build has none

    // The notes' SHA-256 in lower-case hex as a statement names it; empty without notes.
    std::string notesSha256() const;
};

// The target named by a channel field and a notes field, each absent when
// the request did not send it. Fails with the text that refuses the request
// (400): "unknown channel C", notes too long or not UTF-8.
core::Result<ReleaseTarget> releaseTargetOf(const ChannelSet& channels, const std::optional<std::string>& channel,
                                            const std::optional<std::string>& notes);

// The same from the headers of a chunked publish: X-Channel, and
// X-Release-Notes holding the base64 of the notes' UTF-8 text.
core::Result<ReleaseTarget> releaseTargetFromHeaders(const ChannelSet& channels, std::optional<std::string_view> xChannel,
                                                     std::optional<std::string_view> xReleaseNotes);

// Why `notes` cannot go with a build, or nothing when it can.
std::optional<std::string> notesProblem(std::string_view notes);

}  // namespace distserver
