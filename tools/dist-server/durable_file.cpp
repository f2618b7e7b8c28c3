#include "durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/file_sync.hpp"

namespace distserver {
namespace fs = std::filesystem;

namespace {

core::Error fileError(const std::string& context, int err = errno) {
    return core::Error(context + ": " + std::strerror(err));
}

}  // namespace

core::Status writeFileSynced(const fs::path& target, std::string_view bytes) {
    const fs::path temporary = target.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fileError("write " + temporary.string()));
    auto failed = [&](const std::string& what) {
        auto error = fileError(what + " " + temporary.string());
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("write");
        done += static_cast<std::size_t>(n);
    }
    if (core::syncData(fd) != 0) return failed("sync");
    ::close(fd);
    return renameInto(temporary, target);
}

core::Status renameInto(const fs::path& temporary, const fs::path& target) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        auto error = fileError("store " + target.string());
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

std::string fileContents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

core::Status syncDirectory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fileError("open " + dir.string()));
    const int synced = core::syncFile(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) return std::unexpected(fileError("sync " + dir.string(), error));
    return {};
}

}  // namespace distserver
