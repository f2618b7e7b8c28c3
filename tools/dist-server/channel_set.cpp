#include "channel_set.hpp"

#include <fstream>
#include <sstream>

#include "core/channel_name.hpp"

namespace distserver {
namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t");
        out.push_back(line.substr(0, end));
        line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    return out;
}

}  // namespace

ChannelSet::ChannelSet() { channels_.emplace(std::string(core::kDefaultChannel), Channel{}); }

core::Result<ChannelSet> ChannelSet::parse(std::string_view text) {
    ChannelSet set;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;
        const std::string where = "line " + std::to_string(lineNumber) + ": ";

        const auto parts = words(line);
        const std::string name(parts[0]);
        if (!core::isChannelName(name))
            return core::fail(where + "a channel name is a lower-case letter, then up to 31 lower-case letters, "
                                      "digits or '-'");
        Channel channel;
        if (parts.size() == 1) {
            // public
        } else if (parts.size() == 3 && parts[1] == "private") {
            if (name == core::kDefaultChannel)
                return core::fail(where + "the channel live is always public; it cannot need an access code");
            // The hash itself is never quoted: it may be a code pasted in by mistake.
            auto code = AdminKeys::parse(parts[2]);
            if (!code)
                return core::fail(where + "expected the access code's hash as 64 lower-case hexadecimal digits "
                                          "(the output of hash-key)");
            channel.isPrivate = true;
            channel.code = std::move(*code);
        } else {
            return core::fail(where + "expected NAME or NAME private HASH");
        }
        if (name != core::kDefaultChannel && set.channels_.contains(name))
            return core::fail(where + "channel " + name + " is defined twice");
        set.channels_[name] = std::move(channel);
    }
    return set;
}

core::Result<ChannelSet> ChannelSet::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return core::fail("cannot read channels file " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    auto set = parse(text.str());
    if (!set) return core::wrapped("channels file " + file.string(), set.error());
    return set;
}

bool ChannelSet::isPrivate(std::string_view name) const {
    const auto it = channels_.find(name);
    return it != channels_.end() && it->second.isPrivate;
}

bool ChannelSet::opens(std::string_view name, std::string_view code) const {
    const auto it = channels_.find(name);
    if (it == channels_.end()) return false;
    if (!it->second.isPrivate) return true;
    return it->second.code.accepts(code);
}

std::vector<std::string> ChannelSet::names() const {
    std::vector<std::string> out{std::string(core::kDefaultChannel)};
    for (const auto& [name, channel] : channels_)
        if (name != core::kDefaultChannel) out.push_back(name);
    return out;
}

std::vector<std::string> ChannelSet::publicNames() const {
    std::vector<std::string> out;
    for (const std::string& name : names())
        if (!isPrivate(name)) out.push_back(name);
    return out;
}

}  // namespace distserver
