// The installed build's manifest, kept beside its record in the launcher's
// hidden folder as "<sha256>.manifest", so that the next update (after a
// restart too) can fetch a patch from it instead of the whole new manifest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "updater/beneath.hpp"

namespace updater {

// Writes the manifest whose SHA-256 is `sha256` (lower-case hex) through a
// temporary file and a rename, before the record that names it.
core::Status holdManifest(const InstallRoot& root, const std::string& sha256, std::string_view bytes);

// The bytes of the held manifest `sha256`, when they are there and have that
// digest; nothing otherwise.
std::optional<std::string> heldManifest(const InstallRoot& root, const std::string& sha256);

// Removes every held manifest but `keep` (empty: all of them), once a record
// names another build.
void dropManifestsBut(const InstallRoot& root, std::string_view keep);

}  // namespace updater
