#include "file_body.hpp"

#include <fcntl.h>
#include <microhttpd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace distserver {

struct FileBodies::Reader {
    FileBodies& owner;
    int fd;
    std::uint64_t start;
};

bool FileBodies::reserve() {
    std::size_t taken = buffered_.load();
    do {
        if (taken >= limit_) return false;
    } while (!buffered_.compare_exchange_weak(taken, taken + 1));
    return true;
}

void FileBodies::release() { --buffered_; }

MHD_Response* FileBodies::respond(int fd, std::uint64_t start, std::uint64_t length) {
    if (length == 0) return MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return nullptr;
    if (!reserve()) {
        MHD_Response* response = MHD_create_response_from_fd_at_offset64(length, own, start);
        if (response == nullptr) ::close(own);
        return response;
    }
    auto* reader = new Reader{*this, own, start};
    // The library gives `pos` as the sum of what this reader returned before,
    // since every response serves one request.
    MHD_Response* response = MHD_create_response_from_callback(
        length, static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferBytes)),
        [](void* cls, std::uint64_t pos, char* buffer, std::size_t max) -> ssize_t {
            const auto& r = *static_cast<Reader*>(cls);
            for (;;) {
                const ssize_t n = ::pread(r.fd, buffer, max, static_cast<off_t>(r.start + pos));
                if (n > 0) return n;
                // A file shorter than announced cannot finish the answer: the
                // connection ends, and the client sees a short body.
                if (n == 0 || errno != EINTR) return MHD_CONTENT_READER_END_WITH_ERROR;
            }
        },
        reader,
        [](void* cls) {
            auto* r = static_cast<Reader*>(cls);
            ::close(r->fd);
            r->owner.release();
            delete r;
        });
    if (response == nullptr) {
        ::close(own);
        release();
        delete reader;
    }
    return response;
}

}  // namespace distserver
