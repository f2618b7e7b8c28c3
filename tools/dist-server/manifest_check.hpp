// What the server checks of a manifest a publisher sends before it publishes
// it: every pack it names is held with the length it says, and every chunk
// lies where it says with the bytes its name promises. A chunk in a pack some
// published build already uses is taken on the catalogue's word when it lies
// where the catalogue has it; every other chunk is read back and decoded.
#pragma once

#include <filesystem>
#include <stop_token>

#include "chunk_catalogue.hpp"
#include "chunks/manifest.hpp"
#include "core/error.hpp"

namespace distserver {

// The reason, naming the pack or chunk, when `manifest` (parsed and checked
// by chunks::parseManifest) cannot be published from the packs in `packDir`.
core::Status checkSentManifest(const chunks::BuildManifest& manifest, const ChunkCatalogue& catalogue,
                               const std::filesystem::path& packDir, std::stop_token stop = {});

}  // namespace distserver
