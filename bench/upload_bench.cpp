// Upload benchmark helpers, driven by bench/upload.sh.
//
//   bench_upload sink PORT_FILE     a loopback HTTP sink: reads each request's
//                                   body (Content-Length or chunked) as fast as
//                                   it can, answers 200, prints the body size
//   bench_upload upload URL FILE    uploads FILE with the launcher's Uploader and
//                                   prints the time taken and its peak RSS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/shared_config.hpp"
#include "lib/peak_rss.hpp"
#include "uploader/uploader.hpp"

namespace {

using bench::peakRssKiB;

// The lambda takes unsigned char because tolower() is undefined for negative values, which a plain
// char above 127 can have.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // send() may accept only part of the text, so the loop drops that part and goes on.
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // sink.
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one request from `fd` and discards its body; returns the body's size, or -1.
long long serveOne(int fd, std::vector<char>& buffer) {
    std::string head;
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return -1;
        head.append(buffer.data(), static_cast<std::size_t>(n));
        // The whole head is searched again after each read, so a blank line split between two
        // reads is still found.
        headEnd = head.find("\r\n\r\n");
    }
    // A read can carry the start of the body along with the headers; those bytes have to be
    // counted too.
    std::string rest = head.substr(headEnd + 4);
    // Keeps one line end, so the last header also ends in "\r\n" as headerValue() expects.
    head.resize(headEnd + 2);
    const std::string lower = lowerCase(head);

    // Looks for the name directly after a line end, so it cannot match inside another header's
    // value. The 3 skips "\r\n" and the colon: for "\r\ncontent-length: 42" that lands on the
    // space, which is trimmed to leave "42". A missing header gives an empty string.
    auto headerValue = [&](const std::string& name) -> std::string {
        auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return {};
        at += name.size() + 3;
        auto end = lower.find("\r\n", at);
        std::string value = lower.substr(at, end - at);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    };
    const bool chunked = headerValue("transfer-encoding").find("chunked") != std::string::npos;
    const std::string length = headerValue("content-length");
    // A client that sends this header may hold back its body until it gets the interim answer,
    // which would add a delay to the measured time.
    if (headerValue("expect") == "100-continue" && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return -1;

    long long body = 0;
    if (!chunked) {
        // Without a length the body is taken as empty. With a length of 100 and 30 bytes already
        // read, 70 are left to receive.
        long long left = length.empty() ? 0 : std::atoll(length.c_str());
        left -= static_cast<long long>(rest.size());
        body += static_cast<long long>(rest.size());
        while (left > 0) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return -1;
            left -= n;
            body += n;
        }
    } else {
        // Chunked coding: "<hex size>\r\n<data>\r\n" ... "0\r\n\r\n".
        enum { Size, Data, DataEnd, Trailer } state = Size;
        // Collects the current size, line-end or trailer line. It lives outside consume(), as the
        // state does, so a line or chunk may be split anywhere between reads.
        std::string line;
        long long dataLeft = 0;
        bool done = false;
        auto consume = [&](const char* p, std::size_t n) {
            std::size_t i = 0;
            while (i < n && !done) {
                if (state == Data) {
                    // Data is skipped by count, up to the end of the chunk or of this buffer,
                    // without being looked at or copied.
                    const std::size_t take = static_cast<std::size_t>(std::min<long long>(dataLeft, n - i));
                    dataLeft -= static_cast<long long>(take);
                    body += static_cast<long long>(take);
                    i += take;
                    if (dataLeft == 0) state = DataEnd;
                    continue;
                }
                const char c = p[i++];
                line += c;
                if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) continue;
                if (state == Size) {
                    // The parse stops at the first character that is not a hex digit, so "1a\r\n"
                    // gives 26 and a chunk extension is ignored. Size 0 marks the last chunk.
                    dataLeft = std::strtoll(line.c_str(), nullptr, 16);
                    state = dataLeft == 0 ? Trailer : Data;
                } else if (state == DataEnd) {
                    state = Size;
                } else if (state == Trailer && line == "\r\n") {
                    // Only an empty line ends the body; trailer fields before it are read and
                    // dropped.
                    done = true;
                }
                line.clear();
            }
        };
        // The bytes that came with the headers go first, since they precede whatever is still to
        // be received.
        consume(rest.data(), rest.size());
        while (!done) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return -1;
            consume(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return body;
}

int runSink(const char* portFile) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port stays 0 and the kernel picks a free one; getsockname() below reads back
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::perror("sink");
        return 1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    {
        // Written under another name and then renamed, which replaces the target in one step, so a
        // script waiting for PORT_FILE never reads it half written.
        std::ofstream(std::string(portFile) + ".tmp") << ntohs(address.sin_port) << "\n";
        std::rename((std::string(portFile) + ".tmp").c_str(), portFile);
    }
    std::vector<char> buffer(1 << 20);
    while (true) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        // Connections are served one after another and share the buffer. One that breaks off gives
        // -1, which is printed like a size, and the loop goes on.
        const long long body = serveOne(fd, buffer);
        ::close(fd);
        // endl flushes, so a reader of redirected output sees each size at once.
        std::cout << "received " << body << std::endl;
    }
}

int runUpload(const std::string& url, const std::string& file) {
    config::LauncherConfig record;
    record.DistServerURL = url;
    record.AdminKey = "bench";
    long long reports = 0;
    // The callback refers to `reports`, which is declared first and so outlives the uploader.
    uploader::Uploader up(std::make_shared<config::SharedConfig>(record),
                          [&reports](const uploader::Progress&) { ++reports; });
    const auto start = std::chrono::steady_clock::now();
    core::Status st = up.Upload({}, "macos", file, "bench");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st) {
        std::cerr << "upload: " << st.error().message() << "\n";
        return 1;
    }
    // The memory peak is a high-water mark of the whole process, so it is read after the upload
    // has finished.
    std::cout << "seconds " << seconds << "\nprogress_reports " << reports << "\npeak_rss_kib " << peakRssKiB()
              << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "sink") return runSink(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "upload") return runUpload(argv[2], argv[3]);
    std::cerr << "usage: bench_upload sink PORT_FILE | bench_upload upload URL FILE\n";
    return 2;
}
