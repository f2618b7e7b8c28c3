#include "uploader/resume_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace uploader {
namespace {

std::mutex fileMutex;  // one writer at a time within the process

nlohmann::json readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed text yields a discarded value, which is not an object, so a
    // damaged file counts as empty.
    auto document = nlohmann::json::parse(text.str(), nullptr, false);
    return document.is_object() ? document : nlohmann::json::object();
}

// Failures are ignored: without the file an upload only starts over.
void writeAll(const std::string& path, const nlohmann::json& document) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string temporary = path + ".tmp";
    // 0600: the addresses of unfinished uploads are for this user only.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // The rename replaces the old file in one step, so a failed or short write leaves the previous
    // records intact.
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

std::string ResumeRecords::keyFor(const std::string& server, const std::string& filePath, long long size,
                                  long long modifiedNanoseconds, const std::string& version,
                                  const std::string& platform, bool signedRelease,
                                  const std::vector<std::pair<std::string, std::string>>& releaseFields) {
    auto key = nlohmann::json::array({server, filePath, size, modifiedNanoseconds, version, platform});
    if (signedRelease) key.push_back("signed");
    for (const auto& [name, value] : releaseFields) key.push_back(name + "=" + value);
    return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ResumeRecords::keyForPack(const std::string& server, const std::string& sha256, long long size) {
    return nlohmann::json::array({server, "pack", sha256, size}).dump();
}

std::optional<ResumeRecord> ResumeRecords::find(const std::string& key) const {
    if (path_.empty()) return std::nullopt;
    std::lock_guard lock(fileMutex);
    const auto document = readAll(path_);
    const auto it = document.find(key);
    if (it == document.end() || !it->is_object()) return std::nullopt;
    const auto url = it->find("url");
    const auto sha = it->find("sha256");
    if (url == it->end() || !url->is_string() || sha == it->end() || !sha->is_string()) return std::nullopt;
    return ResumeRecord{url->get<std::string>(), sha->get<std::string>()};
}

void ResumeRecords::remember(const std::string& key, const ResumeRecord& record) const {
    if (path_.empty()) return;
    std::lock_guard lock(fileMutex);
    auto document = readAll(path_);
    document[key] = {{"url", record.uploadUrl}, {"sha256", record.sha256}};
    writeAll(path_, document);
}

void ResumeRecords::forget(const std::string& key) const {
    if (path_.empty()) return;
    std::lock_guard lock(fileMutex);
    auto document = readAll(path_);
    // An unknown key erases nothing and leaves the file untouched.
    if (document.erase(key) > 0) writeAll(path_, document);
}

}  // namespace uploader
