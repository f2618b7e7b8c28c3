#include "release/sequence_memory.hpp"

#include <nlohmann/json.hpp>

#include "core/channel_name.hpp"

namespace release {

std::int64_t SequenceMemory::floorFor(std::string_view channel) const {
    const auto it = highest_.find(channel);
    return it == highest_.end() ? 0 : it->second;
}

void SequenceMemory::accept(std::string_view channel, std::int64_t sequence) {
    auto it = highest_.find(channel);
    if (it == highest_.end())
        highest_.emplace(std::string(channel), sequence);
    else if (sequence > it->second)
        it->second = sequence;
}

std::string SequenceMemory::serialise() const {
    nlohmann::json channels = nlohmann::json::object();
    for (const auto& [name, sequence] : highest_) channels[name] = sequence;
    return nlohmann::json{{"channels", channels}}.dump(2) + "\n";
}

core::Result<SequenceMemory> SequenceMemory::parse(std::string_view text) {
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return core::fail("the release sequences are not a JSON object");
    const auto channels = document.find("channels");
    if (channels == document.end() || !channels->is_object())
        return core::fail("the release sequences have no \"channels\" object");
    SequenceMemory memory;
    for (const auto& [name, value] : channels->items()) {
        if (!core::isChannelName(name) || !value.is_number_integer()) continue;
        memory.accept(name, value.get<std::int64_t>());
    }
    return memory;
}

}  // namespace release
