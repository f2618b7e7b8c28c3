#include "release_target.hpp"

#include "crypto/sha256.hpp"
#include "channel_set.hpp"
#include "core/utf8.hpp"
#include "crypto/base64.hpp"

namespace distserver {

std::string ReleaseTarget::notesSha256() const {
    if (notes.empty()) return {};
    return crypto::sha256Hex(notes);
}

std::optional<std::string> notesProblem(std::string_view notes) {
    if (notes.size() > kMaxNotesBytes)
        return "the notes are longer than " + std::to_string(kMaxNotesBytes) + " bytes";
    if (!core::isUtf8(notes)) return std::string("the notes are not UTF-8 text");
    return std::nullopt;
}

core::Result<ReleaseTarget> releaseTargetOf(const ChannelSet& channels, const std::optional<std::string>& channel,
                                            const std::optional<std::string>& notes) {
    ReleaseTarget target;
    if (channel) {
        // Never echoed as sent: it may hold anything.
        if (!core::isChannelName(*channel)) return core::fail("the channel name is malformed");
        if (!channels.knows(*channel)) return core::fail("unknown channel " + *channel);
        target.channel = *channel;
    }
    if (notes) {
        if (auto problem = notesProblem(*notes)) return core::fail(*problem);
        target.notes = *notes;
    }
    return target;
}

core::Result<ReleaseTarget> releaseTargetFromHeaders(const ChannelSet& channels, std::optional<std::string_view> xChannel,
                                                     std::optional<std::string_view> xReleaseNotes) {
    std::optional<std::string> notes;
    if (xReleaseNotes) {
        notes = crypto::decodeBase64(*xReleaseNotes);
        if (!notes) return core::fail("X-Release-Notes must be the base64 text of the notes");
    }
    std::optional<std::string> channel;
    if (xChannel) channel = std::string(*xChannel);
    return releaseTargetOf(channels, channel, notes);
}

}  // namespace distserver
