// The build store's release channels: what each serves, and moving one to
// another held build. The manifest is replaced by a rename under the store's
// lock, so a move is whole or absent, also across a crash.
#include <algorithm>

#include "build_store.hpp"
#include "crypto/base64.hpp"
#include "release/statement.hpp"

namespace distserver {
namespace {

// Whether a build's own statement (base64) speaks for `channel`.
bool namesChannel(const std::string& statement, const std::string& channel) {
    if (statement.empty()) return false;
    const auto bytes = crypto::decodeBase64(statement);
    if (!bytes) return false;
    const auto parsed = release::parseStatement(*bytes);
    return parsed && parsed->channel == channel;
}

}  // namespace

std::optional<Build> BuildStore::latestOn(const std::string& channel, const std::string& platform) const {
    std::lock_guard lock(mutex_);
    return buildOn(channels_, builds_, channel, platform);
}

BuildStore::Snapshot BuildStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return {builds_, channels_};
}

core::Result<BuildStore::MoveOutcome> BuildStore::move(const Move& move) {
    std::lock_guard lock(mutex_);
    const auto held = std::find_if(builds_.begin(), builds_.end(), [&](const Build& b) {
        return b.platform == move.platform && b.version == move.version && b.sha256 == move.sha256;
    });
    if (held == builds_.end()) return MoveOutcome{MoveOutcome::Kind::NoSuchBuild, {}};
    if (move.from) {
        const auto on = buildOn(channels_, builds_, *move.from, move.platform);
        if (!on || on->version != held->version || on->sha256 != held->sha256)
            return MoveOutcome{MoveOutcome::Kind::NotOnSource, {}};
    }

    ChannelPointer pointer{held->version, held->sha256, move.statement, move.signature};
    if (pointer.statement.empty() && namesChannel(held->statement, move.channel)) {
        pointer.statement = held->statement;
        pointer.signature = held->signature;
    }
    ChannelPointers next = channels_;
    ChannelChange change{move.channel, move.platform, move.version, std::nullopt};
    auto& slot = next[move.channel];
    if (const auto it = slot.find(move.platform); it != slot.end()) change.previous = it->second.version;
    slot[move.platform] = std::move(pointer);

    if (auto written = writeManifest(builds_, next); !written) return std::unexpected(written.error());
    channels_ = std::move(next);
    writeLatestAnswers();
    if (onChannelChange) onChannelChange(change);
    return MoveOutcome{MoveOutcome::Kind::Moved, std::move(change)};
}

}  // namespace distserver
