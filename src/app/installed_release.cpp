#include "app/installed_release.hpp"

#include <nlohmann/json.hpp>

#include "core/channel_name.hpp"
#include "updater/beneath.hpp"
#include "updater/install_layout.hpp"
#include "updater/install_record.hpp"

namespace app {
namespace {

constexpr const char* kSequencesFile = "sequences.json";
constexpr const char* kNotesFile = "notes.json";
// Notes are at most 8 KiB; the rest is the JSON around them and its escapes.
constexpr std::size_t kFileLimit = 64 * 1024;

core::Result<std::string> readHidden(const std::string& installDir, const char* name) {
    auto root = updater::InstallRoot::open(installDir, false);
    if (!root) return core::fail(root.error());
    auto folder = root->openDirectory(updater::kLauncherDir, false);
    if (!folder) return core::fail(folder.error());
    return updater::readFileAt(folder->get(), name, kFileLimit);
}

core::Status writeHidden(const std::string& installDir, const char* name, const std::string& text) {
    auto root = updater::InstallRoot::open(installDir, true);
    if (!root) return core::fail(root.error());
    auto folder = root->openDirectory(updater::kLauncherDir, true);
    if (!folder) return core::fail(folder.error());
    return updater::replaceFileAt(folder->get(), name, text,
                                  root->display(std::string(updater::kLauncherDir) + "/" + name));
}

}  // namespace

release::SequenceMemory acceptedSequences(const std::string& installDir) {
    if (auto text = readHidden(installDir, kSequencesFile)) {
        if (auto memory = release::SequenceMemory::parse(*text)) return *memory;
    }
    release::SequenceMemory memory;
    if (auto root = updater::InstallRoot::open(installDir, false)) {
        if (const auto record = updater::readInstallRecord(*root); record && record->releaseSequence > 0)
            memory.accept(core::kDefaultChannel, record->releaseSequence);
    }
    return memory;
}

core::Status saveSequences(const std::string& installDir, const release::SequenceMemory& memory) {
    return writeHidden(installDir, kSequencesFile, memory.serialise());
}

std::string installedNotes(const std::string& installDir, const std::string& version) {
    auto text = readHidden(installDir, kNotesFile);
    if (!text) return {};
    const auto document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object()) return {};
    const auto v = document.find("version");
    const auto notes = document.find("notes");
    if (v == document.end() || !v->is_string() || *v != version) return {};
    if (notes == document.end() || !notes->is_string()) return {};
    return notes->get<std::string>();
}

core::Status keepNotes(const std::string& installDir, const std::string& version, const std::string& notes) {
    return writeHidden(installDir, kNotesFile, nlohmann::json{{"version", version}, {"notes", notes}}.dump(2) + "\n");
}

}  // namespace app
