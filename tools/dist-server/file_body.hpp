// Answers whose body is a span of an open file: archives and launcher files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct MHD_Response;

namespace distserver {

// While few bodies are under way, each is read through a buffer of its own
// and sent from there; beyond that, the kernel sends them straight from the
// file (sendfile), which costs no memory.
//
// Why a buffer at all: with sendfile the only pass over each byte is the
// receiver's, and a receiver on the same machine (a proxy or cache in front
// of the server, a test, a benchmark) then reads memory the cache no longer
// holds, on its own core. Copying here takes that read onto the server's core
// and leaves the receiver bytes that are still in the cache, so a large
// archive arrives markedly faster on loopback. Over a network the copy is a
// pass over the bytes the server's CPU pays for (--buffered-downloads 0 turns
// it off); at scale the archives go out from the static origin anyway.
class FileBodies {
public:
    static constexpr std::size_t kBufferBytes = 256 * 1024;

    // At most `bufferedLimit` bodies hold a buffer at once; 0 sends every one
    // from the file.
    explicit FileBodies(std::size_t bufferedLimit) : limit_(bufferedLimit) {}
    FileBodies(const FileBodies&) = delete;
    FileBodies& operator=(const FileBodies&) = delete;

    // [start, start + length) of the file on `fd`. The response keeps a
    // duplicate of `fd`; null when none can be made. The responses must be
    // gone before this object is.
    MHD_Response* respond(int fd, std::uint64_t start, std::uint64_t length);

private:
    struct Reader;
    bool reserve();
    void release();

    const std::size_t limit_;
    std::atomic<std::size_t> buffered_{0};
};

}  // namespace distserver
