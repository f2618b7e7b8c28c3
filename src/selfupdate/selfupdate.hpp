// The launcher update server: is there a newer launcher, and installing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "platform/app_bundle.hpp"
#include "selfupdate/progress_reader.hpp"

namespace selfupdate {

// The document at BASE/launcher-version.json.
struct VersionInfo {
    std::int64_t Version = 0;
};

// Reads the version document; a missing or null "version" reads as 0.
core::Result<VersionInfo> decodeVersionInfo(const std::string& body);

struct CheckResult {
    std::int64_t Latest = 0;  // 0 when no comparison took place
    bool Available = false;
};

// Asks BASE/launcher-version.json (15-second limit) whether a version newer
// than `currentVersion` exists. A "dev" build asks nothing; a current version
// that is not a decimal integer is never behind.
core::Result<CheckResult> CheckForUpdate(const std::string& baseURL, const std::string& currentVersion);

// A hostile or broken server must not be able to exhaust memory.
inline constexpr std::size_t kMaxExecutableBytes = std::size_t(512) << 20;
// Nor the disk: a bundle's archive is written to a file.
inline constexpr std::int64_t kMaxBundleArchiveBytes = std::int64_t(2) << 30;

// What a launcher run from a translocated copy answers to an update.
inline constexpr const char* kMoveToApplications = "move Tarvine Launcher to Applications to enable updates";

struct ApplyOptions {
    std::string target;     // the executable to replace
    std::string publicKey;  // base64 raw Ed25519 key the update statement must be signed with
    std::size_t maxBytes = kMaxExecutableBytes;
    std::string currentVersion;  // the running launcher's version; only a greater one is installed
    // A signed application bundle to replace as a whole (the executable alone
    // would break its seal); empty: the executable alone is replaced.
    std::string bundle;
    std::int64_t maxBundleArchiveBytes = kMaxBundleArchiveBytes;
    bool translocated = false;  // run from a translocated copy: no update can be put in place
};

// Fetches the update statement BASE/Tarvine-Launcher-macos-update.statement and
// its signature (.statement.sig), and goes on only when the update key signed
// it, it names this platform and a version greater than the current one. Then
// downloads BASE/Tarvine-Launcher-macos-update, and replaces the running
// executable only when the bytes have the statement's size and SHA-256.
// Progress is reported while the executable arrives.
// A launcher in a signed bundle does the same with the bundle statement
// (Tarvine-Launcher-macos-bundle.statement) and the archive it names, and
// replaces the bundle whole (bundle_update.hpp). From a translocated copy
// nothing is fetched: the answer is kMoveToApplications.
core::Status Apply(std::stop_token stop, const std::string& baseURL, const ProgressFn& onProgress);
// The same against an explicit target, key and current version.
core::Status Apply(std::stop_token stop, const std::string& baseURL, const ProgressFn& onProgress,
                   const ApplyOptions& options);

// What an update replaces for the launcher at `executable`, in `bundle` when
// it runs from one: a bundle signed as a whole is replaced whole, anything
// else by its executable alone; a translocated copy is marked as such.
// (The key and the current version are left for the caller.)
ApplyOptions updateTargetFor(const std::string& executable, const std::optional<platform::AppBundle>& bundle);

// The update signing key this launcher was built with (base64; empty when none).
std::string builtInUpdateKey();

}  // namespace selfupdate
