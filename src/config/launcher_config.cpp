#include "config/launcher_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "build_info.hpp"
#include "core/platform_word.hpp"
#include "crypto/hex.hpp"

namespace config {

namespace {

namespace fs = std::filesystem;

// An unset or empty HOME leaves the paths relative to the working directory.
std::string homePrefix() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    std::string prefix(home);
    if (prefix.back() != '/') prefix += '/';
    return prefix;
}

core::Error systemError(const std::string& operation, const std::string& path, int error) {
    return core::Error(operation + " " + path + ": " + std::strerror(error));
}

// ---- writing ---------------------------------------------------------------

void appendUnicodeEscape(std::string& out, unsigned code) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
    out += "\\u";
    out += crypto::toHex(bytes);
}

// A JSON string whose text is safe to paste into HTML: < > & and the two
// JavaScript line terminators are escaped. Bytes that are not UTF-8 (a path
// from the file system can carry them) become U+FFFD so the file stays valid JSON.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
                default:
                    if (c < 0x20) appendUnicodeEscape(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const auto rune = core::decodeUtf8At(text, i);
        const std::size_t length = rune ? rune->second : 0;
        if (length == 0) {
            appendUnicodeEscape(out, 0xFFFD);
            ++i;
            continue;
        }
        const std::string_view sequence = text.substr(i, length);
        if (sequence == "\xE2\x80\xA8") appendUnicodeEscape(out, 0x2028);
        else if (sequence == "\xE2\x80\xA9") appendUnicodeEscape(out, 0x2029);
        else out += sequence;
        i += length;
    }
    out += '"';
}

// ---- reading ---------------------------------------------------------------

// Letter case is ignored the way Unicode simple folding does it for these
// keys: ASCII letters, plus the Kelvin sign and the long s, which fold to k and s.
std::string foldKey(std::string_view key) {
    std::string folded;
    folded.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
            folded += 'k';
            i += 2;
        } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
            folded += 's';
            i += 1;
        } else {
            char c = key[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            folded += c;
        }
    }
    return folded;
}

// Collects the top-level members of a document in document order: the value
// text of string members, nothing for members of any other type.
class MemberCollector : public nlohmann::json_sax<nlohmann::json> {
public:
    enum class Kind { Text, Null, Other };
    struct Member {
        std::string key;
        std::optional<std::string> text;  // set for text values only
        Kind kind;
    };

    bool topLevelIsObject = false;
    std::vector<Member> members;

    bool null() override { return scalar(std::nullopt, Kind::Null); }
    bool boolean(bool) override { return scalar(std::nullopt, Kind::Other); }
    bool number_integer(number_integer_t) override { return scalar(std::nullopt, Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt, Kind::Other); }
    bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt, Kind::Other); }
    bool string(string_t& value) override { return scalar(value, Kind::Text); }
    bool binary(binary_t&) override { return scalar(std::nullopt, Kind::Other); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) topLevelIsObject = true;
        else memberValue(std::nullopt, Kind::Other);
        ++depth_;
        return true;
    }
    bool key(string_t& key) override {
        if (depth_ == 1) pendingKey_ = key;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ > 0) memberValue(std::nullopt, Kind::Other);
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    // The position only: the parser's own text quotes the file, which may
    // hold an old admin key.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        errorPosition = position;
        return false;
    }

    std::size_t errorPosition = 0;

private:
    bool scalar(std::optional<std::string> text, Kind kind) {
        memberValue(std::move(text), kind);
        return true;
    }
    void memberValue(std::optional<std::string> text, Kind kind) {
        if (depth_ != 1 || !pendingKey_) return;
        members.push_back({std::move(*pendingKey_), std::move(text), kind});
        pendingKey_.reset();
    }

    int depth_ = 0;
    std::optional<std::string> pendingKey_;
};

struct KnownKey {
    const char* name;
    std::string LauncherConfig::*field;
};

constexpr KnownKey kKnownKeys[] = {
    {"dist_server_url", &LauncherConfig::DistServerURL},
    {"install_path", &LauncherConfig::InstallPath},
    {"current_version", &LauncherConfig::CurrentVersion},
    {"admin_key", &LauncherConfig::AdminKey},
    {"version_file_path", &LauncherConfig::VersionFilePath},
};

std::string LauncherConfig::*fieldForKey(const std::string& key) {
    for (const auto& known : kKnownKeys)
        if (key == known.name) return known.field;
    const std::string folded = foldKey(key);
    for (const auto& known : kKnownKeys)
        if (folded == known.name) return known.field;
    return nullptr;
}

// ---- saving ----------------------------------------------------------------

// Saves from every record in the process take turns, so two of them can never
// interleave their renames with half-written temporary files of the other.
std::mutex& saveMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string temporaryName(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::ostringstream name;
    name << target << ".tmp-" << ::getpid() << '-' << counter.fetch_add(1) << '-' << std::hex << random();
    return name.str();
}

core::Status writeAll(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::fail(systemError("write", path, errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// ---- keeping an unreadable file ---------------------------------------------

// Index of the quote that closes the JSON string opened at `open`, or npos.
std::size_t stringEnd(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i;
    }
    return std::string_view::npos;
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    return at;
}

// The text with the value of every member that names the admin key blanked
// to "", the rest as the user wrote it. The text is broken JSON, so a parser
// cannot say where its strings are: every quote is tried as the start of a
// member name, whether or not a reader in step with the text would take it
// as one. Names are short, so only short candidates are decoded.
std::string withoutAdminKey(std::string_view text) {
    constexpr std::size_t kLongestName = 128;  // "admin_key" with every letter escaped is 56
    std::vector<std::pair<std::size_t, std::size_t>> blanked;
    for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open + 1)) {
        const std::size_t close = stringEnd(text, open);
        if (close == std::string_view::npos || close - open > kLongestName) continue;
        const auto name = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
        if (!name.is_string() || fieldForKey(name.get<std::string>()) != &LauncherConfig::AdminKey) continue;
        std::size_t at = skipSpace(text, close + 1);
        if (at >= text.size() || text[at] != ':') continue;
        at = skipSpace(text, at + 1);
        if (at >= text.size() || text[at] == '[' || text[at] == '{') continue;
        std::size_t end;
        if (text[at] == '"') {
            // A value never closed runs to the end: all of it may be the key.
            const std::size_t valueClose = stringEnd(text, at);
            end = valueClose == std::string_view::npos ? text.size() : valueClose + 1;
        } else {
            // A key typed without quotes, which is what made the file unreadable.
            end = std::min(text.find_first_of(",}\r\n", at), text.size());
            while (end > at && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
            if (text.substr(at, end - at) == "null") continue;
        }
        if (!blanked.empty() && at < blanked.back().second) {
            blanked.back().second = std::max(blanked.back().second, end);
        } else {
            blanked.emplace_back(at, end);
        }
    }
    std::string out;
    std::size_t from = 0;
    for (const auto& [at, end] : blanked) {
        out.append(text.substr(from, at - from));
        out += "\"\"";
        from = end;
    }
    out.append(text.substr(std::min(from, text.size())));
    return out;
}

core::Result<std::string> readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(systemError("open", path, errno));
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return core::fail(systemError("read", path, error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Writes `text` to `path` through a temporary beside it, readable by the
// user alone from the start.
core::Status replacePrivately(const std::string& path, std::string_view text) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryName(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return core::fail(systemError("open", temporary, errno));
    }
    if (fd < 0) return core::fail(systemError("open", temporary, EEXIST));
    auto written = writeAll(fd, text, temporary);
    if (written && ::fsync(fd) != 0) written = core::fail(systemError("sync", temporary, errno));
    if (::close(fd) != 0 && written) written = core::fail(systemError("close", temporary, errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
        written = core::fail(systemError("rename", path, errno));
    if (!written) ::unlink(temporary.c_str());
    return written;
}

// Keeps a settings file that could not be read beside it, replacing an older
// copy, before the save that follows replaces it. The copy outlives the old
// admin key's move into the credential store, so the key is blanked in it,
// and it is the user's alone whatever it holds: the blanking is a best
// effort on text that is not JSON. A file that is gone has nothing to keep;
// any other failure stops the save, which would destroy it.
core::Status keepUnreadable(const std::string& target, const std::string& reason) {
    const std::string copy = unreadableCopyPath(target);
    if (auto text = readWhole(target)) {
        if (auto kept = replacePrivately(copy, withoutAdminKey(*text)); !kept) return kept;
    } else {
        // What cannot be read cannot be cleaned: it is moved aside whole,
        // and what others could read of it is taken away.
        if (::rename(target.c_str(), copy.c_str()) != 0) {
            if (errno == ENOENT) return {};
            return core::fail(systemError("rename", target, errno));
        }
        struct stat st{};
        if (::stat(copy.c_str(), &st) == 0) ::chmod(copy.c_str(), st.st_mode & 0600);
    }
    std::fprintf(stderr, "settings file %s could not be read (%s); it is kept as %s\n", target.c_str(),
                 reason.c_str(), copy.c_str());
    return {};
}

}  // namespace

std::string configFilePath() { return homePrefix() + "Library/Application Support/Tarvine/launcher.json"; }

std::string defaultInstallPath() { return homePrefix() + "Games/Tarvine"; }

std::string LauncherConfig::GetPlatform() const { return core::kPlatformWord; }

std::string serialise(const LauncherConfig& config) {
    std::vector<std::pair<const char*, const std::string*>> pairs = {
        {"dist_server_url", &config.DistServerURL},
        {"install_path", &config.InstallPath},
        {"current_version", &config.CurrentVersion},
    };
    if (!config.VersionFilePath.empty()) pairs.emplace_back("version_file_path", &config.VersionFilePath);

    std::string out = "{\n";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        out += "  ";
        appendQuoted(out, pairs[i].first);
        out += ": ";
        appendQuoted(out, *pairs[i].second);
        if (i + 1 < pairs.size()) out += ',';
        out += '\n';
    }
    out += '}';
    return out;
}

std::string applyDocument(LauncherConfig& config, std::string_view text) {
    MemberCollector collector;
    // Nothing applies unless the whole document parses: a file cut short in the
    // middle must not half-apply.
    if (!nlohmann::json::sax_parse(text, &collector)) {
        // An empty file holds nothing that a save could lose.
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
        return "not valid JSON (at byte " + std::to_string(collector.errorPosition) + ")";
    }
    if (!collector.topLevelIsObject) return "not a JSON object";
    std::string problem;
    for (const auto& member : collector.members) {
        auto field = fieldForKey(member.key);
        if (!field) continue;
        if (member.text) config.*field = *member.text;
        else if (member.kind != MemberCollector::Kind::Null && problem.empty())
            problem = "the value of \"" + member.key + "\" is not text";
    }
    return problem;
}

std::string unreadableCopyPath(const std::string& settingsPath) { return settingsPath + ".unreadable"; }

LauncherConfig Load() {
    LauncherConfig config;
    config.DistServerURL = build_info::kDistServerURL;
    config.InstallPath = defaultInstallPath();
    config.filePath = configFilePath();

    struct stat st{};
    if (::stat(config.filePath.c_str(), &st) != 0) return config;
    // Anything but a file (a directory, say) makes every save fail; there is
    // nothing to keep aside.
    if (!S_ISREG(st.st_mode)) return config;
    std::ifstream in(config.filePath, std::ios::binary);
    if (!in) {
        config.unreadable = std::string("cannot open it: ") + std::strerror(errno);
        return config;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) {
        config.unreadable = "cannot read it";
        return config;
    }
    config.unreadable = applyDocument(config, contents.str());
    return config;
}

core::Status LauncherConfig::Save() const {
    if (filePath.empty()) return core::fail("settings file path is not set");
    std::lock_guard lock(saveMutex());

    // A settings file that is a symbolic link keeps being one: the record
    // replaces the file it points to.
    std::string target = filePath;
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved.string();
    }

    const fs::path directory = fs::path(target).parent_path();
    if (!directory.empty()) {
        // Each missing level is made with 0755 less the umask, as mkdir does.
        fs::path partial;
        for (const auto& part : directory) {
            partial /= part;
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                return core::fail(systemError("mkdir", partial.string(), errno));
        }
        struct stat st{};
        if (::stat(directory.c_str(), &st) != 0) return core::fail(systemError("stat", directory.string(), errno));
        if (!S_ISDIR(st.st_mode)) return core::fail(systemError("mkdir", directory.string(), ENOTDIR));
    }

    if (!unreadable.empty()) {
        if (auto kept = keepUnreadable(target, unreadable); !kept) return kept;
    }

    const std::string text = serialise(*this);

    // Write beside the file, then rename over it: readers and a crash see either
    // the old record or the new one, never a mixture or a truncated file.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryName(target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return core::fail(systemError("open", temporary, errno));
    }
    if (fd < 0) return core::fail(systemError("open", temporary, EEXIST));

    auto abandon = [&](core::Error error) -> core::Status {
        ::close(fd);
        ::unlink(temporary.c_str());
        return core::fail(std::move(error));
    };

    // An existing file keeps its permissions, as an in-place rewrite would.
    struct stat existing{};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        if (::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(systemError("chmod", temporary, errno));
    }
    if (auto written = writeAll(fd, text, temporary); !written) return abandon(written.error());
    if (::fsync(fd) != 0) return abandon(systemError("sync", temporary, errno));
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return core::fail(systemError("close", temporary, error));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return core::fail(systemError("rename", target, error));
    }
    return {};
}

}  // namespace config
