// Command line of tarvine-publish.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace publish {

struct PublishOptions {
    std::string server;    // the distribution server's base address, as in the launcher's settings
    std::string platform;
    std::optional<std::string> version;  // nothing: read from the archive's Version.txt
    std::string file;
    bool json = false;
    std::optional<std::string> signKey;  // the release key's PEM file: sign a statement and send it along
    std::string channel = "live";            // the release channel the build goes live on
    std::optional<std::string> notesFile;    // the build's patch notes (UTF-8, at most 8192 bytes)
    // Continue an upload of the same file that an earlier run did not finish.
    bool resume = true;
    // Upload the whole archive as older servers take it, even from a server
    // that takes chunks.
    bool wholeZip = false;
};

core::Result<PublishOptions> parsePublishOptions(std::span<const std::string_view> args);

extern const char* const kPublishUsage;

}  // namespace publish
