// tarvine-publish: publishes a build archive to the distribution server, for
// build pipelines, with the same upload engine the launcher's admin view uses.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/version_entry.hpp"
#include "build_info.hpp"
#include "config/shared_config.hpp"
#include "net/http_client.hpp"
#include "net/test_timings.hpp"
#include "platform/credential_store.hpp"
#include "archive/build_index.hpp"
#include "channel_move.hpp"
#include "crypto/sha256.hpp"
#include "move_options.hpp"
#include "progress_text.hpp"
#include "publish_options.hpp"
#include "crypto/ed25519.hpp"
#include "release_notes.hpp"
#include "release/signing.hpp"
#include "updater/digest.hpp"
#include "uploader/archive_chunks.hpp"
#include "uploader/chunk_publish.hpp"
#include "uploader/uploader.hpp"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// 128 plus 2, the number of SIGINT, as shells report a command ended by Ctrl+C. A SIGTERM that
// stops the upload gives the same status.
constexpr int kExitInterrupted = 130;

// Everything the command prints; progress arrives on the upload engine's thread.
class Reporter {
public:
    // Whether to redraw one line depends on standard error, since that is where text progress
    // goes; JSON objects and the final "published" line go to standard output.
    Reporter(const publish::PublishOptions& options, std::string version)
        : json_(options.json), terminal_(::isatty(STDERR_FILENO) == 1), version_(std::move(version)),
          platform_(options.platform) {}

    void progress(const uploader::Progress& p) {
        std::lock_guard lock(mutex_);
        if (json_) {
            // The engine's own estimate wins when it has one; a negative Eta means none, and the
            // average speed stands in. With 10 of 30 bytes sent at 5 bytes a second, secondsLeft
            // is 4. With no speed yet it is null, while "eta" still carries the engine's raw
            // value.
            const auto left = p.Eta >= 0 ? std::optional<double>(static_cast<double>(p.Eta))
                                         : publish::secondsLeft(p.BytesUploaded, p.TotalBytes, p.Speed);
            emitJson({{"event", "progress"},
                      {"bytesUploaded", p.BytesUploaded},
                      {"totalBytes", p.TotalBytes},
                      {"percent", p.Percent},
                      {"speed", p.Speed},
                      {"secondsLeft", left ? nlohmann::json(*left) : nlohmann::json(nullptr)},
                      {"eta", p.Eta},
                      {"retryIn", p.RetryIn}});
            return;
        }
        const std::string line =
            publish::progressLine(p.BytesUploaded, p.TotalBytes, p.Percent, p.Speed, p.Eta, p.RetryIn);
        if (terminal_) {
            // The carriage return goes back to the start of the line and the escape clears it, so
            // a shorter text leaves no tail of the longer one before it. No newline follows, which
            // is why lineOpen_ is set.
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
            std::fflush(stderr);
            lineOpen_ = true;
            return;
        }
        // Logs get one line for each tenth of the way, not ten lines a second.
        const int tenth = publish::tenthOf(p.Percent);
        // 41% and 47% are both step 4 and give one line; 50% gives the next. A percentage that
        // falls back to an earlier step is printed as well, since the test is for a change and not
        // for growth.
        if (tenth == lastTenth_) return;
        lastTenth_ = tenth;
        std::fprintf(stderr, "uploading %s for %s: %s\n", version_.c_str(), platform_.c_str(), line.c_str());
        std::fflush(stderr);
    }

    // What a publish from chunks sends and what the server already holds.
    void planned(const uploader::ChunkPlan& plan) {
        std::lock_guard lock(mutex_);
        if (json_)
            return emitJson({{"event", "chunks"},
                             {"chunks", plan.chunks},
                             {"newChunks", plan.newChunks},
                             {"bytes", plan.bytes},
                             {"newBytes", plan.newBytes},
                             {"packBytes", plan.packBytes}});
        closeLine();
        std::fprintf(stderr, "%s\n", publish::chunkPlanLine(plan.chunks, plan.newChunks, plan.bytes, plan.newBytes,
                                                            plan.packBytes).c_str());
        std::fflush(stderr);
    }

    // A change of way the user should know of; never on standard output, which --json keeps for its objects.
    void note(const std::string& message) {
        std::lock_guard lock(mutex_);
        closeLine();
        std::fprintf(stderr, "tarvine-publish: %s\n", message.c_str());
        std::fflush(stderr);
    }

    void published() {
        std::lock_guard lock(mutex_);
        if (json_) return emitJson({{"event", "complete"}, {"version", version_}, {"platform", platform_}});
        // Ends a progress line still open on the terminal, so that the result starts on a line of
        // its own.
        closeLine();
        std::printf("published %s for %s\n", version_.c_str(), platform_.c_str());
        std::fflush(stdout);
    }

    void failed(const std::string& message) {
        std::lock_guard lock(mutex_);
        if (json_) return emitJson({{"event", "error"}, {"message", message}});
        closeLine();
        std::fprintf(stderr, "tarvine-publish: %s\n", message.c_str());
    }

private:
    // Takes no lock itself: the callers already hold mutex_, and locking a std::mutex twice on one
    // thread is undefined behaviour. The same goes for closeLine.
    void emitJson(const nlohmann::json& object) {
        // Replacement of invalid UTF-8 keeps a server's odd bytes from aborting the output.
        std::printf("%s\n", object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        // Standard output into a pipe is buffered in blocks; without the flush a pipeline reading
        // the events would get them late and in bunches.
        std::fflush(stdout);
    }
    void closeLine() {
        if (lineOpen_) std::fputc('\n', stderr);
        lineOpen_ = false;
    }

    // Guards lineOpen_ and lastTenth_, and keeps output from the upload engine's thread and from
    // main from mixing.
    std::mutex mutex_;
    const bool json_;
    const bool terminal_;
    const std::string version_;
    const std::string platform_;
    bool lineOpen_ = false;
    // Starts below every value tenthOf returns, so that the first report, step 0, is printed too.
    int lastTenth_ = -1;
};

// The launcher's entry; test builds let each test name an entry of its own,
// as the launcher does.
platform::CredentialEntry credentialEntry() {
    platform::CredentialEntry entry = platform::defaultCredentialEntry();
    if constexpr (build_info::kTestOverrides) {
        if (const char* account = std::getenv("TARVINE_CREDENTIAL_ACCOUNT"); account && *account) entry.account = account;
    }
    return entry;
}

// The key from the environment, else the launcher's credential store entry.
std::string adminKey() {
    // A variable that is set but empty counts as unset, so the stored entry still gets its turn.
    if (const char* fromEnv = std::getenv("TARVINE_ADMIN_KEY"); fromEnv && *fromEnv) return fromEnv;
    auto store = platform::makeCredentialStore(credentialEntry());
    auto stored = store->get();
    // Two layers are tested: that the store could be read, and that it holds an entry. Either one
    // failing ends in an empty key, which main reports as missing.
    if (stored && *stored) return **stored;
    return {};
}

// The signed statement for the archive as it is now. Should the file change
// before it is sent, the server sees a digest the statement does not name.
core::Result<uploader::ReleaseSignature> signArchive(const publish::PublishOptions& options, const std::string& version,
                                                     const std::string& notes) {
    auto key = release::readKeyFile(*options.signKey);
    if (!key) return std::unexpected(key.error());
    auto digest = updater::hashFile(options.file);
    if (!digest) return core::wrapped("cannot read " + options.file, digest.error());
    std::error_code ec;
    const auto size = std::filesystem::file_size(options.file, ec);
    if (ec) return core::fail("cannot read " + options.file + ": " + ec.message());

    release::Statement statement;
    statement.platform = options.platform;
    statement.version = version;
    statement.sha256 = *digest;
    statement.size = static_cast<std::int64_t>(size);
    // The server indexes every archive that reads back as a zip and offers the
    // index's digest beside the archive's; the statement must name the same one.
    if (auto index = archive::computeIndex(options.file, version, options.platform, *digest)) {
        const std::string bytes = archive::serializeIndex(*index);
        crypto::Sha256 indexDigest;
        indexDigest.update(std::span<const char>(bytes.data(), bytes.size()));
        statement.indexSHA256 = indexDigest.finishHex();
    }
    // The statement speaks for one channel and vouches for the notes too.
    statement.channel = options.channel;
    if (!notes.empty()) statement.notesSHA256 = crypto::sha256Hex(notes);
    statement.sequence = release::sequenceNow();
    auto signedStatement = release::signStatement(statement, *key);
    if (!signedStatement) return std::unexpected(signedStatement.error());
    return uploader::ReleaseSignature{signedStatement->statement, signedStatement->signature};
}

// Unfinished uploads, so that running the command again continues one.
std::string resumeRecordsPath() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        return std::string(state) + "/tarvine-publish/uploads.json";
    const char* home = std::getenv("HOME");
    // Without XDG_STATE_HOME and HOME the records go under the current directory, so a later run
    // finds them only when started from the same place.
    return std::string(home && *home ? home : ".") + "/.local/state/tarvine-publish/uploads.json";
}

std::string scratchParent() {
    std::error_code ec;
    const auto temporary = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : temporary.string();
}

// The release key, checked before anything is read or sent.
core::Result<std::string> releaseKey(const std::string& path) {
    auto key = release::readKeyFile(path);
    if (!key) return std::unexpected(key.error());
    if (auto usable = crypto::publicKeyOf(*key); !usable)
        return core::wrapped("cannot sign the release statement", usable.error());
    return key;
}

enum class ChunkOutcome { Published, Failed, WholeArchive };

// Publishes from chunks when the archive reads as a zip and the server takes
// chunks; WholeArchive when it is better sent as older servers take it.
ChunkOutcome publishFromChunks(const publish::PublishOptions& options, const std::string& version,
                               const uploader::ReleaseTarget& target, const std::string& key, Reporter& reporter,
                               std::stop_token stop) {
    std::string signingKey;
    if (options.signKey) {
        auto read = releaseKey(*options.signKey);
        if (!read) {
            reporter.failed("cannot sign the release: " + read.error().message());
            return ChunkOutcome::Failed;
        }
        signingKey = std::move(*read);
    }
    auto build = uploader::chunkArchive(options.file, stop);
    if (!build) {
        if (build.error().is(core::ErrorKind::Canceled)) {
            reporter.failed("upload failed: " + build.error().message());
            return ChunkOutcome::Failed;
        }
        // Anything but a zip goes as it always went, and says nothing: only
        // a zip is a build that could have been chunked.
        if (archive::readCentralDirectory(options.file))
            reporter.note("cannot chunk " + options.file + " (" + build.error().message() + "), uploading it whole");
        return ChunkOutcome::WholeArchive;
    }

    uploader::ChunkPublishJob job;
    job.distUrl = options.server;
    job.adminKey = key;
    job.archivePath = options.file;
    job.version = version;
    job.platform = options.platform;
    job.workDirectory = scratchParent();
    job.target = target;
    if (options.signKey) job.sign = uploader::signManifestWith(signingKey, options.platform, version, target);
    uploader::ResumeRecords records(options.resume ? resumeRecordsPath() : std::string());
    uploader::ChunkPublishContext context;
    context.onProgress = [&](const uploader::Progress& p) { reporter.progress(p); };
    context.onPlan = [&](const uploader::ChunkPlan& plan) { reporter.planned(plan); };
    context.records = &records;
    auto published = uploader::publishChunks(stop, job, *build, context);
    if (published) {
        reporter.published();
        return ChunkOutcome::Published;
    }
    if (published.error().is(core::ErrorKind::NotOffered)) {
        reporter.note("the server does not take chunks, uploading the whole archive");
        return ChunkOutcome::WholeArchive;
    }
    reporter.failed(published.error().message());
    return ChunkOutcome::Failed;
}

// Today's upload of the whole archive: resumable where the server offers it, a form otherwise.
bool publishWholeArchive(const publish::PublishOptions& options, const std::string& version,
                         const uploader::ReleaseTarget& target, const std::string& key, Reporter& reporter,
                         std::stop_token stop) {
    std::optional<uploader::ReleaseSignature> signature;
    if (options.signKey) {
        auto made = signArchive(options, version, target.notes);
        if (!made) {
            reporter.failed("cannot sign the release: " + made.error().message());
            return false;
        }
        signature = std::move(*made);
    }
    config::LauncherConfig settings;
    settings.DistServerURL = options.server;
    settings.AdminKey = key;
    uploader::Uploader engine(std::make_shared<config::SharedConfig>(settings),
                              [&](const uploader::Progress& p) { reporter.progress(p); });
    if (options.resume) engine.setResumeRecords(resumeRecordsPath());
    engine.setReleaseTarget(target);
    const core::Status outcome = engine.Upload(stop, options.platform, options.file, version, signature);
    if (outcome) {
        reporter.published();
        return true;
    }
    reporter.failed(outcome.error().message());
    return false;
}

// "promote" and "rollback": nothing is uploaded, one request moves the channel.
int runMove(std::string_view command, std::span<const std::string_view> args) {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(publish::kMoveUsage, stdout);
        return 0;
    }
    auto options = command == "promote" ? publish::parsePromoteOptions(args) : publish::parseRollbackOptions(args);
    if (!options) {
        std::fprintf(stderr, "tarvine-publish %s: %s\n\n%s", std::string(command).c_str(),
                     options.error().message().c_str(), publish::kMoveUsage);
        return kExitUsage;
    }
    auto report = [&](const nlohmann::json& object) {
        std::printf("%s\n", object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    };
    const std::string key = adminKey();
    if (key.empty()) {
        const std::string message = "no admin key: set TARVINE_ADMIN_KEY, or confirm a key in the launcher's admin view first";
        if (options->json) report({{"event", "error"}, {"message", message}});
        else std::fprintf(stderr, "tarvine-publish: %s\n", message.c_str());
        return kExitUsage;
    }
    if (!net::fitsInHeader(key)) {
        const std::string message = "the admin key contains a line break and cannot be sent";
        if (options->json) report({{"event", "error"}, {"message", message}});
        else std::fprintf(stderr, "tarvine-publish: %s\n", message.c_str());
        return kExitFailed;
    }
    net::applyTestTimings();
    auto moved = publish::moveChannel(*options, key);
    if (!moved) {
        if (options->json) report({{"event", "error"}, {"message", moved.error().message()}});
        else std::fprintf(stderr, "tarvine-publish: %s\n", moved.error().message().c_str());
        return kExitFailed;
    }
    if (options->json) {
        report({{"event", "complete"},
                {"channel", moved->channel},
                {"platform", moved->platform},
                {"version", moved->version},
                {"previous", moved->previous.empty() ? nlohmann::json(nullptr) : nlohmann::json(moved->previous)}});
    } else {
        std::printf("channel %s of %s: %s (was %s)\n", moved->channel.c_str(), moved->platform.c_str(),
                    moved->version.c_str(), moved->previous.empty() ? "none" : moved->previous.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "promote" || args[0] == "rollback"))
        return runMove(args[0], std::span<const std::string_view>(args).subspan(1));
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(publish::kPublishUsage, stdout);
        return 0;
    }
    auto options = publish::parsePublishOptions(args);
    if (!options) {
        std::fprintf(stderr, "tarvine-publish: %s\n\n%s", options.error().message().c_str(), publish::kPublishUsage);
        return kExitUsage;
    }

    std::string version = options->version.value_or("");
    if (!options->version) {
        version = archive::versionInZip(options->file);
        if (version.empty()) {
            Reporter(*options, "").failed("no version found: " + options->file + " holds no Version.txt with a version in it");
            return kExitFailed;
        }
    }
    Reporter reporter(*options, version);

    std::string notes;
    if (options->notesFile) {
        auto read = publish::readNotes(*options->notesFile);
        if (!read) {
            reporter.failed(read.error().message());
            return kExitUsage;
        }
        notes = std::move(*read);
    }

    const std::string key = adminKey();
    if (key.empty()) {
        reporter.failed("no admin key: set TARVINE_ADMIN_KEY, or confirm a key in the launcher's admin view first");
        return kExitUsage;
    }
    // Every request below carries it in a header, the chunk routes' as the upload's.
    if (!net::fitsInHeader(key)) {
        reporter.failed("upload failed: the admin key contains a line break and cannot be sent");
        return kExitFailed;
    }

    // Ctrl+C cancels the upload through the engine's own cancellation.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::stop_source stop;
    std::atomic<bool> finished{false};
    std::atomic<bool> interrupted{false};
    std::thread signalWaiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        if (finished) return;
        interrupted = true;
        stop.request_stop();
    });

    net::applyTestTimings();
    const uploader::ReleaseTarget target{options->channel, notes};
    ChunkOutcome outcome = ChunkOutcome::WholeArchive;
    if (!options->wholeZip) outcome = publishFromChunks(*options, version, target, key, reporter, stop.get_token());
    if (outcome == ChunkOutcome::WholeArchive)
        outcome = publishWholeArchive(*options, version, target, key, reporter, stop.get_token())
                      ? ChunkOutcome::Published
                      : ChunkOutcome::Failed;

    finished = true;
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();

    if (outcome == ChunkOutcome::Published) return 0;
    return interrupted ? kExitInterrupted : kExitFailed;
}
