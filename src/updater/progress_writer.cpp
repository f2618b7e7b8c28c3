#include "updater/file_ops.hpp"
#include "updater/updater.hpp"

namespace updater {

progressWriter::progressWriter(int fd, std::string path, std::int64_t written, std::int64_t total,
                               ProgressCallback onProgress, ClockFunction now, net::ProgressMeter* meter)
    : output_(fd), path_(std::move(path)), onProgress_(std::move(onProgress)), now_(std::move(now)), shared_(meter) {
    this->meter().setTotal(total);
    this->meter().begin(now_(), written);
}

core::Result<std::size_t> progressWriter::Write(std::span<const char> chunk) {
    std::size_t accepted = 0;
    auto status = writeAll(output_, chunk, path_, accepted);
    const auto reading = meter().add(static_cast<std::int64_t>(accepted), now_());
    if (reading && onProgress_) onProgress_(progressRecord("downloading", *reading));
    if (!status) return core::fail(status.error());
    return accepted;
}

}  // namespace updater
