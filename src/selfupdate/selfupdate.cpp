#include "selfupdate/selfupdate.hpp"

#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "build_info.hpp"
#include "core/platform_word.hpp"
#include "crypto/sha256.hpp"
#include "net/content_length.hpp"
#include "net/http_client.hpp"
#include "platform/app_bundle.hpp"
#include "platform/executable_path.hpp"
#include "platform/self_replace.hpp"
#include "selfupdate/bundle_update.hpp"
#include "selfupdate/signature.hpp"
#include "selfupdate/update_files.hpp"
#include "selfupdate/update_statement.hpp"

namespace selfupdate {
namespace {

// Set on the small queries only; the requests that download the launcher itself set no time limit,
// as their duration depends on size and connection.
constexpr std::chrono::seconds kQueryTimeLimit{15};
constexpr std::size_t kMaxVersionDocumentBytes = 1 << 20;
constexpr std::size_t kMaxSignatureBytes = 4096;
constexpr std::size_t kMaxStatementBytes = 4096;

// Decimal integer with an optional sign, 64-bit range; nothing else.
std::optional<std::int64_t> parseVersion(const std::string& text) {
    std::string_view digits = text;
    // from_chars accepts a leading minus but not a plus, so one plus is removed by hand: "+7"
    // gives 7, while "++7" is refused.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Requiring the end of the text to be reached refuses trailing characters such as in "12a";
    // the error code covers values outside 64 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}


// Collects the new executable in memory, bounded, with progress.
class DownloadSink : public net::ResponseSink {
public:
    DownloadSink(std::size_t maxBytes, const ProgressFn& onProgress) : maxBytes_(maxBytes) {
        reader.onProgress = onProgress;
    }

    core::Status onResponse(const net::Response& response) override {
        answered = true;
        if (response.status != 200) return core::fail("download server returned " + std::to_string(response.status));
        if (auto declared = net::declaredLength(response)) reader.setTotal(*declared);
        if (reader.total() > static_cast<std::int64_t>(maxBytes_)) return tooLarge();
        if (reader.total() > 0) body.reserve(static_cast<std::size_t>(reader.total()));
        return {};
    }

    core::Status onBody(std::span<const char> bytes) override {
        // Tested before appending, so body never exceeds the limit whatever length was declared.
        if (body.size() + bytes.size() > maxBytes_) return tooLarge();
        body.append(bytes.data(), bytes.size());
        reader.onRead(bytes.size());
        return {};
    }

    bool answered = false;  // the server's answer arrived
    std::string body;
    progressReader reader;

private:
    core::Status tooLarge() const {
        return core::fail("launcher update is larger than the limit of " + std::to_string(maxBytes_) + " bytes");
    }
    std::size_t maxBytes_;
};

// The statement, once its signature, platform and version are acceptable.
core::Result<UpdateStatement> fetchStatement(std::stop_token stop, const std::string& baseURL,
                                             const ApplyOptions& options, std::int64_t current) {
    auto bytes = fetchSignedStatement(stop, baseURL, kStatementName, kStatementSignatureName, options.publicKey);
    if (!bytes) return std::unexpected(bytes.error());

    auto statement = parseUpdateStatement(*bytes);
    if (!statement) return core::wrapped("malformed launcher update statement", statement.error());
    // A signature proves only who issued the statement, not that it is meant for this platform, so
    // a validly signed one for another platform has to be refused here.
    if (statement->platform != core::kPlatformWord)
        return core::fail("the launcher update is for " + statement->platform + ", not " + core::kPlatformWord);
    if (auto newer = checkNewer(statement->version, current); !newer) return std::unexpected(newer.error());
    // Refuses an oversized update before its download starts; DownloadSink applies the same limit
    // again to the bytes that really arrive.
    if (statement->size > static_cast<std::int64_t>(options.maxBytes))
        return core::fail("launcher update is larger than the limit of " + std::to_string(options.maxBytes) + " bytes");
    return statement;
}

}  // namespace

// `what` only words the error messages, while `name` is the part appended to the base URL. The
// limit is handed to net::fetch, and any status other than 200 is an error, so a server's error
// page is never returned as content.
core::Result<std::string> fetchSmall(std::stop_token stop, const std::string& baseURL, const char* name,
                                     std::size_t limit, const char* what) {
    net::Request request;
    request.url = baseURL + "/" + name;
    request.timeLimit = kQueryTimeLimit;
    auto answer = net::fetch(request, stop, limit);
    if (!answer) return core::wrapped(std::string("failed to download launcher update ") + what, answer.error());
    if (answer->head.status != 200)
        return core::fail(std::string(what) + " server returned " + std::to_string(answer->head.status));
    // The body is a member of the result object, so without the explicit move it would be copied.
    return std::move(answer->body);
}

// Returns the statement's bytes exactly as received, because the signature was checked over those
// and a reformatted text would no longer match it. The signature is fetched first, so a failure
// there saves the second request. Callers parse the bytes only after this has succeeded.
core::Result<std::string> fetchSignedStatement(std::stop_token stop, const std::string& baseURL, const char* name,
                                               const char* signatureName, const std::string& publicKey) {
    auto signature = fetchSmall(stop, baseURL, signatureName, kMaxSignatureBytes, "signature");
    if (!signature) return std::unexpected(signature.error());
    auto bytes = fetchSmall(stop, baseURL, name, kMaxStatementBytes, "statement");
    if (!bytes) return std::unexpected(bytes.error());
    if (auto st = verifySignature(publicKey, *bytes, *signature); !st) return std::unexpected(st.error());
    return bytes;
}

// An equal version is refused as well: with current 7, an offer of 7 fails and 8 passes.
core::Status checkNewer(std::int64_t offered, std::int64_t current) {
    // A signed older launcher, replayed, would bring back the faults it had.
    if (offered <= current)
        return core::fail("refusing launcher version " + std::to_string(offered) +
                          ": it is not newer than this launcher's version " + std::to_string(current));
    return {};
}

// Reads the version document leniently where the version is absent and strictly where it is
// present. A null document, a missing "version" and a null "version" all return a default
// VersionInfo; a value of the wrong kind is an error.
core::Result<VersionInfo> decodeVersionInfo(const std::string& body) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return core::fail(e.what());
    }
    VersionInfo info;
    if (doc.is_null()) return info;
    if (!doc.is_object()) return core::fail(std::string("the version document is a JSON ") + doc.type_name() + ", not an object");
    auto it = doc.find("version");
    if (it == doc.end() || it->is_null()) return info;
    // The parser stores non-negative integers as unsigned, and is_number_integer holds for both
    // kinds. So -3 takes this branch, 5 takes the next one, and 9223372036854775808, one above the
    // signed maximum, falls through to the error.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        info.Version = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
        info.Version = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
        // An integer too large even for 64 unsigned bits is parsed as a floating-point number, so
        // it ends up here together with values such as 1.5.
        return core::fail(std::string("\"version\" must be a 64-bit integer, not a JSON ") + it->type_name() +
                          (it->is_number() ? " out of range or with a fraction" : ""));
    }
    return info;
}

core::Result<CheckResult> CheckForUpdate(const std::string& baseURL, const std::string& currentVersion) {
    // A development build returns before any request is made.
    if (currentVersion == "dev") return CheckResult{};

    net::Request request;
    request.url = baseURL + "/launcher-version.json";
    request.timeLimit = kQueryTimeLimit;
    auto answer = net::fetch(request, {}, kMaxVersionDocumentBytes);
    if (!answer) return core::wrapped("failed to check launcher version", answer.error());
    if (answer->head.status != 200) return core::fail("server returned " + std::to_string(answer->head.status));

    auto info = decodeVersionInfo(answer->body);
    if (!info) return core::wrapped("failed to parse version", info.error());

    auto current = parseVersion(currentVersion);
    // A current version that is not a number cannot be compared, so the default result is
    // returned, though a failed request or a malformed document has already been reported as an
    // error by then.
    if (!current) return CheckResult{};
    return CheckResult{info->Version, *current < info->Version};
}

// Fills in the options for the running launcher, its path, bundle, built-in key and version, and
// leaves the work to the overload below.
core::Status Apply(std::stop_token stop, const std::string& baseURL, const ProgressFn& onProgress) {
    auto target = platform::executablePath();
    if (!target) return core::fail(target.error());
    ApplyOptions options = updateTargetFor(*target, platform::runningBundle());
    options.publicKey = builtInUpdateKey();
    options.currentVersion = build_info::kLauncherVersion;
    return Apply(stop, baseURL, onProgress, options);
}

// Decides what is to be replaced, from its arguments alone. The key and the current version are
// left for the caller to set; Apply fails on a version that is not a number.
ApplyOptions updateTargetFor(const std::string& executable, const std::optional<platform::AppBundle>& bundle) {
    ApplyOptions options;
    options.target = executable;
    if (bundle) {
        options.translocated = bundle->translocated;
        // Apply takes a non-empty bundle path as the signal to replace the whole bundle. For a
        // bundle not signed as a whole it stays empty, and only the executable is exchanged.
        if (bundle->signedWhole) options.bundle = bundle->path;
    }
    return options;
}

core::Status Apply(std::stop_token stop, const std::string& baseURL, const ProgressFn& onProgress,
                   const ApplyOptions& options) {
    // A translocated copy is read-only and thrown away: only a moved app can be updated.
    if (options.translocated) return core::fail(kMoveToApplications);
    // Refuse before any request when there is no key to check against.
    if (auto key = decodePublicKey(options.publicKey); !key) return core::fail(key.error());
    // Without a number of its own, "newer" has no meaning: a development
    // build takes no launcher updates.
    const auto current = parseVersion(options.currentVersion);
    if (!current)
        return core::fail("launcher updates are disabled: this launcher's version \"" + options.currentVersion +
                          "\" is not a number");

    if (!options.bundle.empty()) return applyBundle(stop, baseURL, onProgress, options, *current);

    auto statement = fetchStatement(stop, baseURL, options, *current);
    if (!statement) return core::fail(statement.error());

    net::Request request;
    request.url = baseURL + "/Tarvine-Launcher-macos-update";
    DownloadSink sink(options.maxBytes, onProgress);
    auto head = net::perform(request, sink, stop);
    if (!head) {
        // Once the answer has arrived, a failure is the body's own read error.
        if (sink.answered) return core::fail(head.error());
        return core::wrapped("failed to download launcher update", head.error());
    }
    sink.reader.onEnd();

    // Nothing touches the disk unless the bytes are those the studio signed for.
    if (static_cast<std::int64_t>(sink.body.size()) != statement->size || crypto::sha256Hex(sink.body) != statement->sha256)
        return core::fail("launcher update does not match its signed statement: expected " +
                          std::to_string(statement->size) + " bytes with SHA-256 " + statement->sha256);
    return platform::replaceExecutable(options.target, sink.body);
}

}  // namespace selfupdate
