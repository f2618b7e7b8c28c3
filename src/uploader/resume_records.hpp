// Unfinished resumable uploads remembered across runs, so that an upload cut
// off (or a command killed) continues where the server stopped receiving.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace uploader {

struct ResumeRecord {
    std::string uploadUrl;  // the server's address of the unfinished upload
    std::string sha256;     // the file's digest, so a resume need not read it twice
};

// One JSON file of records, keyed by what makes an upload the same one: the
// server, the file (path, size, modification time) and the version and
// platform texts. An empty path keeps nothing.
class ResumeRecords {
public:
    explicit ResumeRecords(std::string path = {}) : path_(std::move(path)) {}

    // A signed release resumes only an upload that carries a statement too,
    // and one for a channel or with notes only one created with the same.
    static std::string keyFor(const std::string& server, const std::string& filePath, long long size,
                              long long modifiedNanoseconds, const std::string& version, const std::string& platform,
                              bool signedRelease = false,
                              const std::vector<std::pair<std::string, std::string>>& releaseFields = {});
    // A pack is the same upload wherever its file lies: its name is its content.
    static std::string keyForPack(const std::string& server, const std::string& sha256, long long size);

    std::optional<ResumeRecord> find(const std::string& key) const;
    void remember(const std::string& key, const ResumeRecord& record) const;
    void forget(const std::string& key) const;

private:
    std::string path_;
};

}  // namespace uploader
