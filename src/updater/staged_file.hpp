// One entry on its way into the staging directory: decoded as its raw bytes
// arrive, hashed while it is written, and given its final staged name only
// once every check has passed, so whatever carries that name is complete.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "archive/entry_decoder.hpp"
#include "crypto/sha256.hpp"
#include "core/error.hpp"
#include "updater/file_ops.hpp"
#include "updater/install_plan.hpp"

namespace updater {

class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { abandon(); }

    // Starts `target` in the staging directory `stagingFd`.
    core::Status begin(int stagingFd, const PlanTarget& target);
    // The entry's next raw (still compressed) bytes.
    core::Status feed(std::span<const unsigned char> raw);
    // All raw bytes are in: checks size, CRC-32 and (when known) SHA-256,
    // then makes the staged file visible. Returns its SHA-256.
    core::Result<std::string> finish();
    // Removes an unfinished file.
    void abandon();

    // Whether the last failure was in the entry's bytes (they do not decode,
    // or do not match a checksum or digest) rather than in writing them.
    bool failedOnData() const { return dataFailure_; }

    // Errors name the entry: "\"Tarvine.app/Contents/x\": CRC error".
    core::Error named(const core::Error& cause) const;

private:
    core::Status put(std::span<const unsigned char> bytes);

    archive::EntryDecoder decoder_;
    std::optional<crypto::Sha256> digest_;
    FileDescriptor file_;
    int stagingFd_ = -1;
    std::string path_;
    std::string name_;
    std::string expected_;
    std::uint32_t mode_ = 0;
    bool link_ = false;
    std::string linkText_;
    bool open_ = false;
    bool dataFailure_ = false;
    bool writeFailed_ = false;
};

// Whether a complete staged file named `name` is already there.
bool isStaged(int stagingFd, const std::string& name);

// Opens (making it) the staging directory inside the launcher's folder.
core::Result<FileDescriptor> openStagingDirectory(const InstallRoot& root);

}  // namespace updater
