#include "config/preferences_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace config {
namespace {

std::mutex& preferencesMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

nlohmann::json readPreferences(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::ostringstream text;
    text << in.rdbuf();
    auto document = nlohmann::json::parse(text.str(), nullptr, false);
    if (!document.is_object()) return nlohmann::json::object();
    return document;
}

core::Status updatePreferences(const std::string& path, const std::function<void(nlohmann::json&)>& change) {
    std::lock_guard lock(preferencesMutex());
    nlohmann::json document = readPreferences(path);
    change(document);

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return core::fail("open " + temporary + ": " + std::strerror(errno));
    const std::string text = document.dump(2) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int writeError = errno;
    ::close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = written ? errno : writeError;
        ::unlink(temporary.c_str());
        return core::fail("save " + path + ": " + std::strerror(error));
    }
    return {};
}

}  // namespace config
