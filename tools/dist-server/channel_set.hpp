// The release channels a server offers, from its channels file: public ones
// anyone may follow, and private ones that need an access code. Codes are
// stored only as hashes, like admin keys.
//
//   beta                  a public channel
//   qa private HASH       HASH: the code's lower-case hexadecimal SHA-256 (hash-key)
//
// "live" always exists and is always public.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "admin_keys.hpp"
#include "core/error.hpp"

namespace distserver {

class ChannelSet {
public:
    // Only "live".
    ChannelSet();

    static core::Result<ChannelSet> parse(std::string_view text);
    static core::Result<ChannelSet> load(const std::filesystem::path& file);

    bool knows(std::string_view name) const { return channels_.contains(std::string(name)); }
    bool isPrivate(std::string_view name) const;
    // Whether `code` opens the private channel `name`: compared by hash, in
    // constant time. A public channel needs none, and takes any.
    bool opens(std::string_view name, std::string_view code) const;

    // The public channels, "live" first, then by name.
    std::vector<std::string> publicNames() const;
    // Every channel, "live" first, then by name.
    std::vector<std::string> names() const;

private:
    struct Channel {
        bool isPrivate = false;
        AdminKeys code;  // the one digest that opens a private channel
    };
    std::map<std::string, Channel, std::less<>> channels_;
};

}  // namespace distserver
